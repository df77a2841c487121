/*
 * Runs the update check and handles the dismissal of an offered version. A check copies what it
 * needs under the receiver lock, sends the request without the lock, judges the reply against a
 * store in memory, then locks again to merge and publish the result. The checking flag in the
 * shared UpdateState keeps a second check from starting meanwhile. Because the lock is released in
 * between, both the check and the dismissal re-read the shared state before changing it, and the
 * state is pushed only after the lock is released.
 */
#include "receiver/update/update_check.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "receiver/pairing/business/business_calls.hpp"
#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/snapshot.hpp"
#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace pellacrest::receiver {

namespace {

// The loop runs one step past the last character so that the final part is pushed too: "1.2-beta"
// gives "1", "2" and "beta", and an empty text gives one empty part. The views point into text,
// which must outlive them.
std::vector<std::string_view> version_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '-') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The check's own store: notes what it is given, written back into the configuration at the end.
class MemoryUpdateStore final : public UpdateCheckStore {
 public:
  MemoryUpdateStore(std::int64_t at_ms, std::optional<std::string> dismissed)
      : at_ms_(at_ms), dismissed_(std::move(dismissed)) {}
  std::int64_t recorded_check_at() override { return at_ms_; }
  std::optional<std::string> dismissed_version() override { return dismissed_; }
  std::expected<void, std::string> record_check(std::int64_t at_ms, std::optional<std::string> dismissed) override {
    at_ms_ = at_ms;
    dismissed_ = std::move(dismissed);
    recorded_ = true;
    return {};
  }
  bool recorded() const { return recorded_; }

 private:
  std::int64_t at_ms_;
  std::optional<std::string> dismissed_;
  bool recorded_ = false;
};

// An origin that does not parse gives an empty host, which makes url_resolve choose its fallback.
std::string web_host_of(const ServiceEndpoints& endpoints) {
  auto url = core::parse_url(endpoints.origin);
  return url ? std::string(url->host()) : std::string();
}

// Judges the manifest reply; the offered version and candidate address, or the error code.
struct ManifestRead {
  std::string version;
  std::optional<std::string> candidate;
};
std::expected<ManifestRead, std::string_view> read_manifest(
    const std::expected<core::HttpResponse, core::HttpError>& reply) {
  if (!reply) return std::unexpected(std::string_view("update_network"));
  if (reply->status < 200 || reply->status > 299) return std::unexpected(std::string_view("update_http"));
  const auto parsed = core::parse_json_text(reply->body);
  if (!parsed) return std::unexpected(std::string_view("update_invalid_json"));
  const nlohmann::ordered_json& json = *parsed;
  // The object test comes first, and the member is known to exist before the const operator[] is
  // used, which requires an existing key.
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string())
    return std::unexpected(std::string_view("update_missing_version"));
  ManifestRead out{json["version"].get<std::string>(), std::nullopt};
  const auto files = json.find("files");
  // Only the first file entry is considered. The top-level url is tried when that entry gives no
  // string url; with neither, the candidate stays empty and the download page is offered.
  if (files != json.end() && files->is_array() && !files->empty()) {
    const auto& first = (*files)[0];
    if (first.is_object() && first.contains("url") && first["url"].is_string())
      out.candidate = first["url"].get<std::string>();
  }
  if (!out.candidate) {
    const auto url = json.find("url");
    if (url != json.end() && url->is_string()) out.candidate = url->get<std::string>();
  }
  return out;
}

// Clears the checking mark when a check is abandoned (its task aborted) before it published,
// so later checks are not refused for ever.
class CheckingMark {
 public:
  explicit CheckingMark(ReceiverState& rx) : rx_(rx) {}
  CheckingMark(const CheckingMark&) = delete;
  CheckingMark& operator=(const CheckingMark&) = delete;
  // Takes the receiver lock, so a mark must not be destroyed while the same code holds it. It
  // lives in the coroutine frame, so destroying a suspended check runs this too.
  ~CheckingMark() {
    if (done_) return;
    if (auto inner = rx_.inner.lock()) (*inner)->update.checking = false;
  }
  void done() { done_ = true; }

 private:
  ReceiverState& rx_;
  bool done_ = false;
};

}  // namespace

std::optional<std::uint64_t> version_part_number(std::string_view part) {
  if (part.empty()) return 0;
  if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Twenty nines exceed 64 bits, so from_chars reports an error and the part is no number;
  // update_version_newer then compares it as text.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// The first differing part decides. "1.10" against "1.9" gives 1, since 10 is above 9 by value;
// "1.2" against "1.2.0" gives 0 through the padding; "1.0-beta" against "1.0-rc" gives -1, since b
// sorts before r.
int update_version_newer(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a);
  const auto pb = version_parts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view x = i < pa.size() ? pa[i] : std::string_view("0");
    const std::string_view y = i < pb.size() ? pb[i] : std::string_view("0");
    const auto nx = version_part_number(x);
    const auto ny = version_part_number(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx > *ny ? 1 : -1;
      continue;
    }
    // string_view compares bytes as unsigned char; a prefix is the smaller.
    if (const int c = x.compare(y); c != 0) return c > 0 ? 1 : -1;
  }
  return 0;
}

