// Fitting sender-supplied names into paths on the person's disk, and the risk verdict of a
// received file. Pure text and path computation; the only file-system access is reading the
// current directory to make a relative path absolute. Lengths are UTF-16 code units unless a
// function says bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/types/sidecar.hpp"

namespace pellacrest::receiver {

// A file name that can be created on Windows; never empty.
std::string pathfit_safe_name(std::string_view name);
// Shortened to `limit` units (at least 8) where it can be, keeping an extension of at most
// 10 units; can stay longer than the limit when the extension alone is long.
std::string pathfit_truncate_name(std::string_view name, std::size_t limit);
// The n-th alternative: "report (2).pdf", ".env (3)"; n of 0 or 1 is the name itself.
std::string pathfit_unique_name(std::string_view name, std::uint32_t n);
// Device names by the folder-segment list ("con", "conin$", "com1", "lpt¹", ...).
bool pathfit_is_reserved_name(std::string_view name);
// Removes trailing "." and " " repeatedly.
void pathfit_trim_dots_spaces(std::string& text);
// NFC, trailing dots and spaces removed, "file" when empty, "_" before a device name.
std::string pathfit_clean_segment(std::string_view name);

// Lower-cased (full Unicode mapping) last extension without the dot; empty when none.
std::string pathfit_extension(std::string_view name);
// The extension of the part before the last dot ("pdf" for "invoice.pdf.exe").
std::string pathfit_inner_extension(std::string_view name);

// The pieces of the risk verdict that the print rules use as well.
// Holds a character that reorders displayed text (U+202A..U+202E, U+2066..U+2069, U+200E,
// U+200F, U+061C).
bool pathfit_has_reordering(std::string_view name);
// Space-set characters standing in front of a final run of 1..6 ASCII letters and digits
// (before its dot when there is one); 0 when there is no such run.
std::size_t pathfit_padding_count(std::string_view name);
// The risky-extension table (lower-cased extension without the dot).
bool pathfit_is_risky_extension(std::string_view ext);

FileRiskDto pathfit_risk(std::string_view name, std::string_view declared_mime);
// Both verdicts joined: the higher level, the reasons of the declared name then the final one.
FileRiskDto pathfit_combined_risk(std::string_view declared_name, std::string_view final_name,
                                  std::string_view declared_mime);

// Milliseconds since 1970-01-01 UTC; the current time when outside the calendar's range.
std::chrono::sys_time<std::chrono::milliseconds> pathfit_time_from_ms(std::int64_t ms);
std::string pathfit_month_folder(std::int64_t ms);   // "2026-03", UTC
std::string pathfit_minute_folder(std::int64_t ms);  // "2026-03-07 14.05", UTC

std::string pathfit_folder_label(const ReceivedContextDto& ctx);
std::string pathfit_sender_label(const ReceivedContextDto& ctx, std::int64_t ms);

// Each segment cleaned to one safe component of at most 64 units; the base when the result
// would not lie within it.
std::filesystem::path pathfit_join_segments(const std::filesystem::path& base,
                                            const std::vector<std::string>& segments);
// Save folder / month / folder label / sender label.
std::filesystem::path receiver_dir_for(const std::filesystem::path& save_folder,
                                       const ReceivedContextDto& ctx, std::int64_t ms);

std::string sidecar_safe_name(std::string_view name, std::size_t budget);
// The final file name fitted so that folder, name and ".pellacrest.json" stay within budget.
std::string sidecar_file_name(const std::filesystem::path& folder, std::string_view name,
                              std::size_t budget);

// Lexical only: "." dropped, ".." removes the previous component (dropped at an absolute root).
std::filesystem::path pathfit_normalize(const std::filesystem::path& path);
// Joined to the current directory ("/" when unreadable), then normalised; links not followed.
std::filesystem::path pathfit_absolute(const std::filesystem::path& path);
// Whether the path's components begin with all of the base's (the base itself is within).
bool pathfit_is_within(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace pellacrest::receiver
