// The lock that keeps a second copy of the program off the same hub data. Both copies would
// think themselves the leader, sync and send twice, and one's reset would delete the other's
// open files; so the hub opening takes this lock before it opens any hub file and holds it for
// the life of the process. It sits beside the hub's files and is never deleted by a reset.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/app_error.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view kHubLockFileName = "pellacrest-hub.lock";

// An exclusive flock on the lock file; released when destroyed (or when the process ends).
class HubDataLock {
 public:
  HubDataLock(HubDataLock&& other) noexcept;
  HubDataLock& operator=(HubDataLock&&) = delete;
  HubDataLock(const HubDataLock&) = delete;
  ~HubDataLock();

 private:
  friend std::expected<HubDataLock, core::AppError> hub_data_lock_take(const std::filesystem::path& data_dir);
  explicit HubDataLock(int fd) : fd_(fd) {}
  int fd_;
};

// Never waits. "hub_in_use" when another process holds the lock (not resettable);
// "data_dir_unavailable" when the lock file cannot be opened.
std::expected<HubDataLock, core::AppError> hub_data_lock_take(const std::filesystem::path& data_dir);

}  // namespace pellacrest::hub
