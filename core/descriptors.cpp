#include "core/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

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

bool mark_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ((flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

}  // namespace pellacrest::core
