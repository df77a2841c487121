/*
 * Appends records as JSON lines to one file per UTC day and reads the latest days back, oldest
 * first. Writer and reader build the file name from a time in the same way, so a record is found
 * under the day it was written for. Damaged lines and absent days are passed over when reading,
 * while a failed append is reported. A separate helper measures the free space for a folder that
 * may not exist yet.
 */
#include "receiver/store/received_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/descriptors.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::int64_t day_ms = 86400000;
// A day file far beyond this is not something the engine wrote; reading stops there.
constexpr std::size_t day_file_cap = 64 << 20;

// C++ division rounds towards zero, which would put the last day before 1970 into 1970. For a time
// of -1 ms the quotient 0 is lowered to -1, which is 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

fs::path day_path(const fs::path& folder, std::int64_t at_ms) {
  return folder / ("received-" + received_log_day(at_ms) + ".jsonl");
}

}  // namespace

std::string received_log_day(std::int64_t at_ms) {
  using namespace std::chrono;
  const std::int64_t days = floor_div(at_ms, day_ms);
  // Four-digit years only: 0000-01-01 to 9999-12-31.
  constexpr std::int64_t min_days = -719528, max_days = 2932896;
  // Times outside the range share the file name of the first day of 1970, so the name keeps its
  // fixed width.
  if (days < min_days || days > max_days) return "1970-01-01";
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  if (!ymd.ok()) return "1970-01-01";
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::expected<void, RxCode> received_log_append(const fs::path& save_folder, const ordered_json& record,
                                                std::int64_t at_ms) {
  const fs::path path = day_path(save_folder, at_ms);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(RxCode("open_append_failed"));
  // The umask can only take bits away: the log of received files is the person's alone.
  (void)::fchmod(fd, 0600);
  std::string line;
  try {
    line = core::json_write_compact(record);
  } catch (...) {
    ::close(fd);
    return std::unexpected(RxCode("jsonl_serialize_failed"));
  }
  line.push_back('\n');
  // One write call, so that lines of two writers never interleave.
  std::size_t done = 0;
  // A further pass is needed only after an interrupted or short write, and it sends just the part
  // not yet written.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(RxCode("append_received_failed"));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(RxCode("append_received_failed"));
  return {};
}

std::vector<ordered_json> received_log_records(const fs::path& save_folder, std::uint32_t days,
                                               std::int64_t now_ms) {
  std::vector<ordered_json> out;
  // Counts down from the oldest day to today. The signed type matters: with days at 0 the loop
  // starts at -1 and does not run.
  for (std::int64_t i = static_cast<std::int64_t>(days) - 1; i >= 0; --i) {
    std::int64_t at = now_ms;
    const std::int64_t back = i * day_ms;
    // Clamps to the smallest value instead of letting the subtraction overflow.
    at = (at < std::numeric_limits<std::int64_t>::min() + back) ? std::numeric_limits<std::int64_t>::min() : at - back;
    auto read = core::read_file_close_on_exec(day_path(save_folder, at), day_file_cap);
    if (!read) continue;
    const std::string text = core::to_valid_utf8(*read);
    std::size_t start = 0;
    // A text ending in a newline gives one last empty line at start == size, which is skipped;
    // start then passes the size and the loop ends.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line = std::string_view(text).substr(start, end - start);
      if (!core::trim_white_space(line).empty()) {
        // A line that does not parse, such as one cut short, is dropped without losing the rest of
        // the day.
        if (auto value = core::parse_json_text(line)) out.push_back(std::move(*value));
      }
      start = end + 1;
    }
  }
  // The newest records are at the end, so the surplus is cut from the front.
  if (out.size() > 200) out.erase(out.begin(), out.end() - 200);
  return out;
}

std::vector<ordered_json> received_log_recent(const fs::path& save_folder, std::int64_t now_ms) {
  auto records = received_log_records(save_folder, 7, now_ms);
  if (records.size() > 100) records.erase(records.begin(), records.end() - 100);
  return records;
}

std::optional<std::uint64_t> folder_free_bytes(const fs::path& folder) {
  fs::path path = folder;
  // An absolute path lets the climb below go on through the parents of the working directory.
  if (path.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    path = cwd / path;
  }
  // Tries the folder and then up to seven of its parents, so a folder not yet created is measured
  // by the nearest one that answers.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) == 0)
      return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    const fs::path parent = path.parent_path();
    // The root is its own parent, so the climb ends there.
    if (parent.empty() || parent == path) return std::nullopt;
    path = parent;
  }
  return std::nullopt;
}

}  // namespace pellacrest::receiver
