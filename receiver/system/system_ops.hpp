// Small receiver operations that touch the desktop or turn receiver data into names and texts:
// autostart, reveal, keep-awake, the tray picture, the folder picker, the diagnostics text,
// time texts, on-site identifiers and addresses, the identity check and the language codes.
// The desktop parts go through the platform layers, so tests pass their fakes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/onsite_seams.hpp"
#include "receiver/store/secrets_forms.hpp"
#include "receiver/types/desktop_state.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/folder_picker/folder_picker.hpp"
#include "platform/reveal/reveal.hpp"

namespace pellacrest::receiver {

std::expected<void, std::string> receiver_set_autostart(platform::autostart::Autostart& autostart, bool on);
// "path does not exist", or the layer's failure text.
std::expected<void, std::string> receiver_reveal(platform::reveal::FileReveal& reveal,
                                                 const std::filesystem::path& path, bool select);
// Hands the request to the process-wide "keep-awake" thread (started on the first request).
void receiver_set_keep_awake(bool on);

struct TrayPicture {
  std::uint32_t width = 24;
  std::uint32_t height = 24;
  std::array<std::uint8_t, 2304> rgba{};
};
TrayPicture receiver_tray_icon_rgba(bool badge);

std::optional<std::filesystem::path> receiver_pick_folder(platform::folder_picker::FolderPicker& picker,
                                                          const std::filesystem::path& start, std::string_view title);

struct DiagnosticsContext {
  std::vector<std::string> log_lines;
  std::int64_t last_update_check_ms = 0;
  std::uint32_t open_sessions = 0;
  bool relay_reachable = false;
  std::string runtime;  // the web-view framework's name and version, e.g. "WebKitGTK 2.50.1"
};
std::string receiver_diagnostics_text(const DesktopState& state, const DiagnosticsContext& context,
                                      std::int64_t now_ms);

// "never" for 0 or an unrepresentable time; else "%Y-%m-%dT%H:%M:%S.mmmZ" in UTC.
std::string receiver_time_text(std::int64_t ms);

void vec_push_unique_string(std::vector<std::string>& list, std::string_view text);
// Characters (Unicode scalar values) from..to, clamped; empty when to is before from.
std::string text_char_slice(std::string_view text, std::size_t from, std::size_t to);

std::string onsite_hash_id(core::ByteView bytes);
std::string random_bytes_b64(std::size_t n);

std::vector<LanAddress> onsite_list_addresses();
std::optional<std::string> onsite_pick_address(const std::vector<std::string>& addresses,
                                               const std::optional<std::string>& preferred);

std::expected<std::array<std::uint8_t, 65>, std::string_view> identity_signing_key(const StoredIdentity& identity);
bool identity_is_consistent(const StoredIdentity& identity);

bool language_is_supported(std::string_view code);
bool language_setting_is_valid(std::string_view setting);

}  // namespace pellacrest::receiver
