/*
 * Gathers the receiver's small desktop helpers: autostart, revealing files, keep-awake, the tray
 * picture, time and diagnostics text, and checks on addresses, identities and languages. Most are
 * plain functions of their arguments or thin calls into a platform object passed in by the caller.
 * The exception is the keep-awake helper, which holds one thread for the whole process behind a
 * mutex. The diagnostics report formats its times through receiver_time_text, and the identity
 * check builds on identity_signing_key and onsite_hash_id.
 */
#include "receiver/system/system_ops.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "receiver/keys/identity.hpp"
#include "receiver/receiver_state.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "platform/keep_awake/keep_awake.hpp"

namespace pellacrest::receiver {

std::expected<void, std::string> receiver_set_autostart(platform::autostart::Autostart& autostart, bool on) {
  // The executable path is looked up for switching off as well as on, and a failed lookup is
  // returned before autostart is touched.
  auto exe = platform::autostart::current_executable();
  if (!exe) return std::unexpected(exe.error());
  return autostart.set(on, *exe);
}

std::expected<void, std::string> receiver_reveal(platform::reveal::FileReveal& reveal,
                                                 const std::filesystem::path& path, bool select) {
  std::error_code ec;
  // The error_code overload does not throw; a lookup that fails for another reason, such as a
  // denied directory, also ends up as "path does not exist".
  if (!std::filesystem::exists(path, ec)) return std::unexpected(std::string("path does not exist"));
  return select ? reveal.show_in_folder(path) : reveal.open(path);
}

void receiver_set_keep_awake(bool on) {
  static std::mutex mutex;
  static std::unique_ptr<platform::keep_awake::KeepAwakeThread> thread;
  // The lock covers both the creation and the send, so two first callers cannot start two threads.
  std::lock_guard lock(mutex);
  if (!thread) {
    try {
      // Created on the first call, whatever the value of on. If this throws, the pointer stays
      // null: the current request is dropped and the next call tries to create the thread again.
      thread = std::make_unique<platform::keep_awake::KeepAwakeThread>(
          std::make_unique<platform::keep_awake::LogindInhibitor>());
    } catch (const std::system_error&) {
      return;  // no thread: later requests go nowhere
    }
  }
  thread->send(on);
}

// Fills a 24 by 24 picture, four bytes per pixel in row order, so pixel (18, 18) starts at byte
// (18 * 24 + 18) * 4 = 1800. The disc has centre (12, 12) and radius 10, the badge centre (18, 18)
// and radius 4. Pixels outside both are not written.
TrayPicture receiver_tray_icon_rgba(bool badge) {
  TrayPicture picture;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) {
      std::uint8_t* p = &picture.rgba[static_cast<std::size_t>((y * 24 + x) * 4)];
      if ((x - 12) * (x - 12) + (y - 12) * (y - 12) <= 100) {
        p[0] = 29, p[1] = 78, p[2] = 216, p[3] = 255;
      }
      // Must come after the disc, because the two overlap: (18, 18) has squared distance 72 from
      // the disc's centre, inside its 100, and the badge colour has to replace the disc's there.
      if (badge && (x - 18) * (x - 18) + (y - 18) * (y - 18) <= 16) {
        p[0] = 132, p[1] = 204, p[2] = 22, p[3] = 255;
      }
    }
  }
  return picture;
}

std::optional<std::filesystem::path> receiver_pick_folder(platform::folder_picker::FolderPicker& picker,
                                                          const std::filesystem::path& start, std::string_view title) {
  return picker.pick(title, start);
}

