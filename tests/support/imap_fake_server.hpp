// A scripted mail server (IMAP or SMTP) for client tests, on 127.0.0.1 and a port the kernel picks. Each
// accepted connection runs the script coroutine (optionally after an implicit TLS handshake);
// the script sends exact bytes, reads lines, upgrades to TLS, sleeps or drops the connection,
// so it can produce faults a real server never would. Client and server share one thread.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/tests/tls_test_certs.hpp"

namespace pellacrest::connectors::testing {

namespace asio = boost::asio;

class FakeSession {
 public:
  FakeSession(asio::ip::tcp::socket socket, asio::ssl::context& tls_context, std::vector<std::string>& received)
      : socket_(std::move(socket)), tls_context_(tls_context), received_(received) {}

  // The next line without CR LF; none when the client closed.
  asio::awaitable<std::optional<std::string>> read_line() {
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
      auto [ec, n] = tls_ ? co_await tls_->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable))
                          : co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (n == 0 && ec) co_return std::nullopt;
      buffer_.append(chunk, n);
    }
  }

  asio::awaitable<void> send(std::string bytes) {
    if (tls_) {
      co_await asio::async_write(*tls_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    } else {
      co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<bool> start_tls() {
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, tls_context_);
    auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(socket_.get_executor(), d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Reads every line until the client closes.
  asio::awaitable<void> drain() {
    for (;;) {
      auto line = co_await read_line();
      if (!line) break;
    }
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
  asio::ssl::context& tls_context_;
  std::vector<std::string>& received_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  std::string buffer_;
};

class FakeImapServer {
 public:
  using Script = std::function<asio::awaitable<void>(FakeSession&)>;
  enum class Tls { none, implicit };

  explicit FakeImapServer(Script script, Tls tls = Tls::none, bool self_signed = false)
      : FakeImapServer(std::move(script), tls, self_signed ? test_certs().self_signed_cert : test_certs().server_cert,
                       self_signed ? test_certs().self_signed_key : test_certs().server_key) {}

  // Serves the given certificate and key (PEM files) for TLS.
  FakeImapServer(Script script, Tls tls, const std::filesystem::path& cert, const std::filesystem::path& key)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tls_context_(asio::ssl::context::tls_server),
        script_(std::move(script)),
        tls_(tls) {
    tls_context_.use_certificate_chain_file(cert.string());
    tls_context_.use_private_key_file(key.string(), asio::ssl::context::pem);
    asio::co_spawn(io_, accept_loop(), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& io() { return io_; }
  // Every line the server read, in order, over all connections.
  const std::vector<std::string>& received() const { return received_; }
  int connections() const { return connections_; }

  // Runs the client coroutine to its end (the server's pending work is then abandoned).
  template <class T>
  T run(asio::awaitable<T> client) {
    std::optional<T> result;
    asio::co_spawn(io_, store(std::move(client), result), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io_.restart();
    io_.run();
    return std::move(*result);
  }

 private:
  template <class T>
  asio::awaitable<void> store(asio::awaitable<T> client, std::optional<T>& out) {
    out.emplace(co_await std::move(client));
    io_.stop();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    FakeSession session(std::move(socket), tls_context_, received_);
    if (tls_ == Tls::implicit && !co_await session.start_tls()) co_return;
    co_await script_(session);
    session.close();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ssl::context tls_context_;
  Script script_;
  Tls tls_;
  std::vector<std::string> received_;
  int connections_ = 0;
};

}  // namespace pellacrest::connectors::testing
