/*
 * Accepts loopback connections and runs the test's script on each, all as coroutines on one
 * io_context that the client under test shares. Nothing moves until run() drives that context, and
 * it stops when the client's coroutine ends. One thread does all the work, so the log of received
 * lines and the connection count need no lock.
 */
#include "tests/support/imap_fake_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pellacrest::connectors::testing {

// The TLS stream only refers to the socket, so it is declared after it and destroyed first. While
// tls is null, traffic is plain.
struct FakeSession::Connection {
  Connection(asio::ip::tcp::socket s, asio::ssl::context& context) : socket(std::move(s)), tls_context(context) {}
  asio::ip::tcp::socket socket;
  asio::ssl::context& tls_context;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
};

// Port 0 lets the kernel choose. The acceptor listens once constructed, so port() is valid before
// the context runs.
struct FakeImapServer::Listener {
  Listener(asio::io_context& io) : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  asio::ip::tcp::acceptor acceptor;
  asio::ssl::context tls_context{asio::ssl::context::tls_server};
};

FakeSession::FakeSession(std::unique_ptr<Connection> connection, std::vector<std::string>& received)
    : connection_(std::move(connection)), received_(received) {}

FakeSession::~FakeSession() = default;

// Bytes past the first LF wait in buffer_ for the next call: "a1 NOOP\r\na2 LO" yields "a1 NOOP"
// and keeps "a2 LO". An unfinished line at the close is neither returned nor logged.
asio::awaitable<std::optional<std::string>> FakeSession::read_line() {
  while (true) {
    auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      received_.push_back(line);
      co_return line;
    }
    char chunk[4096];
    auto& c = *connection_;
    auto [ec, n] = c.tls ? co_await c.tls->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable))
                         : co_await c.socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n == 0 && ec) co_return std::nullopt;
    buffer_.append(chunk, n);
  }
}

// Taking bytes by value keeps them alive in the coroutine frame during the write. Errors are
// dropped; a script notices a vanished client at its next read_line().
asio::awaitable<void> FakeSession::send(std::string bytes) {
  auto& c = *connection_;
  if (c.tls) {
    co_await asio::async_write(*c.tls, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  } else {
    co_await asio::async_write(c.socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> FakeSession::start_tls() {
  auto& c = *connection_;
  c.tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(c.socket, c.tls_context);
  auto [ec] = co_await c.tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> FakeSession::sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(connection_->socket.get_executor(), d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> FakeSession::drain() {
  for (;;) {
    auto line = co_await read_line();
    if (!line) break;
  }
}

// Closes the TCP socket with no TLS shutdown first, so a TLS client sees an abrupt end.
void FakeSession::close() {
  boost::system::error_code ignored;
  connection_->socket.close(ignored);
}

FakeImapServer::FakeImapServer(Script script, Tls tls, const std::filesystem::path& cert, const std::filesystem::path& key)
    : listener_(std::make_unique<Listener>(io_)), script_(std::move(script)), tls_(tls) {
  // Loaded even for Tls::none, because a script may still call start_tls() midway.
  listener_->tls_context.use_certificate_chain_file(cert.string());
  listener_->tls_context.use_private_key_file(key.string(), asio::ssl::context::pem);
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

FakeImapServer::~FakeImapServer() = default;

std::uint16_t FakeImapServer::port() const { return listener_->acceptor.local_endpoint().port(); }

void FakeImapServer::run_to_end(asio::awaitable<void> work) {
  // An exception from the client leaves through io_.run() and so reaches the test that called
  // run().
  asio::co_spawn(io_, std::move(work), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // The previous run ended with stop(); without a restart, run() would return at once.
  io_.restart();
  io_.run();
}

asio::awaitable<void> FakeImapServer::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await listener_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++connections_;
    // Spawned rather than awaited, so the loop can accept a second client while the first script
    // is still running.
    asio::co_spawn(io_, serve(std::make_unique<FakeSession::Connection>(std::move(socket), listener_->tls_context)),
                   asio::detached);
  }
}

asio::awaitable<void> FakeImapServer::serve(std::unique_ptr<FakeSession::Connection> connection) {
  FakeSession session(std::move(connection), received_);
  // A failed handshake ends the session before the script starts, though the connection has
  // already been counted.
  if (tls_ == Tls::implicit && !co_await session.start_tls()) co_return;
  co_await script_(session);
  session.close();
}

}  // namespace pellacrest::connectors::testing