std::string receiver_time_text(std::int64_t ms) {
  // Zero stands for a time that was never set, so the epoch itself cannot be printed.
  if (ms == 0) return "never";
  // Years 1..9999 only: the text form has four year digits.
  constexpr std::int64_t kMin = -62135596800000;  // 0001-01-01
  constexpr std::int64_t kMax = 253402300799999;  // 9999-12-31T23:59:59.999
  if (ms < kMin || ms > kMax) return "never";
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  // floor rounds towards the earlier day, which keeps the time of day non-negative before 1970: -1
  // gives day 1969-12-31 and 23:59:59.999, where a truncating cast would give 1970-01-01 and a
  // negative time.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

// Collects the report as a list of lines and joins them at the end. Optional facts such as the
// receiver id and organisation add a line only when set, so the line count varies.
std::string receiver_diagnostics_text(const DesktopState& state, const DiagnosticsContext& context,
                                      std::int64_t now_ms) {
  auto yes_no = [](bool b) { return b ? "yes" : "no"; };
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#else
  constexpr const char* arch = "unknown";
#endif
  std::vector<std::string> lines;
  lines.push_back("Pellacrest Receiver diagnostics");
  lines.push_back("generated: " + receiver_time_text(now_ms));
  lines.push_back("");
  lines.push_back("version: " + state.version + (state.unsignedBuild ? " (unsigned development build)" : ""));
  lines.push_back(fmt::format("system: {} {} unknown", kReceiverPlatform, arch));
  lines.push_back("runtime: " + context.runtime + " (system webview)");
  lines.push_back("locale: " + state.language);
  // Only these two values print as not secure; any other storage name prints as secure, so a new
  // unprotected kind must be added here.
  const bool weak = state.keyStorage == "plain" || state.keyStorage == "none";
  lines.push_back("secret storage: " + state.keyStorage + " (" + (weak ? "NOT secure" : "secure") + ")");
  lines.push_back("");
  lines.push_back("mode: " + state.mode.value_or("not paired"));
  if (state.receiverId) lines.push_back("receiver: " + *state.receiverId);
  if (state.org) lines.push_back("organisation: " + *state.org);
  lines.push_back(std::string("inbox key: ") + (state.inboxReady ? "received" : "waiting for the admin handoff"));
  lines.push_back(fmt::format("receiving: {}  paused: {}  relay reachable: {}", yes_no(state.receiving),
                              yes_no(state.paused), yes_no(context.relay_reachable)));
  lines.push_back(fmt::format("sessions open: {}  rooms: {}", context.open_sessions, state.rooms.size()));
  lines.push_back(fmt::format("on-site: enabled {}, running {}, {} LAN address(es)", yes_no(state.onsite.enabled),
                              yes_no(state.onsite.running), state.onsite.addresses.size()));
  if (state.onsite.firewall && state.onsite.firewall->platform == "win32") {
    const auto& fw = *state.onsite.firewall;
    lines.push_back(fmt::format("firewall rule: {}  network: {}  covered: {}", fw.rule, fw.profile.value_or("unknown"),
                                yes_no(fw.covered)));
  }
  lines.push_back("update: " +
                  (state.update.available ? state.update.available->version + " available" : std::string("none known")) +
                  ", last check " + receiver_time_text(context.last_update_check_ms));
  lines.push_back("");
  lines.push_back(fmt::format("log (last {} lines):", context.log_lines.size()));
  if (context.log_lines.empty()) lines.push_back("(empty)");
  for (const auto& l : context.log_lines) lines.push_back(l);
  lines.push_back("");
  std::string text;
  // Newlines go between lines and one more follows the last. As the last line is empty, the report
  // ends with two newlines.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  return text + "\n";
}

// Keeps the order of first insertion and compares exact bytes. Each call scans the whole list,
// which suits short lists.
void vec_push_unique_string(std::vector<std::string>& list, std::string_view text) {
  for (const auto& item : list)
    if (item == text) return;
  list.emplace_back(text);
}

// Takes the half-open range [from, to) counted in UTF-8 code points, so a multi-byte character is
// never cut in valid text. For "aéb" the starts are 0, 1 and 3, and the slice from 1 to 2 is bytes
// 1 to 3, "é". Positions past the end are clamped.
std::string text_char_slice(std::string_view text, std::size_t from, std::size_t to) {
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  const std::size_t n = starts.size();
  from = std::min(from, n);
  to = std::min(to, n);
  // Also guards the indexing below: to is at most n, so past this point from is less than n.
  if (to <= from) return {};
  const std::size_t begin = starts[from];
  // The list has no entry for the end of the text, so a slice reaching the last character takes
  // the byte size instead.
  const std::size_t end = to == n ? text.size() : starts[to];
  return std::string(text.substr(begin, end - begin));
}

// Keeps the first 22 base64url characters of the digest, 132 of its 256 bits. Changing the length
// would change every id derived here, including the device ids checked in identity_is_consistent.
std::string onsite_hash_id(core::ByteView bytes) { return core::base64url_encode(core::sha256(bytes)).substr(0, 22); }

// The argument counts random bytes, not characters; the encoded text is about a third longer.
std::string random_bytes_b64(std::size_t n) { return core::base64url_encode(core::random_bytes(n)); }

std::vector<LanAddress> onsite_list_addresses() { return onsite_lan_addresses(); }

// The preferred address counts only while it is still in the list; otherwise the first entry is
// used, and an empty list gives nothing.
std::optional<std::string> onsite_pick_address(const std::vector<std::string>& addresses,
                                               const std::optional<std::string>& preferred) {
  if (preferred)
    for (const auto& a : addresses)
      if (a == *preferred) return a;
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

// Whatever error the key derivation reports is replaced by one fixed code. The view points at a
// string literal, so callers may keep it.
std::expected<std::array<std::uint8_t, 65>, std::string_view> identity_signing_key(const StoredIdentity& identity) {
  auto key = identity_public_key(identity);
  if (!key) return std::unexpected(std::string_view("bad_identity_key"));
  return *key;
}

// Both stored texts must match the derived key: its base64url form and the device id, "dv_" plus
// the 22-character hash. An identity whose fields come from different keys fails, as does one
// whose key cannot be obtained.
bool identity_is_consistent(const StoredIdentity& identity) {
  auto key = identity_signing_key(identity);
  if (!key) return false;
  const std::string b64 = core::base64url_encode(*key);
  return b64 == identity.sig_pk_b64u && "dv_" + onsite_hash_id(*key) == identity.device_id;
}

// The match is exact and case-sensitive: "pt-BR" passes, "pt" and "pt-br" do not.
bool language_is_supported(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"en", "ar", "de", "es", "fr", "he", "it", "ja",
                                                "ko", "nl", "pl", "pt-BR", "ro", "tr", "zh"};
  for (auto c : kCodes)
    if (c == code) return true;
  return false;
}

// "auto" is valid as a setting but is not a language code, so language_is_supported rejects it;
// resolve it to a real code before asking that function.
bool language_setting_is_valid(std::string_view setting) { return setting == "auto" || language_is_supported(setting); }

}  // namespace pellacrest::receiver
