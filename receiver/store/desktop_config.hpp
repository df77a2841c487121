// The receiver's configuration file "receiver-config.json": the DesktopConfig record, its
// default, its validity rules, the indented writer and the member-by-member reader.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/store/secret_text.hpp"

namespace pellacrest::receiver {

struct PairedConfig {
  std::string mode;  // "business" or "personal"
  std::optional<std::string> receiver_id;
  std::optional<std::string> org;
  std::optional<std::string> handle;
  std::optional<std::string> claim_code;
  bool operator==(const PairedConfig&) const = default;
};

struct LinkEntryConfig {
  std::string slug;
  std::optional<std::string> label;
  bool operator==(const LinkEntryConfig&) const = default;
};

struct OnsiteConfig {
  bool enabled = false;
  std::vector<LinkEntryConfig> links;
  std::optional<std::string> address;
  bool operator==(const OnsiteConfig&) const = default;
};

struct UpdateConfig {
  std::uint64_t last_check_at = 0;
  std::optional<std::string> dismissed_version;
  bool operator==(const UpdateConfig&) const = default;
};

struct PrintConfig {
  bool enabled = false;
  bool silent = false;
  std::optional<std::string> printer;
  bool operator==(const PrintConfig&) const = default;
};

struct DesktopConfig {
  std::uint8_t v = 1;
  std::string device_name;
  std::string save_folder;
  std::optional<PairedConfig> paired;
  OnsiteConfig onsite;
  UpdateConfig update;
  bool autostart = false;
  PrintConfig print;
  std::string language = "auto";
  bool operator==(const DesktopConfig&) const = default;
};

// "auto" and the fifteen supported interface languages.
bool config_language_supported(std::string_view language);

DesktopConfig desktop_config_default(std::string save_folder);

// "invalid_config" for any breach (lengths in Unicode scalar values).
std::expected<void, RxCode> desktop_config_validate(const DesktopConfig& config);

// The indented form (two spaces per level), without the final line feed the file adds.
// `paired` and `printer` are written as null when unset; other unset members are left out.
std::string desktop_config_serialize(const DesktopConfig& config);

// Reads the file's bytes by the member rules (missing members take their defaults, languages
// outside the list become "auto", unknown members are ignored) and checks validity:
// "invalid_config" for text that is not a JSON object or breaks any rule.
std::expected<DesktopConfig, RxCode> desktop_config_read(std::string_view text);

// ---- member readers over a parsed object ----

// Absent reads false; a boolean reads as itself; anything else "invalid_config".
std::expected<bool, RxCode> json_opt_bool_member(const nlohmann::ordered_json& object, std::string_view key);
// Absent reads none; a text of at most `max` characters reads as itself; anything else, null
// included, "invalid_config".
std::expected<std::optional<std::string>, RxCode> json_opt_text_member_max(
    const nlohmann::ordered_json& object, std::string_view key, std::size_t max);
// A text of 1..max characters, else none (no error).
std::optional<std::string> json_text_member_range(const nlohmann::ordered_json& object,
                                                  std::string_view key, std::size_t max);

}  // namespace pellacrest::receiver
