// Every descriptor the program holds is close-on-exec, so a program it starts (WebKit's web
// processes, xdg-open, lp) never keeps a listener, a connection or a file of ours open. Where
// we open the descriptor it is made so atomically; where a library opened it, it is marked.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace pellacrest::core {

// socket(2) with SOCK_CLOEXEC; -1 with errno set on failure.
int socket_close_on_exec(int domain, int type, int protocol);

// accept4(2) on a listener, the accepted socket close-on-exec (blocking, as Asio makes it); -1 with errno
// set on failure (EAGAIN when nothing waits on a non-blocking listener). Interrupted calls are
// retried.
int accept_close_on_exec(int listener, sockaddr* peer, socklen_t* peer_len);

// A second descriptor for what `fd` refers to, close-on-exec; -1 with errno set on failure.
int duplicate_close_on_exec(int fd);

// Marks a descriptor that another library opened; false when fcntl refuses.
bool mark_close_on_exec(int fd);

// A file's bytes, read through a close-on-exec descriptor (a std::ifstream's is not): at most
// `limit` of them; none when the file cannot be opened or read.
std::optional<std::string> read_file_close_on_exec(const std::filesystem::path& path,
                                                   std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace pellacrest::core