std::string url_resolve(std::optional<std::string_view> candidate, std::string_view fallback,
                        std::string_view web_host) {
  const auto trimmed = core::opt_str_trim(candidate);
  if (!trimmed || trimmed->empty() || web_host.empty()) return std::string(fallback);
  const auto url = core::parse_url(*candidate);
  if (!url || url->scheme() != "https" || !url->username().empty() || !url->password().empty())
    return std::string(fallback);
  const std::string www = "www." + std::string(web_host);
  // The host must match exactly, so a subdomain other than www gets the fallback.
  if (url->host() != web_host && url->host() != www) return std::string(fallback);
  return url->href();
}

// available and dismissed are kept, so a failed check leaves an earlier offer standing.
UpdateState update_state_with_error(UpdateState state, std::string_view code) {
  state.checking = false;
  state.error = std::string(code);
  return state;
}

UpdateState receiver_update_error_text(UpdateState state) {
  // A code without a key of its own gets the text of "update.error".
  if (state.error && state.error->starts_with("update_"))
    state.error = i18n_format(i18n_current_locale(), pairing_error_key(*state.error).value_or("update.error"), {});
  return state;
}

std::int64_t ReceiverConfigUpdateStore::recorded_check_at() {
  auto inner = rx_.inner.lock();
  if (!inner) return 0;
  return static_cast<std::int64_t>((*inner)->store.config.update.last_check_at);
}

std::optional<std::string> ReceiverConfigUpdateStore::dismissed_version() {
  auto inner = rx_.inner.lock();
  if (!inner) return std::nullopt;
  return (*inner)->store.config.update.dismissed_version;
}

std::expected<void, std::string> ReceiverConfigUpdateStore::record_check(std::int64_t at_ms,
                                                                         std::optional<std::string> dismissed) {
  auto inner = rx_.inner.lock();
  if (!inner) return std::unexpected(std::string("receiver lock poisoned"));
  DesktopConfig config = (*inner)->store.config;
  // Clamped before the unsigned cast: -1 would otherwise become a huge time, and
  // receiver_update_check would find no time elapsed since it.
  config.update.last_check_at = static_cast<std::uint64_t>(std::max<std::int64_t>(at_ms, 0));
  config.update.dismissed_version = std::move(dismissed);
  if (auto written = receiver_config_write((*inner)->store, std::move(config)); !written)
    return std::unexpected(std::string(written.error()));
  return {};
}

std::expected<UpdateState, std::string> update_dismiss_version(UpdateCheckStore& store, UpdateState current,
                                                                std::string_view version) {
  // The recorded time is written back unchanged, so a dismissal does not postpone the next due
  // check.
  const std::int64_t at = store.recorded_check_at();
  if (auto recorded = store.record_check(at, std::string(version)); !recorded)
    return std::unexpected(std::move(recorded.error()));
  if (current.available && current.available->version == version) current.available.reset();
  current.dismissed = std::string(version);
  return current;
}

// Works in three steps: copy the state under the lock, record through the store without it, then
// lock again to apply the change. The inner braces matter, because the store takes the same lock
// itself.
std::expected<UpdateState, std::string> receiver_update_dismiss(ReceiverState& rx, std::string_view version) {
  UpdateState current;
  {
    auto inner = rx.inner.lock();
    if (!inner) return std::unexpected(std::string("update_store"));
    current = (*inner)->update;
  }
  ReceiverConfigUpdateStore store(rx);
  auto next = update_dismiss_version(store, std::move(current), version);
  if (!next) return std::unexpected(std::string("update_store"));
  {
    auto inner = rx.inner.lock();
    if (!inner) return std::unexpected(std::string("update_store"));
    // A check may have published meanwhile; only the dismissal's own changes are applied.
    UpdateState& stored = (*inner)->update;
    if (stored.available && stored.available->version == version) stored.available.reset();
    stored.dismissed = std::string(version);
    *next = stored;
  }
  receiver_push_state(rx);
  return next;
}

void updater_publish_result(ReceiverState& rx, UpdateState state) {
  if (auto inner = rx.inner.lock()) (*inner)->update = receiver_update_error_text(std::move(state));
  receiver_push_state(rx);
}

// The path begins with a slash, so the origin is expected to end without one.
std::string update_manifest_url(const ServiceEndpoints& endpoints) {
  return endpoints.origin + std::string(kUpdateManifestPath);
}

std::string update_download_page(const ServiceEndpoints& endpoints) {
  return endpoints.origin + std::string(kUpdateDownloadPath);
}

// Built on first use and kept until the program exits, so a check may hold the reference across
// its suspension.
core::HttpClient& update_http_client() {
  static core::HttpClient client(2);
  return client;
}

