// The update check: fetches the service's small manifest, compares its version with ours and
// publishes the offer (version and a download address on the service's own host) as the
// receiver's UpdateState. Nothing is downloaded or installed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/receiver_state.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace pellacrest::receiver {

inline constexpr std::int64_t kUpdateCheckTimeoutMs = 10000;
inline constexpr std::size_t kUpdateManifestMaxBytes = 262144;
// A check is due once the last successful one is older than this.
inline constexpr std::int64_t kUpdateCheckIntervalMs = 86400000;
inline constexpr std::string_view kUpdateManifestPath = "/download/latest.json";
inline constexpr std::string_view kUpdateDownloadPath = "/download/";

// The number of one version part: "" is 0, ASCII digits that fit in 64 bits are their value;
// anything else is no number.
std::optional<std::uint64_t> version_part_number(std::string_view part);
// 1 when a is newer than b, 0 when equal, -1 when older. Parts split at "." and "-"; a missing
// part counts as "0"; two numbers compare by value, anything else byte by byte.
int update_version_newer(std::string_view a, std::string_view b);

// The candidate in its serialised form when it is an absolute https address without user name
// or password whose host is `web_host` or "www." + `web_host`; otherwise the fallback.
std::string url_resolve(std::optional<std::string_view> candidate, std::string_view fallback,
                        std::string_view web_host);

// A copy with checking false and the error code set.
UpdateState update_state_with_error(UpdateState state, std::string_view code);

// The localised generic text in place of an "update_" error code; other errors stay.
UpdateState receiver_update_error_text(UpdateState state);

// Where the check keeps its persistent part.
class UpdateCheckStore {
 public:
  virtual ~UpdateCheckStore() = default;
  virtual std::int64_t recorded_check_at() = 0;
  virtual std::optional<std::string> dismissed_version() = 0;
  virtual std::expected<void, std::string> record_check(std::int64_t at_ms,
                                                        std::optional<std::string> dismissed) = 0;
};

// The store over the receiver's configuration: recording writes receiver-config.json. Each call
// takes the receiver lock; never call it with the lock held.
class ReceiverConfigUpdateStore final : public UpdateCheckStore {
 public:
  explicit ReceiverConfigUpdateStore(ReceiverState& rx) : rx_(rx) {}
  std::int64_t recorded_check_at() override;
  std::optional<std::string> dismissed_version() override;
  std::expected<void, std::string> record_check(std::int64_t at_ms, std::optional<std::string> dismissed) override;

 private:
  ReceiverState& rx_;
};

// Records `version` as dismissed (keeping the check time) and gives `current` with that
// version no longer offered; the store's error when recording fails.
std::expected<UpdateState, std::string> update_dismiss_version(UpdateCheckStore& store, UpdateState current,
                                                                std::string_view version);

// The window's dismiss: through the configuration store, then into the receiver state, then
// the state is pushed. "update_store" when the lock is poisoned or the write fails.
std::expected<UpdateState, std::string> receiver_update_dismiss(ReceiverState& rx, std::string_view version);

// Stores the state (error localised) under the receiver lock, skipped when it is poisoned,
// then pushes the state.
void updater_publish_result(ReceiverState& rx, UpdateState state);

// The manifest address and download page on the service's web origin.
std::string update_manifest_url(const ServiceEndpoints& endpoints);
std::string update_download_page(const ServiceEndpoints& endpoints);

// Runs one check (only when due, if asked) and gives the UpdateState it leaves. Never fails;
// returns at once while another check runs. The GET runs on the runtime's blocking pool through
// `client`.
core::Task<UpdateState> receiver_update_check(ReceiverHandle rx, bool only_when_due, core::HttpClient& client);

// The shared client of the update check.
core::HttpClient& update_http_client();

}  // namespace pellacrest::receiver
