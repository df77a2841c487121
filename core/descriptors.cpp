/*
 * Wraps the system calls that make, copy or read through descriptors. Apart from
 * mark_close_on_exec, which flags a descriptor that already exists, they set close-on-exec in the
 * creating call, so another thread's fork and exec cannot slip in between.
 */
#include "core/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pellacrest::core {

int socket_close_on_exec(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int accept_close_on_exec(int listener, sockaddr* peer, socklen_t* peer_len) {
  int fd;
  do {
    fd = ::accept4(listener, peer, peer_len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::optional<std::string> read_file_close_on_exec(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  bool failed = false;
  // With a limit of 100000, the first read asks for 65536 bytes and the next for at most 34464.
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return out;
}

int duplicate_close_on_exec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool mark_close_on_exec(int fd) {
  // F_SETFD replaces the whole flag set, so the current flags are read first and kept.
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ((flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

}  // namespace pellacrest::core
