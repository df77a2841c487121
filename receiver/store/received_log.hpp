// The daily received logs in the save folder ("received-YYYY-MM-DD.jsonl", one compact JSON
// value per line, stored as the engine hands them over) and the free space of a folder's volume.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/store/secret_text.hpp"

namespace pellacrest::receiver {

// The UTC date of the time stamp as "%Y-%m-%d"; "1970-01-01" outside the calendar's range.
std::string received_log_day(std::int64_t at_ms);

// Appends one line: "open_append_failed", "jsonl_serialize_failed" or "append_received_failed".
std::expected<void, RxCode> received_log_append(const std::filesystem::path& save_folder,
                                                const nlohmann::ordered_json& record, std::int64_t at_ms);
// The records of the last `days` days, oldest day first, in file order, at most the last 200;
// unreadable files, blank lines and lines that are not JSON are skipped.
std::vector<nlohmann::ordered_json> received_log_records(const std::filesystem::path& save_folder,
                                                         std::uint32_t days, std::int64_t now_ms);
// Seven days, at most the last 100.
std::vector<nlohmann::ordered_json> received_log_recent(const std::filesystem::path& save_folder,
                                                        std::int64_t now_ms);

// Bytes free for this user on the folder's volume; a folder that does not exist yet is measured
// at its nearest existing parent (at most 8 tries).
std::optional<std::uint64_t> folder_free_bytes(const std::filesystem::path& folder);

}  // namespace pellacrest::receiver
