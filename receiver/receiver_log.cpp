/*
 * Appends events as JSON lines to a size-limited set of log files, reads the last lines back, and
 * gathers notices per key until they have been quiet for a while. An append builds its text first
 * and then, under the log's write lock, prepares the folder, rotates if needed and writes. The
 * batch functions take no lock and read no clock: the caller passes the time and must keep threads
 * apart.
 */
#include "receiver/receiver_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <deque>
#include <system_error>

#include "receiver/log_fields.hpp"
#include "core/descriptors.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json_write.hpp"

namespace pellacrest::receiver {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

bool receiver_log_event_name_ok(std::string_view event) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (event.empty() || event.size() > 64 || !alpha(event[0])) return false;
  for (char c : event)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Number 0 adds nothing to the base name; 2 gives "pellacrest-receiver.2.log".
fs::path receiver_log_file_name(const ReceiverLog& log, int number) {
  std::string name(kReceiverLogBaseName);
  // g++ 12 reports an overlap inside this inlined string concatenation that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (number > 0) name += "." + std::to_string(number);
#pragma GCC diagnostic pop
  return log.folder / (name + ".log");
}

void receiver_log_append(ReceiverLog& log, std::string_view level, std::string_view event,
                         const nlohmann::ordered_json& detail) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  const std::int64_t now_ms = core::now_unix_ms();
  line["t"] = log_timestamp_text(now_ms > 0 ? static_cast<std::uint64_t>(now_ms / 1000) : 0);
  line["level"] = level;
  // A bad name is replaced, not refused, so the line is still written.
  line["event"] = receiver_log_event_name_ok(event) ? event : std::string_view("event");
  const Json fields = log_detail_fields(detail);
  for (const auto& [k, v] : fields.items()) line[k] = v;
  std::string text;
  try {
    text = core::json_write_compact(line);
  } catch (...) {
    text = "{}";
  }
  text += "\n";

  std::lock_guard lock(log.write_lock);
  std::error_code ec;
  if (!core::ensure_dir(log.folder, core::AtomicWriteOptions{.secret = true})) return;
  const fs::path current = receiver_log_file_name(log, 0);
  std::uintmax_t size = fs::file_size(current, ec);
  // A file that does not exist yet counts as empty.
  if (ec) size = 0;
  // A file that lands exactly on 262144 bytes stays; 262100 bytes plus a line of 100 rotate.
  if (size + text.size() > kReceiverLogSizeLimit) {
    // Oldest first: file 3 is removed, then 2 becomes 3, 1 becomes 2 and the current file becomes
    // 1. In the other direction each rename would overwrite a file not yet moved. A missing file
    // only sets ec, which is not read.
    fs::remove(receiver_log_file_name(log, kReceiverLogKeep), ec);
    for (int n = kReceiverLogKeep - 1; n >= 0; --n)
      fs::rename(receiver_log_file_name(log, n), receiver_log_file_name(log, n + 1), ec);
  }
  // 0600 whatever the umask: the log names files, senders and rooms.
  const int fd = ::open(current.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// File 1 is older than file 0, so it is read first. Each line past n pushes out the oldest, so an
// n of 0 gives nothing. The newline at the end of a file adds no empty line.
std::vector<std::string> receiver_log_tail(const ReceiverLog& log, std::size_t n) {
  std::deque<std::string> lines;
  for (int number : {1, 0}) {
    const std::string text = core::read_file_close_on_exec(receiver_log_file_name(log, number)).value_or("");
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.emplace_back(text, start, end - start);
      if (lines.size() > n) lines.pop_front();
      start = end + 1;
    }
  }
  return {lines.begin(), lines.end()};
}

// Only the first note for a key stores its texts. Later ones raise the count and move the time,
// which postpones the entry in receiver_notify_due.
void receiver_notify_note(NotifyBatch& batch, std::string_view key, std::string first, std::string second,
                          std::int64_t now_ms) {
  if (auto it = batch.entries.find(key); it != batch.entries.end()) {
    it->second.count += 1;
    it->second.newest_ms = now_ms;
    return;
  }
  batch.entries.emplace(std::string(key),
                        NotifyEntry{std::string(key), std::move(first), std::move(second), 1, now_ms});
}

// Hands the entry over and removes it whatever its age, without waiting for the delay.
std::optional<NotifyEntry> receiver_notify_take(NotifyBatch& batch, std::string_view key) {
  auto it = batch.entries.find(key);
  if (it == batch.entries.end()) return std::nullopt;
  NotifyEntry entry = std::move(it->second);
  batch.entries.erase(it);
  return entry;
}

std::vector<NotifyEntry> receiver_notify_due(NotifyBatch& batch, std::int64_t now_ms) {
  std::vector<NotifyEntry> due;
  for (auto it = batch.entries.begin(); it != batch.entries.end();) {
    // With a delay of 2000 and the newest note at 5000, the entry stays at 6999 and is due at
    // 7000.
    const std::int64_t age = now_ms > it->second.newest_ms ? now_ms - it->second.newest_ms : 0;
    if (age >= batch.delay_ms) {
      due.push_back(std::move(it->second));
      it = batch.entries.erase(it);
    } else {
      ++it;
    }
  }
  // Entries with equal texts keep the order of their keys, because the map was walked in key
  // order.
  std::stable_sort(due.begin(), due.end(), [](const NotifyEntry& a, const NotifyEntry& b) { return a.first < b.first; });
  return due;
}

bool receiver_notify_pending(const NotifyBatch& batch) { return !batch.entries.empty(); }

}  // namespace pellacrest::receiver
