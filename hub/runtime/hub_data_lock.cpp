/*
 * Opens the lock file, creating it if needed, and tries for an exclusive flock whose lifetime is
 * that of the returned object.
 */
#include "hub/runtime/hub_data_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace pellacrest::hub {

// The source is left with -1, so only one destructor closes the descriptor.
HubDataLock::HubDataLock(HubDataLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HubDataLock::~HubDataLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<HubDataLock, core::AppError> hub_data_lock_take(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kHubLockFileName;
  // No O_TRUNC: a copy that loses the race must leave the file as it found it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(core::app_error_new(
        "data_dir_unavailable", std::string("the hub's lock file cannot be opened: ") + std::strerror(errno)));
  }
  // Owned before locking, so the error returns below close the descriptor too.
  HubDataLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A signal interrupted the call, which says nothing about the lock, so it is tried again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(core::app_error_new("hub_in_use", "another copy of the program has this hub's data open"));
    }
    return std::unexpected(core::app_error_new(
        "data_dir_unavailable", std::string("the hub's lock file cannot be locked: ") + std::strerror(errno)));
  }
  return lock;
}

}  // namespace pellacrest::hub
