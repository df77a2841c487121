// Asio 1.81 opens and accepts sockets without SOCK_CLOEXEC; these open and accept through
// core/descriptors instead, so no Asio socket of ours is ever inheritable, not even for the
// moment between its opening and a later mark.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/descriptors.hpp"

namespace pellacrest::core {

// Opens `sock` (a socket or an acceptor) for `protocol` with a close-on-exec descriptor.
template <class Socket, class Protocol>
void open_close_on_exec(Socket& sock, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = socket_close_on_exec(protocol.family(), protocol.type(), protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  sock.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

// One connection from `acceptor`, close-on-exec: waits for it to be readable (cancellable as
// any Asio wait), then accept4. The peer's address goes to `peer` when given.
template <class Acceptor>
boost::asio::awaitable<std::tuple<boost::system::error_code, typename Acceptor::protocol_type::socket>>
accept_close_on_exec(Acceptor& acceptor, typename Acceptor::endpoint_type* peer = nullptr) {
  using Socket = typename Acceptor::protocol_type::socket;
  // A readable listener can be empty again by the time accept4 runs; it must not block then.
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);
  for (;;) {
    auto [wait_ec] = co_await acceptor.async_wait(Acceptor::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wait_ec) co_return std::tuple{wait_ec, Socket(acceptor.get_executor())};
    typename Acceptor::endpoint_type from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    const int fd = accept_close_on_exec(acceptor.native_handle(), from.data(), &len);
    if (fd < 0) {
      // Another waiter took it, or the client left before we came: wait again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      co_return std::tuple{boost::system::error_code(errno, boost::system::system_category()),
                           Socket(acceptor.get_executor())};
    }
    from.resize(len);
    Socket socket(acceptor.get_executor());
    boost::system::error_code ec;
    socket.assign(from.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      co_return std::tuple{ec, Socket(acceptor.get_executor())};
    }
    if (peer != nullptr) *peer = from;
    co_return std::tuple{boost::system::error_code{}, std::move(socket)};
  }
}

}  // namespace pellacrest::core
