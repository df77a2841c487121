// The receiver log (a rotating file of JSON lines whose details pass the log field filter) and
// the notification batch that gathers saved files per transfer until no file arrived for a
// while. Neither reports a failure: a log line that cannot be written is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellacrest::receiver {

inline constexpr std::string_view kReceiverLogBaseName = "pellacrest-receiver";
inline constexpr std::uint64_t kReceiverLogSizeLimit = 262144;
inline constexpr int kReceiverLogKeep = 3;

struct ReceiverLog {
  explicit ReceiverLog(std::filesystem::path folder) : folder(std::move(folder)) {}
  const std::filesystem::path folder;
  std::mutex write_lock;  // makes rotate-and-append one step for concurrent writers
};

// True for 1..64 bytes: an ASCII letter, then letters, digits, "-", "." or "_".
bool receiver_log_event_name_ok(std::string_view event);

// Number 0 is the current file "pellacrest-receiver.log"; 1..3 the older ones, 1 the newest.
std::filesystem::path receiver_log_file_name(const ReceiverLog& log, int number);
// One line {"t", "level", "event", filtered detail}; rotates first when the line would take the
// current file past the limit.
void receiver_log_append(ReceiverLog& log, std::string_view level, std::string_view event,
                         const nlohmann::ordered_json& detail);
// The last n lines of file 1 followed by the current file.
std::vector<std::string> receiver_log_tail(const ReceiverLog& log, std::size_t n);

// ---- notification batch ----

struct NotifyEntry {
  std::string key;
  std::string first;   // the first file's name
  std::string second;  // the first file's saved path
  std::uint64_t count = 0;
  std::int64_t newest_ms = 0;
};

struct NotifyBatch {
  std::int64_t delay_ms = 2000;
  std::map<std::string, NotifyEntry, std::less<>> entries;
};

void receiver_notify_note(NotifyBatch& batch, std::string_view key, std::string first, std::string second,
                          std::int64_t now_ms);
std::optional<NotifyEntry> receiver_notify_take(NotifyBatch& batch, std::string_view key);
// Entries with no note for at least the delay (a clock that went back counts as 0), removed,
// sorted by their first text in byte order.
std::vector<NotifyEntry> receiver_notify_due(NotifyBatch& batch, std::int64_t now_ms);
bool receiver_notify_pending(const NotifyBatch& batch);

}  // namespace pellacrest::receiver
