// libFuzzer target: IMAP server replies through the session's read path. The input is all a
// server sends on one loopback connection; the client reads the greeting, logs in, selects,
// searches (also in UID windows) and fetches one body, so the line reader, literals,
// continuations, the reply budget and the reply readers run as in a sync pass. The commands go
// out one after another whatever came back; each ends at the first error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connectors/imap/imap_client.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace pellacrest::connectors;

namespace {

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

Loopback& loopback() {
  static Loopback* l = new Loopback;
  return *l;
}

// Sends the reply bytes, half-closes, and takes whatever the client writes until it closes.
asio::awaitable<void> serve(tcp::acceptor& acceptor, std::string bytes) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  while (!ec) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> session(std::uint16_t port) {
  MailStream stream(co_await asio::this_coro::executor);
  stream.set_timeout(std::chrono::seconds(5));
  if (!co_await stream.connect("127.0.0.1", port)) co_return;
  ImapConnection c(std::move(stream), std::chrono::seconds(5), 1);
  c.stream().set_timeout(std::chrono::seconds(5));
  if (!co_await imap_read_line(c)) co_return;
  if (!co_await imap_authenticate(c, MailCredentials::password("alice", "secret"))) co_return;
  auto selected = co_await imap_select_mailbox(c, "EXAMINE", "INBOX");
  if (!selected) co_return;
  if (!co_await imap_uid_search(c, "ALL")) co_return;
  auto window = co_await imap_search_descending(c, 1, selected->uidnext.value_or(100), 20, "1-Jan-2026");
  if (!window) co_return;
  if (!co_await imap_fetch_body(c, window->uids.empty() ? 1 : window->uids.front())) co_return;
  if (!co_await imap_noop(c)) co_return;
  co_await imap_logout(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Loopback& l = loopback();
  const auto port = l.acceptor.local_endpoint().port();
  asio::co_spawn(l.io, serve(l.acceptor, std::string(reinterpret_cast<const char*>(data), size)), asio::detached);
  asio::co_spawn(l.io, session(port), asio::detached);
  l.io.run();
  l.io.restart();
  return 0;
}
