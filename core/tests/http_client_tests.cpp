/*
 * Exercises http_send over real sockets on the loopback address. A StandIn's handler decides the
 * raw bytes of the answer, and its threads keep a copy of what they read, so a test can check both
 * the returned response and the request as it went over the wire. Failures are checked by error
 * kind, with cases for time-out, connection, TLS and size limits. The last two tests call
 * http_send from a job on a Runtime's blocking pool, and the final one stops that Runtime while
 * the request is still waiting.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/runtime.hpp"
#include "tests/support/closed_port.hpp"

namespace pellacrest::core {
namespace {

using namespace std::chrono_literals;

struct Recorded {
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;

  // Tells an absent header from one sent with an empty value, which header() cannot. The name is
  // copied into a string because strcasecmp needs a terminating NUL and a string_view does not
  // promise one.
  bool has_header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
};

// A loopback HTTP/1.1 stand-in: one request per connection, answered with the raw bytes the
// test's handler returns, then closed. Records every request it read.
class StandIn {
 public:
  using Handler = std::function<std::string(const Recorded&)>;

  explicit StandIn(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below; url() and
    // port() depend on that value.
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("stand-in cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Order matters: the accept thread is joined first, after which connections_ can no longer grow
  // while it is walked. Connection threads are joined before the members they use go away, so a
  // handler that still sleeps delays the destructor.
  ~StandIn() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int port() const { return port_; }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mutex_);
    return recorded_;
  }

 private:
  // Waits at most 20 ms per poll so that stop_ is noticed soon; a plain blocking accept would keep
  // the destructor's join waiting for another client.
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // One thread per connection, so a slow answer does not hold up the next test case.
      connections_.emplace_back([this, fd] {
        handle(fd);
        ::close(fd);
      });
    }
  }

  // Reads one request, records it, then answers. Recording comes before the answer, so a client
  // that holds its response will find the request in requests(). A peer that closes early or stays
  // silent for 2 seconds is dropped without a record.
  void handle(int fd) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      if (static_cast<unsigned char>(in[0]) == 0x16) {
        // A TLS ClientHello: answer in plain text, which the client's TLS layer must refuse.
        send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      head_end = in.find("\r\n\r\n");
    }
    Recorded r;
    std::string_view head(in.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // For "GET /ping HTTP/1.1" sp1 is 3 and sp2 is 9, so the target starts at 4 and is 9 - 3 - 1 =
    // 5 characters long.
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.find(' ', sp1 + 1);
    r.method = std::string(request_line.substr(0, sp1));
    r.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t length = 0;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      // head stops before the blank line, so the last header has no CRLF of its own; pos then
      // lands past the end and the loop stops.
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      std::string name(line.substr(0, colon));
      std::string value(line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "content-length") == 0) length = std::stoul(value);
      r.headers.emplace_back(name, value);
      pos = end + 2;
    }
    // The read that completed the head may already have brought part or all of the body.
    r.body = in.substr(head_end + 4);
    while (r.body.size() < length) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // The lock ends before the handler runs, so a slow handler does not hold up requests() or
      // the other connections.
      std::lock_guard lock(mutex_);
      recorded_.push_back(r);
    }
    send_all(fd, handler_(r));
  }

  // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
  // connection into an error return; without it SIGPIPE could end the test process when a client
  // gives up early, as in the time-out and size limit cases.
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Recorded> recorded_;
  std::vector<std::thread> connections_;  // touched only by the accept thread, then joined
  std::thread thread_;
};

HttpRequest request(std::string method, std::string url, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

HttpRequest limited(std::string url, std::int64_t timeout_ms, std::size_t max_bytes) {
  HttpRequest r = request("GET", std::move(url));
  r.timeout_ms = timeout_ms;
  r.max_response_bytes = max_bytes;
  return r;
}

// Content-Length is taken from the body. Each entry in extra_headers must carry its own CRLF,
// because the next CRLF written is the blank line that ends the head.
std::string reply(int status, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  // X-Empty is present without a value: the client must return an empty string for it and nothing
  // at all for a header that was not sent.
  StandIn server([](const Recorded&) { return reply(201, "created", "X-Reply: yes\r\nX-Empty:\r\n"); });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/v1/chat?x=1");
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0ken"}};
  // The length 10 is given because construction from a plain literal would stop at the NUL, after
  // 6 characters.
  req.body = std::string("{\"a\":\"\0b\"}", 10);  // a body with a NUL byte goes out whole
  auto res = http_send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "created");
  EXPECT_EQ(res->header("x-reply"), "yes");
  EXPECT_EQ(res->header("X-EMPTY"), "");
  EXPECT_FALSE(res->header("missing").has_value());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat?x=1");
  EXPECT_EQ(seen[0].body, req.body);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0ken");
  EXPECT_FALSE(seen[0].has_header("Expect"));  // no 100-continue pause before the body
}

// Statuses 404 and 500 come back as ordinary responses, not as an HttpError. For the other paths
// the handler echoes the method it saw, so the reply also proves what was sent.
TEST(HttpClient, EveryMethodAndStatusIsAResponse) {
  StandIn server([](const Recorded& r) {
    if (r.target == "/missing") return reply(404, "nope");
    if (r.target == "/broken") return reply(500, "{\"error\":1}");
    return reply(200, r.method);
  });
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply_body;
  };
  const Case cases[] = {
      {"GET", "/", "", 200, "GET"},
      {"PUT", "/", "x", 200, "PUT"},
      {"PATCH", "/", "{}", 200, "PATCH"},
      {"DELETE", "/", "", 200, "DELETE"},
      {"POST", "/", "", 200, "POST"},  // empty body still a POST
      {"GET", "/missing", "", 404, "nope"},
      {"POST", "/broken", "q", 500, "{\"error\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = http_send(request(c.method, server.url(c.path), c.body));
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.reply_body);
    EXPECT_EQ(server.requests().back().method, c.method);
    EXPECT_EQ(server.requests().back().body, c.body);
  }
}

TEST(HttpClient, DoesNotFollowRedirects) {
  StandIn server([](const Recorded&) { return reply(302, "", "Location: http://127.0.0.1:1/elsewhere\r\n"); });
  auto res = http_send(request("GET", server.url("/")));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header("location"), "http://127.0.0.1:1/elsewhere");
}

TEST(HttpClient, BodyLimitIsInclusive) {
  StandIn server([](const Recorded&) { return reply(200, std::string(1000, 'b')); });
  // The body is 1000 bytes and so is the limit, which must still pass.
  auto res = http_send(limited(server.url("/"), 30000, 1000));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body.size(), 1000u);
}

using pellacrest::test::closed_port;

TEST(HttpClient, FailuresAreSortedByKind) {
  StandIn server([](const Recorded& r) {
    if (r.target == "/slow") {
      std::this_thread::sleep_for(1500ms);
      return reply(200, "late");
    }
    if (r.target == "/big") return reply(200, std::string(1 << 20, 'x'));
    if (r.target == "/big-chunked") {
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      // 64 chunks of 0x400 bytes make 65536 bytes. No Content-Length announces them, so the client
      // can find the excess over 4096 only while reading.
      for (int i = 0; i < 64; ++i) out += "400\r\n" + std::string(0x400, 'y') + "\r\n";
      return out + "0\r\n\r\n";
    }
    return reply(200, "ok");
  });
  // Speaks https to the plain port, which leads to the 0x16 branch in StandIn::handle.
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  struct Case {
    const char* name;
    HttpRequest request;
    HttpErrorKind kind;
    const char* code;
  };
  // The ftp case aims at a port that does listen, so its failure comes from the scheme and not
  // from the connection.
  const Case cases[] = {
      {"whole-request time-out", limited(server.url("/slow"), 200, 1000), HttpErrorKind::timeout, "timeout"},
      {"nothing listening", request("GET", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"),
       HttpErrorKind::connect, "connect"},
      {"peer does not speak TLS", request("GET", https), HttpErrorKind::tls, "tls"},
      {"declared length over the limit", limited(server.url("/big"), 30000, 1000),
       HttpErrorKind::too_large, "too_large"},
      {"chunked body over the limit", limited(server.url("/big-chunked"), 30000, 4096),
       HttpErrorKind::too_large, "too_large"},
      {"scheme other than http(s)", request("GET", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/"),
       HttpErrorKind::other, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    auto res = http_send(c.request);
    ASSERT_FALSE(res.has_value()) << res->status;
    EXPECT_EQ(res.error().kind, c.kind) << res.error().message;
    EXPECT_STREQ(http_error_code(res.error().kind), c.code);
    EXPECT_FALSE(res.error().message.empty());
    // The client gives up at 200 ms and the peer answers at 1500 ms; 1200 ms leaves room for a
    // slow machine while still proving that the answer was not awaited.
    if (c.kind == HttpErrorKind::timeout) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);  // did not wait for the slow peer
    }
  }
}

TEST(HttpClient, RunsOnTheBlockingPoolFromATask) {
  StandIn server([](const Recorded& r) { return reply(200, "pong " + r.target); });
  Runtime rt({.io_threads = 2, .blocking_threads = 2});
  // The lambda captures nothing: its arguments are kept in the coroutine frame, while captures
  // would live in the closure object, which a suspended coroutine does not keep alive.
  auto call = [](Runtime& rt, HttpRequest req) -> Task<std::expected<HttpResponse, HttpError>> {
    auto job = [req] { return http_send(req); };
    co_return co_await rt.run_blocking(std::move(job));
  };
  auto res = rt.block_on(call(rt, request("GET", server.url("/ping"))));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "pong /ping");
}

// Quitting must not wait for a request stuck on the network: the runtime's stop ends it.
TEST(HttpClient, ARequestOnThePoolEndsWhenItsRuntimeStops) {
  // Connections complete in the backlog, and nothing ever reads or answers them.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  // Shared by the test and the job, so the result can be read after the Runtime and its coroutine
  // are gone.
  auto outcome = std::make_shared<std::promise<std::expected<HttpResponse, HttpError>>>();
  auto ended = outcome->get_future();
  {
    Runtime rt({.io_threads = 2, .blocking_threads = 2});
    // A time-out of 120 seconds is far beyond the waits in this test, so an early end must come
    // from the stop.
    HttpRequest req = limited("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", 120000, 1000);
    auto call = [](Runtime& rt, HttpRequest req,
                   std::shared_ptr<std::promise<std::expected<HttpResponse, HttpError>>> out) -> Task<void> {
      auto job = [req, out] { out->set_value(http_send(req)); };
      co_await rt.run_blocking(std::move(job));
    };
    rt.spawn_detached(call(rt, req, outcome));
    // The listener becomes readable once a connection sits in its backlog, which shows that the
    // job has started.
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the request reached the listener";
    std::this_thread::sleep_for(200ms);  // the request is written and waits for its answer
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
    rt.stop();
  }
  // The zero wait demands that the job had set its promise by the time the Runtime's scope closed.
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready) << "stop waited for the request";
  auto res = ended.get();
  ASSERT_FALSE(res.has_value());
  // Being stopped is reported as other, so a caller can tell it from a time-out.
  EXPECT_EQ(res.error().kind, HttpErrorKind::other);
  EXPECT_EQ(res.error().message, "the request was abandoned: the program is stopping");
  // Outside a pool nothing stops a request but its own time-out.
  auto direct = http_send(limited("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", 300, 1000));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind, HttpErrorKind::timeout);
  ::close(listener);
}

}  // namespace
}  // namespace pellacrest::core
