// A scripted mail server (IMAP or SMTP) for client tests, on 127.0.0.1 and a port the kernel picks. Each
// accepted connection runs the script coroutine (optionally after an implicit TLS handshake);
// the script sends exact bytes, reads lines, upgrades to TLS, sleeps or drops the connection,
// so it can produce faults a real server never would. Client and server share one thread.
// The sockets and TLS streams are compiled once (imap_fake_server.cpp): a script only awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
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
  struct Connection;  // the socket and, once started, its TLS stream
  FakeSession(std::unique_ptr<Connection> connection, std::vector<std::string>& received);
  ~FakeSession();
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  // The next line without CR LF; none when the client closed.
  asio::awaitable<std::optional<std::string>> read_line();
  asio::awaitable<void> send(std::string bytes);
  asio::awaitable<bool> start_tls();
  asio::awaitable<void> sleep(std::chrono::milliseconds d);
  // Reads every line until the client closes.
  asio::awaitable<void> drain();
  void close();

 private:
  std::unique_ptr<Connection> connection_;
  std::vector<std::string>& received_;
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
  FakeImapServer(Script script, Tls tls, const std::filesystem::path& cert, const std::filesystem::path& key);
  ~FakeImapServer();
  FakeImapServer(const FakeImapServer&) = delete;
  FakeImapServer& operator=(const FakeImapServer&) = delete;

  std::uint16_t port() const;
  asio::io_context& io() { return io_; }
  // Every line the server read, in order, over all connections.
  const std::vector<std::string>& received() const { return received_; }
  int connections() const { return connections_; }

  // Runs the client coroutine to its end (the server's pending work is then abandoned).
  template <class T>
  T run(asio::awaitable<T> client) {
    std::optional<T> result;
    run_to_end(store(std::move(client), result));
    return std::move(*result);
  }

 private:
  struct Listener;  // the acceptor and the TLS context

  template <class T>
  asio::awaitable<void> store(asio::awaitable<T> client, std::optional<T>& out) {
    out.emplace(co_await std::move(client));
    io_.stop();
  }
  // Runs `work` on the server's context until it stops; rethrows what `work` threw.
  void run_to_end(asio::awaitable<void> work);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::unique_ptr<FakeSession::Connection> connection);

  asio::io_context io_;
  std::unique_ptr<Listener> listener_;
  Script script_;
  Tls tls_;
  std::vector<std::string> received_;
  int connections_ = 0;
};

}  // namespace pellacrest::connectors::testing
