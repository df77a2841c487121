// Every descriptor the program holds is close-on-exec, so a program it starts (WebKit's web
// processes, xdg-open, lp) never keeps a listener, a connection or a file of ours open. Where
// we open the descriptor it is made so atomically; where a library opened it, it is marked.
#pragma once

#include <sys/socket.h>

namespace pellacrest::core {

// socket(2) with SOCK_CLOEXEC; -1 with errno set on failure.
int socket_close_on_exec(int domain, int type, int protocol);

// accept4(2) on a listener, the accepted socket close-on-exec (blocking, as Asio makes it); -1 with errno
// set on failure (EAGAIN when nothing waits on a non-blocking listener). Interrupted calls are
// retried.
int accept_close_on_exec(int listener, sockaddr* peer, socklen_t* peer_len);

// Marks a descriptor that another library opened; false when fcntl refuses.
bool mark_close_on_exec(int fd);

}  // namespace pellacrest::core