core::Task<UpdateState> receiver_update_check(ReceiverHandle rx, bool only_when_due, core::HttpClient& client) {
  const std::int64_t now = core::now_unix_ms();
  UpdateState before;
  ServiceEndpoints endpoints;
  std::optional<std::filesystem::path> ca_file;
  std::string app_version;
  std::optional<std::string> dismissed_at_start;
  std::int64_t last_check_at = 0;
  {
    auto inner = rx->inner.lock();
    if (!inner) co_return UpdateState{};
    ReceiverInner& in = **inner;
    // The flag is tested here and set below under one hold of the lock, so two callers cannot both
    // start a check.
    if (in.update.checking) co_return in.update;
    // The configuration holds an unsigned time; limiting it to INT64_MAX keeps the cast from
    // turning negative.
    last_check_at = static_cast<std::int64_t>(std::min<std::uint64_t>(
        in.store.config.update.last_check_at, static_cast<std::uint64_t>(INT64_MAX)));
    dismissed_at_start = in.store.config.update.dismissed_version;
    // A recorded time ahead of the clock counts as no time elapsed. With the last check at
    // 1000000, a check becomes due at 87400000, when the difference reaches the interval of
    // 86400000.
    const std::int64_t since = now > last_check_at ? now - last_check_at : 0;
    if (only_when_due && since < kUpdateCheckIntervalMs) co_return in.update;
    // Copied before the mark is set and the error cleared, as the base for a failed result; the
    // state pushed below shows checking without the old error.
    before = in.update;
    in.update.checking = true;
    in.update.error.reset();
    endpoints = in.endpoints;
    ca_file = in.ca_file;
    app_version = in.app_version;
  }
  CheckingMark mark(*rx);
  receiver_push_state(*rx);

  core::HttpRequest request;
  request.method = "GET";
  request.url = update_manifest_url(endpoints);
  request.headers = {{"accept", "application/json"}};
  request.timeout_ms = kUpdateCheckTimeoutMs;
  request.max_response_bytes = kUpdateManifestMaxBytes;
  if (ca_file) request.ca_file = ca_file->string();
  std::expected<core::HttpResponse, core::HttpError> reply = std::unexpected(core::HttpError{});
  if (rx->runtime != nullptr) {
    // The job owns a copy of the request but only refers to the client, which must outlive the
    // call. Without a runtime the request blocks the calling thread instead.
    auto job = [request, &client] { return client.send(request); };
    reply = co_await rx->runtime->run_blocking(std::move(job));
  } else {
    reply = client.send(request);
  }

  // Starts from the values copied under the lock, so the reply can be judged without holding it.
  MemoryUpdateStore store(last_check_at, dismissed_at_start);
  UpdateState result;
  if (auto manifest = read_manifest(reply); !manifest) {
    result = update_state_with_error(before, manifest.error());
  } else {
    const auto dismissed = store.dismissed_version();
    std::optional<AvailableUpdate> available;
    // The dismissed version is compared as exact text: dismissing 2.1.0 hides 2.1.0, while 2.1.1
    // is offered again.
    if (update_version_newer(manifest->version, app_version) == 1 && dismissed != manifest->version) {
      const auto page = update_download_page(endpoints);
      available = AvailableUpdate{manifest->version,
                                  url_resolve(manifest->candidate, page, web_host_of(endpoints))};
    }
    if (auto recorded = store.record_check(now, dismissed); !recorded) {
      result = update_state_with_error(before, "update_store");
    } else {
      result = UpdateState{false, std::move(available), before.dismissed, std::nullopt};
    }
  }

  {
    auto inner = rx->inner.lock();
    if (inner) {
      ReceiverInner& in = **inner;
      // A dismissal made while the request ran wins: its version is not offered and the
      // configuration keeps it.
      const auto dismissed_now = in.store.config.update.dismissed_version;
      // Comparing with the value from the start reveals a dismissal made in between. The result
      // then takes its dismissed version from the present state instead of the earlier copy.
      if (dismissed_now != dismissed_at_start) {
        result.dismissed = in.update.dismissed;
        if (result.available && dismissed_now == result.available->version) result.available.reset();
      }
      // Only a readable manifest counts as a check. After a failure the old time stays, so the
      // next due check is not put off. The configuration is copied afresh here, and only its time
      // is replaced.
      if (store.recorded()) {
        DesktopConfig config = in.store.config;
        config.update.last_check_at = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
        (void)receiver_config_write(in.store, std::move(config));
      }
      in.update = receiver_update_error_text(result);
    }
  }
  // Called after publishing, which has already cleared the flag. Without it the destructor would
  // clear the flag again and could wipe the mark of a newer check.
  mark.done();
  receiver_push_state(*rx);

  // Read again under the lock, so the returned state includes changes made since publishing.
  auto inner = rx->inner.lock();
  if (!inner) co_return UpdateState{};
  co_return (*inner)->update;
}

}  // namespace pellacrest::receiver
