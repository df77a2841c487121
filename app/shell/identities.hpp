// The two identities the hub starts with: the workspace id (from KESTO_WORKSPACE_ID, default
// "bz_local") and this device's id, "dv_" and 22 URL-safe Base64 characters, taken from
// KESTO_DEVICE_ID, else from "device-id.txt" in the data folder, else made anew and stored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::app {

inline constexpr std::string_view kDefaultWorkspaceId = "bz_local";
inline constexpr std::string_view kDeviceIdFile = "device-id.txt";

// The variable's value exactly as set; the default when unset or not valid UTF-8.
std::string workspace_id_from(const char* env_value);
// Not empty and free of control characters (U+0000..U+001F, U+007F..U+009F).
bool workspace_id_valid(std::string_view id);

// A new id from 22 random bytes, each taken modulo 64 into the URL-safe Base64 alphabet.
std::string device_id_new();
// "dv_" and exactly 22 of A-Z a-z 0-9 "-" "_".
bool device_id_valid(std::string_view text);

// The device id by the first rule that gives one: the trimmed KESTO_DEVICE_ID when valid
// (nothing stored); a new id, not stored, when there is no data folder; the trimmed file when
// it holds a valid id; else a new id written atomically to the file, in a data folder created
// 0700. Write failures are ignored: the new id serves this run.
std::string resolve_device_id(const char* env_value, const std::optional<std::filesystem::path>& data_folder);

}  // namespace pellacrest::app
