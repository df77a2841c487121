/*
 * Clears out stale temporary files by walking the month folders of a save folder through a SinkFs.
 * A file goes only if its name has one of two temporary shapes and its age exceeds the cutoff;
 * other files are left alone whatever their age. The walk works on open directory handles plus
 * entry names, and passes one `removed` counter down the recursion. Anything that cannot be
 * listed, inspected or opened is skipped, so the result is just the count of files that really
 * went.
 */
#include "receiver/sink/sweep.hpp"

#include <string>
#include <vector>

#include "core/clock.hpp"

namespace pellacrest::receiver {

namespace {

constexpr int kMaxDepth = 3;

// A text with n dots gives n + 1 pieces, and empty pieces are kept: ".7.a" gives "", "7", "a", and
// an empty text gives one empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::int64_t age_of(std::int64_t mtime_ms, std::int64_t now_ms) {
  // A time before the epoch counts as the epoch itself, which also keeps the subtraction below
  // from overflowing.
  if (mtime_ms < 0) return now_ms;
  // A file dated in the future has age 0, so it is not stale under a non-negative cutoff.
  if (mtime_ms > now_ms) return 0;
  return now_ms - mtime_ms;
}

}  // namespace

bool sink_name_piece_ok(std::string_view text, std::size_t min_len) {
  if (text.size() < min_len) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ".12.ab_c.x7Y9zQ.part" splits into "", "12", "ab_c", "x7Y9zQ" and "part" and matches. The
// leading dot produces the empty first piece, and one extra dot anywhere makes six pieces and
// fails.
bool sink_is_part_file_name(std::string_view name) {
  const auto p = split_dots(name);
  return p.size() == 5 && p[0].empty() && all_digits(p[1]) && sink_name_piece_ok(p[2], 1) &&
         sink_name_piece_ok(p[3], 6) && p[4] == "part";
}

// Peels the name from the right: "a.pellacrest.json.x7Y9zQ.tmp" loses ".tmp", then the last dot
// separates "x7Y9zQ" from "a.pellacrest.json". Without the middle piece the last dot would fall
// before "json", and the name fails.
bool sink_is_temp_sidecar_name(std::string_view name) {
  constexpr std::string_view tmp = ".tmp";
  constexpr std::string_view sidecar = ".pellacrest.json";
  if (!name.ends_with(tmp)) return false;
  name.remove_suffix(tmp.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return name.substr(0, dot).ends_with(sidecar) && sink_name_piece_ok(name.substr(dot + 1), 6);
}

// Checks the shape only, four digits, "-" and two digits, so "2024-07" passes and so does
// "2024-99".
bool sink_is_month_folder_name(std::string_view name) {
  if (name.size() != 7 || name[4] != '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (i != 4 && (name[i] < '0' || name[i] > '9')) return false;
  return true;
}

bool sink_sweep_dir(SinkFs& fs, int dir, int depth, std::int64_t cutoff_ms, std::int64_t now_ms,
                    std::uint64_t& removed) {
  auto names = fs.list(dir);
  if (!names) return false;
  // Set only by a file unlinked directly in this folder. Losses in subfolders raise `removed` but
  // not this flag, so a folder that was already empty, or only lost a subfolder, is not offered
  // for removal.
  bool lost = false;
  for (const std::string& name : *names) {
    auto st = fs.stat_at(dir, name);
    if (!st) continue;
    if (st->kind == EntryStat::Kind::file) {
      if (!sink_is_part_file_name(name) && !sink_is_temp_sidecar_name(name)) continue;
      // A file exactly as old as the cutoff stays.
      if (age_of(st->mtime_ms, now_ms) <= cutoff_ms) continue;
      if (fs.unlink(dir, name)) {
        ++removed;
        lost = true;
      }
    } else if (st->kind == EntryStat::Kind::dir) {
      // Month folders start at depth 1, so folders at depths 2 and 3 are entered and anything
      // deeper is not.
      if (name.starts_with('.') || depth >= kMaxDepth) continue;
      // O_NOFOLLOW: a folder swapped for a link since the stat is not entered.
      auto sub = fs.open_dir(dir, name);
      if (!sub) continue;
      if (sink_sweep_dir(fs, sub->get(), depth + 1, cutoff_ms, now_ms, removed))
        (void)fs.remove_dir(dir, name);  // only succeeds when now empty
    }
  }
  return lost;
}

std::uint64_t sink_sweep_month_folders(SinkFs& fs, const std::filesystem::path& save_folder,
                                       std::int64_t cutoff_ms, std::int64_t now_ms) {
  auto root = fs.open_root(save_folder.string());
  if (!root) return 0;
  auto names = fs.list(root->get());
  if (!names) return 0;
  std::uint64_t removed = 0;
  for (const std::string& name : *names) {
    if (!sink_is_month_folder_name(name)) continue;
    auto st = fs.stat_at(root->get(), name);
    if (!st || st->kind != EntryStat::Kind::dir) continue;
    auto month = fs.open_dir(root->get(), name);
    if (!month) continue;
    // The answer is dropped on purpose: a month folder stays even when the sweep empties it.
    sink_sweep_dir(fs, month->get(), 1, cutoff_ms, now_ms, removed);
  }
  return removed;
}

std::uint64_t sink_sweep_stale_files(const std::filesystem::path& save_folder) {
  return sink_sweep_month_folders(*posix_sink_fs(), save_folder, kSweepCutoffMs, core::now_unix_ms());
}

}  // namespace pellacrest::receiver
