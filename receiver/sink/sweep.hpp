// The one pass at receiver start that removes part files and temporary sidecars older than a
// day from the save folder's month folders, and transfer folders it emptied. It recognises
// only the sink's own temporary name shapes, never follows a link, and fails silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "receiver/sink/sink_fs.hpp"

namespace pellacrest::receiver {

inline constexpr std::int64_t kSweepCutoffMs = 86400000;  // 24 hours

// Whether `text` has at least `min_len` characters, all ASCII letters, digits, "-" or "_".
bool sink_name_piece_ok(std::string_view text, std::size_t min_len);
bool sink_is_part_file_name(std::string_view name);
bool sink_is_temp_sidecar_name(std::string_view name);
bool sink_is_month_folder_name(std::string_view name);

// Files removed.
std::uint64_t sink_sweep_stale_files(const std::filesystem::path& save_folder);
std::uint64_t sink_sweep_month_folders(SinkFs& fs, const std::filesystem::path& save_folder,
                                       std::int64_t cutoff_ms, std::int64_t now_ms);
// One folder at `depth` (month folders are 1); answers whether it lost a file.
bool sink_sweep_dir(SinkFs& fs, int dir, int depth, std::int64_t cutoff_ms, std::int64_t now_ms,
                    std::uint64_t& removed);

}  // namespace pellacrest::receiver
