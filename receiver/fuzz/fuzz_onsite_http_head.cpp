// libFuzzer target: the on-site server's request reading, as a phone on the network meets it.
// One server (plain TCP on 127.0.0.1, a port of the system's choosing) runs for the process
// with the real connection task, request parser, router, static files, CA routes and WebSocket
// sessions with their room hub; each input is written on a fresh connection, the write side
// is closed, and the answer is read to the server's close. The API dispatcher is a stand-in
// that checks what the router hands it: headers of visible ASCII only, a path under "/api",
// a body within the limit (or the over-limit marker of zero bytes). Every answer must begin
// with a status line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "core/poison_mutex.hpp"
#include "core/runtime.hpp"
#include "receiver/onsite/hub/onsite_hub.hpp"
#include "receiver/onsite/server/server.hpp"
#include "receiver/onsite/server/session_registry.hpp"
#include "receiver/onsite/ws/ws_frames.hpp"
#include "receiver/onsite/ws/ws_session.hpp"

namespace {

using namespace pellacrest;
using namespace pellacrest::receiver;

constexpr std::size_t kApiBodyLimit = 16384;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s (errno %d)\n", what, errno);
  std::abort();
}

ApiAnswer api_stand_in(const ApiRequest& request) {
  require(request.path == "/api" || request.path.starts_with("/api/"), "api path");
  for (const auto& [name, value] : request.headers) require(is_visible_ascii_text(value), "api header value");
  require(request.body.size() <= kApiBodyLimit + 1, "api body size");
  if (request.body.size() == kApiBodyLimit + 1) require(request.body.find_first_not_of('\0') == std::string::npos, "over-limit marker");
  if (request.method != "POST") require(request.body.empty(), "body without POST");
  return api_json_answer(request.method, 200, nlohmann::ordered_json{{"ok", true}});
}

struct Server {
  core::Runtime runtime{core::Runtime::Options{1, 1}};  // one thread: fewer hand-offs per input
  ShutdownSignal signal;
  std::filesystem::path root;
  OnsiteSessionRegistry registry{[] { return std::int64_t{5000}; }};
  std::uint16_t port = 0;

  Server() {
    // One fixed name: a campaign that ends without running exit handlers leaves at most this.
    root = std::filesystem::temp_directory_path() / "pellacrest-fuzz-http-fixture";
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::create_directories(root / "app");
    std::ofstream(root / "index.html") << "<!doctype html><title>x</title>";
    std::ofstream(root / "app" / "phone.js") << "console.log(1);\n";

    auto context = std::make_shared<OnsiteServerContext>(signal.watch());
    context->runtime = &runtime;
    context->web_root = root;
    context->ca_pem = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
    context->ca_fingerprint = "AB:CD";
    context->tls = false;
    context->header_read_timeout_ms = 3000;
    context->body_read_timeout_ms = 3000;

    OnsiteHubConfig config;
    config.clock = [] { return std::int64_t{5000}; };
    config.credential_check = [this](std::string_view target) {
      return ws_credential_from_target(target, WsCredentialInputs{std::string(43, 'T'), "dv_" + std::string(22, 'D'),
                                                                  "bz_1", &registry});
    };
    auto hub = std::make_shared<core::PoisonMutex<OnsiteHub>>(hub_state_new(std::move(config)));
    WsSessionLimits limits;
    limits.close_wait = std::chrono::milliseconds(0);
    limits.writer_wait = std::chrono::milliseconds(1000);

    auto services = std::make_shared<OnsiteServices>();
    services->api_route = api_stand_in;
    services->ws_upgrade = onsite_ws_upgrade_service(runtime, hub, limits);
    context->services = services;

    auto listener = onsite_bind(runtime, "127.0.0.1", 0);
    require(listener.has_value(), "listener");
    port = onsite_listener_port(**listener);
    (void)onsite_server_spawn(runtime, *listener, nullptr, context);
  }
};

Server* server = nullptr;

void remove_fixture() {
  if (server != nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(server->root, ec);
  }
}

// Writes everything while reading what comes back, then closes the write side and reads on to
// the server's close.
std::string exchange(std::uint16_t port, std::string_view input) {
  // Non-blocking from the start: libFuzzer's once-a-second alarm interrupts blocking calls.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  require(fd >= 0, "socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Closed with a reset once the answer is read: no TIME_WAIT, so a campaign's tens of
  // thousands of connections never run out of local ports.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    require(errno == EINPROGRESS || errno == EINTR, "connect");
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) > 0) break;
      require(errno == EINTR, "connect wait");
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    errno = error;
    require(error == 0, "connect");
  }
  std::string out;
  bool write_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (;;) {
    if (write_open && input.empty()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    require(left.count() > 0, "the server never let go");
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    if (write_open && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
      if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        write_open = false;  // the server closed first; read what it said
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (server == nullptr) {
    server = new Server();  // lives for the process: its runtime's threads outlast main
    std::atexit(remove_fixture);
  }
  const std::string answer = exchange(server->port, std::string_view(reinterpret_cast<const char*>(data), size));
  require(answer.empty() || answer.starts_with("HTTP/1.1 "), "status line");
  return 0;
}
