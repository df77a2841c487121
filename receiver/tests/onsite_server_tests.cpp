#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "receiver/onsite/cert/cert.hpp"
#include "receiver/onsite/server/server.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellacrest::testing::capture_stdout;
using pellacrest::testing::shell_quote;

// ---- small helpers ----

std::optional<std::string> find(const HeaderList& headers, std::string_view name) {
  // The comparison is exact, unlike header_text, so the name must be given in the case the server
  // writes. With duplicates the first value is returned.
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// Polls a condition that background tasks will make true, such as a counter dropping after a
// close. The condition is called on the test's thread and must do its own locking.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// The parameter is taken by value so that the coroutine frame owns the body. If the lambda in
// serve() were itself a coroutine, its capture would live in the lambda object and not in the
// frame.
core::Task<BodyRead> body_of(BodyRead body) { co_return body; }

// What the services were asked to do.
struct Recorder {
  // Guards api and upgrades, which server tasks fill while a test reads them. The counter of ticks
  // is atomic and needs no lock; api_status and api_throws are set without it, by a test that
  // makes one call at a time through serve().
  std::mutex mutex;
  std::vector<ApiRequest> api;
  std::vector<WsHandoff> upgrades;
  std::atomic<int> ticks{0};
  int api_status = 200;
  bool api_throws = false;
};

// Each callback holds its own share of the recorder, so the recorder lives as long as the services
// do, even if a connection task outlasts the fixture's own pointer.
std::shared_ptr<OnsiteServices> recording_services(std::shared_ptr<Recorder> rec) {
  auto services = std::make_shared<OnsiteServices>();
  services->api_route = [rec](const ApiRequest& request) {
    std::lock_guard lock(rec->mutex);
    // Recorded before the throw below, so a call that fails still counts as having reached the
    // dispatcher.
    rec->api.push_back(request);
    if (rec->api_throws) throw std::runtime_error("dispatcher failed");
    nlohmann::ordered_json v;
    v["path"] = request.path;
    return api_json_answer(request.method, rec->api_status, v);
  };
  // The handoff is kept, not dropped, and with it the session's place in the per-address count.
  // Clearing the upgrades vector is how a test ends the session and gives that place back.
  services->ws_upgrade = [rec](WsHandoff handoff) {
    std::lock_guard lock(rec->mutex);
    rec->upgrades.push_back(std::move(handoff));
  };
  services->tick = [rec] { ++rec->ticks; };
  return services;
}

// An address without an entry reads as 0, so this cannot tell a missing entry from one left at
// zero. per_address_empty is the check that entries are really removed.
std::uint64_t per_address(OnsiteServerContext& ctx, const std::string& ip) {
  auto map = ctx.per_address.lock();
  auto it = (**map).find(ip);
  return it == (**map).end() ? 0 : it->second;
}

// The temporary lock lives until the end of the whole expression, so the map is still held while
// empty() runs.
bool per_address_empty(OnsiteServerContext& ctx) { return (**ctx.per_address.lock()).empty(); }

// A fixture bundle, the recorders and a context; the server itself only where a test starts it.
class OnsiteServerTest : public ::testing::Test {
 protected:
  // Certificates come before make_context, which copies the CA text and fingerprint out of certs_.
  // Each unnamed ofstream is closed at the end of its statement, so the files are complete before
  // a request reads them. The ten digits of ten.bin make range answers easy to check: bytes 2 to 4
  // are "234".
  void SetUp() override {
    bundle_ = dir_.path() / "web";
    fs::create_directories(bundle_ / "app");
    std::ofstream(bundle_ / "index.html") << "<h1>top</h1>";
    std::ofstream(bundle_ / "app" / "index.html") << "<h1>phone app</h1>";
    std::ofstream(bundle_ / "ten.bin") << "0123456789";
    certs_ = onsite_ephemeral_certificates({}, {}, core::now_unix_ms()).value();
    std::ofstream(dir_.file("ca.pem")) << certs_.ca_cert_pem;
    ctx_ = make_context(true);
  }
  // Does nothing when no server was started or when the test has already stopped it.
  void TearDown() override { stop(); }

  std::shared_ptr<OnsiteServerContext> make_context(bool tls) {
    auto ctx = std::make_shared<OnsiteServerContext>(signal_.watch());
    // A plain pointer: the runtime must outlive the context. Members are destroyed in reverse
    // order of declaration, so rt_, declared first, goes last.
    ctx->runtime = &rt_;
    ctx->web_root = bundle_;
    ctx->ca_pem = certs_.ca_cert_pem;
    ctx->ca_fingerprint = certs_.ca_fingerprint;
    ctx->services = recording_services(rec_);
    ctx->tls = tls;
    return ctx;
  }

  ServiceAnswer serve(std::string method, std::string target, HeaderList headers = {},
                      BodyRead body = BodyRead{}) {
    OnsiteRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = std::move(headers);
    // The size limit passed in is ignored and the prepared body is returned as it is. A test
    // therefore states the outcome of reading directly, such as a time-out, without waiting for
    // one.
    request.read_body = [body](std::size_t) { return body_of(body); };
    return rt_.block_on(onsite_http_service(ctx_, std::move(request), "192.168.1.7"));
  }

  // Starts the listener on 127.0.0.1 (TLS unless plain).
  void start(bool plain = false) {
    // The context's flag and the TLS configuration passed to the spawn call have to agree, so both
    // follow from the same argument.
    ctx_->tls = !plain;
    // Port 0 lets the kernel pick a free port, which is then read back into port_; parallel runs
    // do not collide over a fixed number.
    auto listener = onsite_bind(rt_, "127.0.0.1", 0);
    // A failed ASSERT leaves only this helper, not the test that called it. The test then runs on
    // with port_ still 0 or without tasks.
    ASSERT_TRUE(listener.has_value()) << listener.error();
    port_ = onsite_listener_port(**listener);
    std::shared_ptr<OnsiteTlsConfig> tls;
    if (!plain) {
      auto config = onsite_tls_config(certs_.server_cert, certs_.server_key.view());
      ASSERT_TRUE(config.has_value()) << config.error();
      tls = *config;
    }
    tasks_ = onsite_server_spawn(rt_, *listener, tls, ctx_);
  }

  // Raises the signal first, then waits up to 3 seconds each for the accept loop and the tick
  // loop. Connections are not waited for here, so a test that cares about them polls the counters
  // afterwards.
  void stop() {
    if (!tasks_) return;
    signal_.raise();
    EXPECT_TRUE(rt_.block_on(wait_for_end(tasks_->accept_done, 3000ms)));
    EXPECT_TRUE(rt_.block_on(wait_for_end(tasks_->tick_done, 3000ms)));
    // Clearing the tasks turns a second call into a no-op, which lets a test stop the server
    // itself before TearDown does.
    tasks_.reset();
  }

  core::Runtime rt_;
  test::TempDir dir_;
  fs::path bundle_;
  OnsiteCertificates certs_;
  ShutdownSignal signal_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::shared_ptr<OnsiteServerContext> ctx_;
  std::optional<OnsiteServerTasks> tasks_;
  std::uint16_t port_ = 0;
};

// ---- request rules ----

TEST(OnsiteRequestRules, NormalisedPathsHeadersOriginsAndAcceptKey) {
  // Node's URL gives the same paths against any http base.
  for (const auto& [target, path] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"/healthz", "/healthz"},
           {"*", "/*"},
           {"//x/y", "/y"},
           {"\\a", "/a"},
           {"/%2e%2e/healthz", "/healthz"},
           {"/x/../healthz", "/healthz"},
           {"/./healthz?x=1#f", "/healthz"},
           {"http://other.example:81/p/q?x", "/p/q"},
           {"/a b\"<>", "/a%20b%22%3C%3E"},
           {"/%zz", "/%zz"},
           {"ftp://x/y", std::nullopt},
           {"http://[/", std::nullopt},
       }) {
    // The paths follow URL parsing, not plain text rules. In "//x/y" the x is a host, so "/y" is
    // left; a backslash counts as a slash; "%2e%2e" counts as ".." and is resolved away, while the
    // malformed "%zz" stays as written. Another scheme or a host that cannot be parsed gives no
    // path at all.
    EXPECT_EQ(normalize_request_path(target), path) << target;
  }
  // Two lookups with different strictness. header_text ignores case, takes the first of two Host
  // values and gives nothing for a value with a control or non-ASCII byte; header_lookup returns
  // such bytes raw, which lets a caller tell an unreadable header from an absent one.
  const HeaderList headers = {{"Host", "a"}, {"x-bin", "a\x01"}, {"host", "b"}, {"x-utf", "\xC3\xA9"}};
  EXPECT_EQ(header_text(headers, "HOST"), "a");
  EXPECT_FALSE(header_text(headers, "x-bin").has_value());
  EXPECT_FALSE(header_text(headers, "x-utf").has_value());
  EXPECT_EQ(header_lookup(headers, "x-utf"), "\xC3\xA9");
  EXPECT_FALSE(header_lookup(headers, "missing").has_value());

  struct Case {
    std::string origin, host;
    bool ok;
  } cases[] = {
      {"https://192.168.1.20:8443", "192.168.1.20:8443", true},
      {"https://192.168.1.20:443", "192.168.1.20", true},
      {"https://192.168.1.20", "192.168.1.20:443", false},
      {"https://[FE80::1]:8443", "[FE80::1]:8443", false},
      {"https://[FE80::1]:8443", "[fe80::1]:8443", true},
      {"https://PC:8443", "PC:8443", false},
      {"null", "pc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_matches_host(c.origin, c.host), c.ok) << c.origin << " " << c.host;

  // The key and its answer are the example pair of RFC 6455, so an outside reference fixes the
  // result. The second call shows that blanks and tabs around the key are stripped before hashing.
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(websocket_accept_key("  dGhlIHNhbXBsZSBub25jZQ==\t"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(OnsiteShutdown, WaitsEndOnRaiseOrWhenTheSenderIsGone) {
  core::Runtime rt;
  ShutdownSignal signal;
  const ShutdownWatch watch = signal.watch();
  // Nothing has raised the signal yet, so the wait runs out and reports false.
  EXPECT_FALSE(rt.block_on(wait_for_end(watch, 50ms)));
  // Raising from a second thread after a pause means the wait is most likely already parked, which
  // checks that it is woken and does not merely find the flag set beforehand.
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    signal.raise();
  });
  EXPECT_TRUE(rt.block_on(wait_for_end(watch, 3000ms)));
  raiser.join();
  EXPECT_TRUE(watch.raised());
  EXPECT_TRUE(rt.block_on(wait_for_end(watch, 1000ms)));  // already raised

  // Held by pointer so that the signal can be destroyed while its watch lives on. The wait must
  // then end as well, or tasks would hang on a sender that no longer exists; raised() stays false,
  // which keeps the two endings apart.
  auto sender = std::make_unique<ShutdownSignal>();
  const ShutdownWatch orphan = sender->watch();
  std::thread dropper([&] {
    std::this_thread::sleep_for(50ms);
    sender.reset();
  });
  EXPECT_TRUE(rt.block_on(wait_for_end(orphan, 3000ms)));
  dropper.join();
  EXPECT_FALSE(orphan.raised());
}

TEST(OnsiteAnswerWriter, ContentLengthOnlyWhereABodyBelongs) {
  // An empty body still gets "content-length: 0". Without it a client on a persistent connection
  // could not tell where the answer ends.
  EXPECT_EQ(answer_head({301, {{"location", "/app/"}}, ""}),
            "HTTP/1.1 301 Moved Permanently\r\nlocation: /app/\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(answer_head({200, {{"b", "1"}, {"a", "2"}}, "xyz"}), "HTTP/1.1 200 OK\r\nb: 1\r\na: 2\r\ncontent-length: 3\r\n\r\n");
  // A length that is already among the headers is kept and no second one is added. HEAD answers
  // depend on this: the body is empty but the length is that of the GET.
  EXPECT_EQ(answer_head({200, {{"content-length", "10"}}, ""}), "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n");
  // These statuses have no body by the rules of HTTP, so no length is added.
  for (int status : {101, 204, 304}) {
    EXPECT_EQ(answer_head({status, {}, ""}).find("content-length"), std::string::npos) << status;
  }
}

// ---- the request service ----

TEST_F(OnsiteServerTest, FixedRoutesAndTheirHeaders) {
  struct Case {
    std::string method, target;
    HeaderList headers;
    int status;
    std::string body;  // "" when not checked
  } cases[] = {
      {"GET", "/healthz", {}, 200, R"({"ok":true,"version":"0.0.0"})"},
      {"GET", "/./healthz", {}, 200, R"({"ok":true,"version":"0.0.0"})"},
      {"GET", "/x/../healthz", {}, 200, R"({"ok":true,"version":"0.0.0"})"},
      {"GET", "/healthz/", {}, 404, "Not found"},
      {"POST", "/healthz", {}, 405, "Method not allowed"},
      {"GET", "/app/join", {}, 200, "<h1>phone app</h1>"},
      {"GET", "/pellacrest-config.json", {{"host", "bad_host"}}, 400, "Bad Host header"},
      {"GET", "/app/pellacrest-config.json", {}, 400, "Bad Host header"},
      {"GET", "/pellacrest-config.json", {{"host", "[fe80::1]:8443"}}, 200, ""},
      {"GET", "http://[", {}, 400, "Bad request"},
      {"GET", "/apix", {}, 404, "Not found"},
  };
  // The rows mark the edges of the routes: a trailing slash makes "/healthz/" a different path,
  // "/app/join" has no file and falls back to the app's index page, "/apix" does not count as part
  // of /api, and the configuration needs a usable Host because its addresses are built from it.
  for (const auto& c : cases) {
    const auto a = serve(c.method, c.target, c.headers).answer;
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.target;
    }
    // Every answer but the upgrade's starts with the four security headers.
    ASSERT_GE(a.headers.size(), 4u) << c.target;
    EXPECT_EQ(a.headers[0].first, "Content-Security-Policy") << c.target;
    EXPECT_EQ(a.headers[3].first, "Cross-Origin-Opener-Policy") << c.target;
  }
  EXPECT_EQ(find(serve("GET", "/healthz").answer.headers, "cache-control"), "no-store");
  // None of the rows above reached the dispatcher, "/apix" included.
  EXPECT_TRUE(rec_->api.empty());

  const auto config = serve("GET", "/app/pellacrest-config.json", {{"host", "192.168.1.20:8443"}}).answer;
  EXPECT_EQ(config.status, 200);
  const auto json = nlohmann::ordered_json::parse(config.body);
  EXPECT_EQ(json["entries"][0]["ws"], "wss://192.168.1.20:8443/rv");
  EXPECT_EQ(json["entries"][0]["id"], "onsite");
  EXPECT_EQ(find(config.headers, "cache-control"), "no-cache");
  // The content policy names the same WebSocket address as the JSON above, both taken from the
  // Host header. If they differed, the browser would block the connection the page is told to
  // open.
  EXPECT_NE(config.headers[0].second.find("connect-src 'self' wss://192.168.1.20:8443 "), std::string::npos);

  const auto page = serve("GET", "/pellacrest-lan-ca").answer;
  EXPECT_NE(page.body.find("<code>" + certs_.ca_fingerprint + "</code>"), std::string::npos);
  EXPECT_EQ(find(page.headers, "content-type"), "text/html; charset=utf-8");
  // HEAD drops the body but keeps the length the GET would have, here the size of the CA text.
  const auto crt = serve("HEAD", "/pellacrest-lan-ca.crt").answer;
  EXPECT_EQ(crt.status, 200);
  EXPECT_TRUE(crt.body.empty());
  EXPECT_EQ(find(crt.headers, "content-length"), std::to_string(certs_.ca_cert_pem.size()));
  EXPECT_EQ(find(crt.headers, "x-ca-sha256-fingerprint"), certs_.ca_fingerprint);
  EXPECT_EQ(serve("GET", "/pellacrest-lan-ca.crt").answer.body, certs_.ca_cert_pem);
  // Routes read the context on each request, so removing the CA takes effect at once: the page
  // says so and the download is gone.
  ctx_->ca_pem.reset();
  EXPECT_EQ(serve("GET", "/pellacrest-lan-ca").answer.body, "No local certificate authority is in use");
  EXPECT_EQ(serve("GET", "/pellacrest-lan-ca.crt").answer.status, 404);
}

TEST_F(OnsiteServerTest, UpgradeChecks) {
  const HeaderList good = {{"upgrade", "websocket"}, {"sec-websocket-version", "13"},
                           {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"host", "[fe80::1]:8443"}};
  // Builds a request from the good headers, minus the dropped names, plus the extra ones. A header
  // to be changed must be dropped first, because with duplicates the first value is the one
  // header_text finds.
  auto with = [&](HeaderList extra, std::vector<std::string> drop = {}) {
    HeaderList h;
    for (const auto& p : good)
      if (std::find(drop.begin(), drop.end(), p.first) == drop.end()) h.push_back(p);
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  struct Case {
    const char* what;
    std::string target;
    HeaderList headers;
    int status;
  } cases[] = {
      {"not /rv, mixed case", "/app/", with({}, {"upgrade"}), 404},
      {"origin with upper-case host", "/rv", with({{"origin", "https://[FE80::1]:8443"}, {"host", "[FE80::1]:8443"}}, {"host"}), 403},
      {"origin without host", "/rv", with({{"origin", "https://[fe80::1]:8443"}}, {"host"}), 403},
      {"version 12", "/rv", with({{"sec-websocket-version", "12"}}, {"sec-websocket-version"}), 400},
      {"blank key", "/rv", with({{"sec-websocket-key", "  "}}, {"sec-websocket-key"}), 400},
      {"no origin", "/rv?token=x", good, 101},
      {"matching origin", "/rv", with({{"origin", "https://[fe80::1]:8443"}}), 101},
  };
  // With "WebSocket" in mixed case the request must still be taken as an upgrade. The bare 404
  // that closes the connection proves it, since a plain GET of /app/ would return the page.
  cases[0].headers.emplace_back("upgrade", "WebSocket");
  for (auto& c : cases) {
    auto served = serve("GET", c.target, c.headers);
    EXPECT_EQ(served.answer.status, c.status) << c.what;
    // Only an accepted upgrade carries a permit and keeps the connection open. The refusals carry
    // no security headers and close it. Each answer dies at the end of its pass, so a permit from
    // one row does not count against the next.
    if (c.status == 101) {
      EXPECT_EQ(served.answer.headers, (HeaderList{{"upgrade", "websocket"},
                                                   {"connection", "Upgrade"},
                                                   {"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}));
      EXPECT_TRUE(served.upgrade_permit.has_value());
      EXPECT_FALSE(served.close);
    } else {
      EXPECT_EQ(served.answer.headers, (HeaderList{{"connection", "close"}, {"content-length", "0"}})) << c.what;
      EXPECT_TRUE(served.close) << c.what;
      EXPECT_FALSE(served.upgrade_permit.has_value());
    }
  }
  // An upgrade is admitted with one place more than a connection.
  ctx_->max_connections_per_address = 1;
  {
    // Takes the only ordinary place of the address serve() uses. The upgrade then brings the count
    // to 2, which is the limit of 1 plus the extra place, and the next upgrade finds 2 taken and
    // gets 503.
    auto held = admit_connection(ctx_, "192.168.1.7", 0);
    ASSERT_TRUE(held.has_value());
    // Kept in a variable on purpose: its permit has to be alive while the next two checks count
    // places.
    auto upgraded = serve("GET", "/rv", good);
    EXPECT_EQ(upgraded.answer.status, 101);
    EXPECT_EQ(per_address(*ctx_, "192.168.1.7"), 2u);
    EXPECT_EQ(serve("GET", "/rv", good).answer.status, 503);
  }
  // Leaving the block destroyed both permits. The entry for the address must be gone, not just
  // zero, or the map would grow with each new client.
  EXPECT_TRUE(per_address_empty(*ctx_));
  EXPECT_EQ(ctx_->active_connections.load(), 0);
}

TEST_F(OnsiteServerTest, ApiDispatchAndBodies) {
  using Outcome = BodyRead::Outcome;
  // The query and the x-bin header are there to be removed: the dispatcher should see the path
  // alone and only headers whose values are readable text.
  auto post = [&](BodyRead body) {
    return serve("POST", "/api/link/session?x=1", {{"content-type", "text/plain"}, {"x-bin", "\x01"}}, body);
  };
  auto served = post({Outcome::complete, "hello", false});
  EXPECT_EQ(served.answer.status, 200);
  ASSERT_EQ(rec_->api.size(), 1u);
  EXPECT_EQ(rec_->api[0].method, "POST");
  EXPECT_EQ(rec_->api[0].path, "/api/link/session");
  EXPECT_EQ(rec_->api[0].body, "hello");
  EXPECT_EQ(rec_->api[0].client, "192.168.1.7");
  EXPECT_EQ(rec_->api[0].headers, (HeaderList{{"content-type", "text/plain"}}));
  EXPECT_EQ(served.answer.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(find(served.answer.headers, "cache-control"), "no-store");

  // With the last field set, the dispatcher gets 16385 zero bytes in place of what the client
  // sent. The socket tests produce the same result with a real body of 20000 bytes.
  post({Outcome::complete, "", true});
  ASSERT_EQ(rec_->api.size(), 2u);
  EXPECT_EQ(rec_->api[1].body, std::string(16385, '\0'));

  // A cut body is refused here and never reaches the dispatcher; a broken one ends silently.
  const auto cut = post({Outcome::timed_out, "partial", false});
  EXPECT_EQ(cut.answer.status, 400);
  EXPECT_EQ(cut.answer.body, R"({"error":{"code":"bad_request","message":"request body incomplete"}})");
  EXPECT_TRUE(cut.close);
  EXPECT_TRUE(post({Outcome::failed, "partial", false}).drop);
  EXPECT_EQ(rec_->api.size(), 2u);

  // Other methods hand no body on; /api and /api/ both reach the dispatcher.
  serve("GET", "/api", {}, {Outcome::complete, "ignored", false});
  serve("DELETE", "/api/", {});
  ASSERT_EQ(rec_->api.size(), 4u);
  // The GET was given "ignored" as its body, yet an empty one arrives.
  EXPECT_EQ(rec_->api[2].body, "");
  EXPECT_EQ(rec_->api[3].path, "/api/");

  // An Origin that is there but unreadable is refused like a foreign one where the origin counts
  // (state-changing calls), and never handed on as if the request had none.
  const HeaderList unreadable = {{"host", "192.168.1.20:8443"}, {"origin", "https://192.168.1.20:8443\x80"}};
  for (const char* method : {"POST", "DELETE"}) {
    const auto refused = serve(method, "/api/link/session", unreadable, {Outcome::complete, "{}", false});
    EXPECT_EQ(refused.answer.status, 403) << method;
    EXPECT_NE(refused.answer.body.find(R"("code":"forbidden")"), std::string::npos) << refused.answer.body;
  }
  EXPECT_EQ(rec_->api.size(), 4u);
  EXPECT_EQ(serve("GET", "/api/x", unreadable).answer.status, 200) << "reads pass as before";
  EXPECT_EQ(rec_->api.size(), 5u);

  // 1000 is not a status that HTTP can carry, so the service answers 500 in its place.
  rec_->api_status = 1000;
  EXPECT_EQ(serve("GET", "/api/x").answer.status, 500);
  // An exception from the dispatcher becomes a plain 500. Its text, "dispatcher failed", does not
  // reach the client.
  rec_->api_throws = true;
  const auto failed = serve("GET", "/api/x").answer;
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Internal error");
}

// ---- sockets ----

int tcp_connect(std::uint16_t port, const char* from = nullptr) {
  // Close-on-exec keeps the test's own client sockets out of started programs. The test that
  // compares a child's sockets before and after would otherwise count them.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  // Returns -1 on failure, which one test expects once the server is down. On success the caller
  // owns the descriptor and must close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error, so a test that keeps sending after the server hung up simply stops here
    // and is not killed by SIGPIPE.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Received {
  std::string bytes;
  // Set for an orderly end and also when recv fails, for example after a reset. It stays false
  // when the time ran out or the caller had enough.
  bool closed = false;
};

// What arrives until the peer closes, `until` says enough, or `limit` passes.
Received receive(int fd, std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& until = {}) {
  Received out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remaining time is worked out anew on each pass, so the limit covers the whole call and a
    // peer that sends little by little cannot stretch it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
    // The condition sees everything received so far, not just the last piece, because an answer
    // may arrive split at any byte.
    if (until && until(out.bytes)) return out;
  }
}

// One whole answer (head and content-length body).
bool whole_answer(const std::string& s) {
  const auto end = s.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const auto at = s.find("content-length: ");
  // A match beyond the blank line is body text and not a header, so the answer counts as one
  // without a length and is complete once its head is.
  if (at == std::string::npos || at > end) return true;
  // The name with its colon and blank is 16 characters, and stoul stops at the line end. For
  // "HTTP/1.1 200 OK", "content-length: 3" and the body "xyz", the blank line is found at 34, so
  // 34 + 4 + 3 = 41 bytes are needed.
  return s.size() >= end + 4 + std::stoul(s.substr(at + 16));
}

std::string round_trip(int fd, std::string_view request) {
  send_text(fd, request);
  // A HEAD answer names a length but sends no body. Waiting for that many bytes would use up the
  // full 5 seconds, so the end of the head is enough here.
  const bool head = request.starts_with("HEAD ");
  return receive(fd, 5000ms, [head](const std::string& s) {
           return head ? s.find("\r\n\r\n") != std::string::npos : whole_answer(s);
         }).bytes;
}

// Without "connection: close" an HTTP/1.1 connection stays open after the answer, so one socket
// can be used for several requests.
constexpr std::string_view kHealth = "GET /healthz HTTP/1.1\r\nhost: a\r\n\r\n";

TEST_F(OnsiteServerTest, ConnectionLimitsPerAddress) {
  // Plain TCP, so that each idle connection counts without a handshake.
  start(true);
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(tcp_connect(port_));
    ASSERT_GE(held.back(), 0);
  }
  // connect() succeeds as soon as the kernel has queued the connection, before the server accepts
  // it. The test waits for all 64 to be counted, or the next one might be let in.
  ASSERT_TRUE(wait_until([&] { return per_address(*ctx_, "127.0.0.1") == 64; }));
  // The 65th from the same address is closed without a byte; another address is served.
  const int refused = tcp_connect(port_);
  const Received r = receive(refused, 3000ms);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.bytes.empty());
  ::close(refused);
  const int other = tcp_connect(port_, "127.0.0.2");
  ASSERT_GE(other, 0);
  EXPECT_TRUE(round_trip(other, kHealth).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(other);

  // An upgrade on one of the 64 is still admitted and takes a place of its own.
  const std::string upgrade = round_trip(held[0],
                                       "GET /rv HTTP/1.1\r\nhost: a\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                                       "sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_TRUE(upgrade.starts_with("HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                                  "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"))
      << upgrade;
  // The client can read the 101 before the handoff has reached the recorder, so this is polled
  // too.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(rec_->mutex);
    return rec_->upgrades.size() == 1;
  }));
  {
    std::lock_guard lock(rec_->mutex);
    EXPECT_EQ(rec_->upgrades[0].target, "/rv");
    EXPECT_EQ(rec_->upgrades[0].client, "127.0.0.1");
  }
  // The HTTP connection's own permit went with its task; the session holds the other one.
  EXPECT_TRUE(wait_until([&] { return per_address(*ctx_, "127.0.0.1") == 64; }));
  {
    std::lock_guard lock(rec_->mutex);
    // Destroying the recorded handoff releases the session's place at once, so the count goes from
    // 64 to 63 without polling.
    rec_->upgrades.clear();
  }
  EXPECT_EQ(per_address(*ctx_, "127.0.0.1"), 63u);

  // After a close, one more is admitted.
  ::close(held[1]);
  const int again = tcp_connect(port_);
  ASSERT_TRUE(wait_until([&] { return per_address(*ctx_, "127.0.0.1") == 63; }));
  EXPECT_TRUE(round_trip(again, kHealth).starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(again);
  for (std::size_t i = 2; i < held.size(); ++i) ::close(held[i]);
  ::close(held[0]);
  // The server notices the closes in its own time, so both counters are polled down to nothing.
  EXPECT_TRUE(wait_until([&] { return per_address_empty(*ctx_); }));
  EXPECT_TRUE(wait_until([&] { return ctx_->active_connections.load() == 0; }));
}

// A program started while the server runs (a web process, say) holds neither the listener nor
// an accepted connection, so switching the mode off frees the port.
TEST_F(OnsiteServerTest, NothingOfTheServerReachesAStartedProgram) {
  // Taken before the server exists, as the baseline: the test process may itself have inherited
  // sockets that a child would show in either case.
  const auto before = pellacrest::testing::child_sockets();
  start(true);
  const int fd = tcp_connect(port_);
  ASSERT_GE(fd, 0);
  // The accepted connection must exist on the server side before the child is started, or the
  // comparison would cover the listener alone.
  ASSERT_TRUE(wait_until([&] { return per_address(*ctx_, "127.0.0.1") == 1; }));
  EXPECT_EQ(pellacrest::testing::child_sockets(), before);
  ::close(fd);
  // The explicit stop has to come before the bind below, because the running listener holds the
  // port.
  stop();
  // The port is free again at once: nothing else holds it.
  auto again = onsite_bind(rt_, "127.0.0.1", port_);
  EXPECT_TRUE(again.has_value()) << again.error();
}

TEST_F(OnsiteServerTest, SlowClientsTimeOut) {
  // Short limits keep the test quick. They are set before start(), while no server task is reading
  // the context.
  ctx_->header_read_timeout_ms = 300;
  ctx_->tls_handshake_timeout_ms = 300;
  start(true);
  // Silent TCP.
  const auto t0 = std::chrono::steady_clock::now();
  const int silent = tcp_connect(port_);
  const Received quiet = receive(silent, 5000ms);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(quiet.closed);
  EXPECT_TRUE(quiet.bytes.empty());
  // The lower bound shows that the connection was not closed at once. It sits a little under the
  // 300 ms limit to allow for timer differences.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3000ms);
  ::close(silent);
  // A head that trickles in past the time-out.
  const int slow = tcp_connect(port_);
  send_text(slow, "GET /healthz HTTP/1.1\r\n");
  // Six pauses of 80 ms add up to 480 ms, past the limit of 300, though no single gap comes near
  // it. The limit must therefore cover the whole head and not start again with each line.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(80ms);
    send_text(slow, "x-a: b\r\n");
  }
  send_text(slow, "\r\n");
  const Received cut = receive(slow, 3000ms);
  EXPECT_TRUE(cut.bytes.empty()) << cut.bytes;
  ::close(slow);
  // An idle persistent connection is bounded by the same time-out.
  const int idle = tcp_connect(port_);
  EXPECT_TRUE(round_trip(idle, kHealth).starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(receive(idle, 3000ms).closed);
  ::close(idle);
  EXPECT_TRUE(wait_until([&] { return per_address_empty(*ctx_); }));
  EXPECT_EQ(ctx_->active_connections.load(), 0);
  EXPECT_GE(rec_->ticks.load(), 1);
}

TEST_F(OnsiteServerTest, PersistentConnectionsAndBodies) {
  // Applies to the POST further down that sends only 10 of its 100 bytes.
  ctx_->body_read_timeout_ms = 300;
  start(true);
  // The requests up to the first close share this socket. Each answer has to end exactly where its
  // length says, or the next one would be read from the wrong place.
  const int fd = tcp_connect(port_);
  // HEAD keeps the GET length; a 416 and a 301 carry content-length, so the connection goes on.
  std::string a = round_trip(fd, "HEAD /ten.bin HTTP/1.1\r\nhost: a\r\n\r\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(a.find("content-length: 10\r\n"), std::string::npos);
  EXPECT_TRUE(a.ends_with("\r\n\r\n"));
  a = round_trip(fd, "GET /ten.bin HTTP/1.1\r\nhost: a\r\nrange: bytes=10-\r\n\r\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 416 Range Not Satisfiable\r\n")) << a;
  EXPECT_NE(a.find("content-range: bytes */10\r\ncontent-length: 0\r\n"), std::string::npos) << a;
  a = round_trip(fd, "GET /app HTTP/1.1\r\nhost: a\r\n\r\n");
  EXPECT_NE(a.find("location: /app/\r\n"), std::string::npos);
  // A 20000-byte POST reaches the dispatcher as 16385 zero bytes.
  a = round_trip(fd, "POST /api/s HTTP/1.1\r\nhost: a\r\ncontent-length: 20000\r\n\r\n" + std::string(20000, 'z'));
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
  {
    std::lock_guard lock(rec_->mutex);
    ASSERT_EQ(rec_->api.size(), 1u);
    // Too long a body is still read off the connection, as the next request on the same socket
    // shows. The dispatcher gets 16385 zero bytes and none of the client's text.
    EXPECT_EQ(rec_->api[0].body, std::string(16385, '\0'));
  }
  // Chunked bodies are read too.
  a = round_trip(fd, "POST /api/c HTTP/1.1\r\nhost: a\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
  {
    std::lock_guard lock(rec_->mutex);
    ASSERT_EQ(rec_->api.size(), 2u);
    // The chunks of 3 and 2 bytes arrive joined, without their size lines.
    EXPECT_EQ(rec_->api[1].body, "abcde");
  }
  // A GET with a body it does not read ends the connection after its answer.
  a = round_trip(fd, "GET /healthz HTTP/1.1\r\nhost: a\r\ncontent-length: 3\r\n\r\nabc");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n"));
  // If the connection went on, the three unread bytes "abc" would be taken as the start of the
  // next request.
  EXPECT_TRUE(receive(fd, 2000ms).closed);
  ::close(fd);

  // A short body: 400 after the body time-out, and the dispatcher never sees it.
  const int short_body = tcp_connect(port_);
  a = round_trip(short_body, "POST /api/s HTTP/1.1\r\nhost: a\r\ncontent-length: 100\r\n\r\n0123456789");
  EXPECT_TRUE(a.starts_with("HTTP/1.1 400 Bad Request\r\n")) << a;
  EXPECT_NE(a.find(R"({"error":{"code":"bad_request","message":"request body incomplete"}})"), std::string::npos);
  EXPECT_TRUE(receive(short_body, 2000ms).closed);
  ::close(short_body);
  // A client waiting for the go-ahead gets "100 Continue" before it sends its body.
  const int waiting = tcp_connect(port_);
  send_text(waiting, "POST /api/e HTTP/1.1\r\nhost: a\r\ncontent-length: 4\r\nexpect: 100-continue\r\n\r\n");
  // Nothing of the body has been sent at this point, so the server must answer on the head alone.
  // The final 200 comes only after "body" follows.
  EXPECT_EQ(receive(waiting, 2000ms, [](const std::string& s) { return s.ends_with("\r\n\r\n"); }).bytes,
            "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(round_trip(waiting, "body").starts_with("HTTP/1.1 200 OK\r\n"));
  ::close(waiting);
  // "connection: close" ends it too.
  const int once = tcp_connect(port_);
  EXPECT_TRUE(round_trip(once, "GET /healthz HTTP/1.1\r\nhost: a\r\nconnection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(receive(once, 2000ms).closed);
  ::close(once);
  std::lock_guard lock(rec_->mutex);
  // Three calls in total: the long, the chunked and the awaited body. The short one left no entry.
  ASSERT_EQ(rec_->api.size(), 3u);
  EXPECT_EQ(rec_->api[2].body, "body");
}

TEST_F(OnsiteServerTest, ShutdownClosesEverything) {
  start(true);
  const int idle = tcp_connect(port_);
  EXPECT_TRUE(round_trip(idle, kHealth).starts_with("HTTP/1.1 200 OK"));
  // The connection is idle but still counted, so the stop below has an open connection to end.
  ASSERT_EQ(per_address(*ctx_, "127.0.0.1"), 1u);
  stop();
  // The idle client sees a bare close, without a farewell answer. It is given time because stop()
  // waits for the accept and tick loops, not for connections.
  const Received r = receive(idle, 3000ms);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.bytes.empty());
  ::close(idle);
  // The listener is gone, so the kernel refuses new connections.
  EXPECT_EQ(tcp_connect(port_), -1);
  EXPECT_TRUE(wait_until([&] { return per_address_empty(*ctx_); }));
}

// ---- TLS, with real clients ----

bool have(const char* tool) { return pellacrest::testing::on_path(tool); }

TEST_F(OnsiteServerTest, CurlOverTls) {
  REQUIRE_PEER(have("curl"), "curl (Debian package curl)");
  start();
  const std::string base = "https://127.0.0.1:" + std::to_string(port_);
  const std::string curl = "curl -sS --max-time 10 --cacert " + shell_quote(dir_.file("ca.pem")) + " ";
  const std::string health = capture_stdout(curl + "-i " + base + "/healthz");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\nContent-Security-Policy: ")) << health;
  // Rising offsets mean the headers stand in this order. A missing one gives npos, the largest
  // value, which breaks the order as soon as a header that is present follows it.
  const auto order = {health.find("\r\nContent-Security-Policy:"), health.find("\r\nReferrer-Policy:"),
                      health.find("\r\nPermissions-Policy:"), health.find("\r\nCross-Origin-Opener-Policy:"),
                      health.find("\r\ncontent-type:")};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\n{\"ok\":true,\"version\":\"0.0.0\"}")) << health;

  // Without --path-as-is curl may resolve the dot segments itself, and the server's own
  // normalisation would go untested.
  EXPECT_EQ(capture_stdout(curl + "--path-as-is " + base + "/%2e%2e/healthz"), R"({"ok":true,"version":"0.0.0"})");
  EXPECT_EQ(capture_stdout(curl + "--interface 127.0.0.2 " + base + "/healthz"), R"({"ok":true,"version":"0.0.0"})");
  EXPECT_EQ(capture_stdout(curl + "-r 2-4 " + base + "/ten.bin"), "234");
  const std::string head = capture_stdout(curl + "-I " + base + "/ten.bin");
  EXPECT_NE(head.find("content-length: 10\r\n"), std::string::npos) << head;
  const auto etag_at = head.find("etag: ");
  ASSERT_NE(etag_at, std::string::npos);
  // Cuts out the value between the 6 characters of "etag: " and the line end, quotes included, so
  // that it can be sent back unchanged and yield a 304.
  const std::string etag = head.substr(etag_at + 6, head.find("\r\n", etag_at) - etag_at - 6);
  EXPECT_EQ(capture_stdout(curl + "-o /dev/null -w '%{http_code}' -H " + shell_quote("If-None-Match: " + etag) + " " +
                           base + "/ten.bin"),
            "304");
  const std::string config = capture_stdout(curl + "-H 'Host: 192.168.1.20:8443' " + base + "/pellacrest-config.json");
  EXPECT_NE(config.find(R"("ws":"wss://192.168.1.20:8443/rv","api":"https://192.168.1.20:8443/api")"),
            std::string::npos)
      << config;
  EXPECT_EQ(capture_stdout(curl + "-o /dev/null -w '%{http_code}' -X OPTIONS --request-target '*' " + base), "405");
  EXPECT_EQ(capture_stdout(curl + base + "/pellacrest-lan-ca.crt"), certs_.ca_cert_pem);
  std::ofstream(dir_.file("big.txt")) << std::string(20000, 'z');
  EXPECT_EQ(capture_stdout(curl + "-o /dev/null -w '%{http_code}' --data-binary @" + shell_quote(dir_.file("big.txt")) +
                           " " + base + "/api/link/session"),
            "200");
  std::lock_guard lock(rec_->mutex);
  ASSERT_EQ(rec_->api.size(), 1u);
  EXPECT_EQ(rec_->api[0].body, std::string(16385, '\0'));
}

TEST_F(OnsiteServerTest, TlsVersionsChainAndAlpnThroughOpenssl) {
  REQUIRE_PEER(have("openssl"), "the openssl command (package openssl)");
  ctx_->tls_handshake_timeout_ms = 300;
  start();
  const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " ";
  // The echo gives openssl a short input that ends at once, so it finishes after the handshake and
  // does not wait for more. Its messages go to both streams, hence the redirection.
  const std::string t13 = capture_stdout("echo | " + connect + "-tls1_3 -showcerts 2>&1");
  EXPECT_NE(t13.find("New, TLSv1.3"), std::string::npos) << t13;
  // Counts the certificates the server sends. One is expected: the server's own, without the CA,
  // which the client must already have.
  std::size_t certs = 0;
  for (auto at = t13.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = t13.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++certs;
  EXPECT_EQ(certs, 1u);
  EXPECT_NE(capture_stdout("echo | " + connect + "-tls1_2 2>&1").find("New, TLSv1.2"), std::string::npos);
  // Only the absence of a TLS 1.1 session is checked, because the wording of the failure depends
  // on the openssl command in use.
  const std::string t11 = capture_stdout("echo | " + connect + "-tls1_1 2>&1");
  EXPECT_EQ(t11.find("New, TLSv1.1"), std::string::npos) << t11;
  // A client that offers only h2 gets no protocol chosen, but the handshake is not refused.
  EXPECT_NE(capture_stdout("echo | " + connect + "-alpn h2 2>&1").find("No ALPN negotiated"), std::string::npos);
  // Silent TCP on the TLS port: the handshake time-out closes it.
  const int silent = tcp_connect(port_);
  const Received r = receive(silent, 5000ms);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.bytes.empty());
  ::close(silent);
  EXPECT_TRUE(wait_until([&] { return per_address_empty(*ctx_); }));
}

// A phone that asks for a file and goes away: the server's writes meet a closed peer, which
// must end that connection and nothing else (no SIGPIPE for the process).
TEST_F(OnsiteServerTest, APeerGoneMidAnswerEndsOnlyItsConnection) {
  // 8 << 20 is 8388608 bytes, meant to be more than the socket buffers take at once, so the server
  // is still writing when the client leaves.
  std::ofstream(bundle_ / "big.bin") << std::string(8 << 20, 'b');
  start();
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  // A fresh client context does not verify the server, so the handshake succeeds without loading
  // the CA; trust is not what this test is about.
  std::unique_ptr<SSL_CTX, CtxFree> client(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(client);
  for (int round = 0; round < 5; ++round) {
    const int fd = tcp_connect(port_);
    ASSERT_GE(fd, 0);
    SSL* ssl = SSL_new(client.get());
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    const std::string get = "GET /big.bin HTTP/1.1\r\nhost: a\r\n\r\n";
    ASSERT_GT(SSL_write(ssl, get.data(), static_cast<int>(get.size())), 0);
    char first[256];
    // Odd rounds leave after the first bytes of the answer, even rounds before reading any, so the
    // server meets the closed peer at different stages.
    if (round % 2 == 1) {
      ASSERT_GT(SSL_read(ssl, first, sizeof first), 0);  // mid-body, not before it
    }
    // Freed without SSL_shutdown, so the server gets no TLS goodbye. SSL_set_fd leaves the
    // descriptor with the caller, which is why it is closed separately.
    SSL_free(ssl);
    ::close(fd);
  }
  EXPECT_TRUE(wait_until([&] { return per_address_empty(*ctx_); }));
  // A new connection still succeeds, so neither the process nor the listener went down with the
  // clients.
  const int after = tcp_connect(port_);
  ASSERT_GE(after, 0);
  ::close(after);
}

// Chromium with a fresh profile that trusts only our CA loads the phone app; without the CA it
// refuses the page.
TEST_F(OnsiteServerTest, ChromiumTrustingTheCaLoadsTheApp) {
  REQUIRE_PEER(have("chromium") && have("certutil"), "chromium and certutil (packages chromium, libnss3-tools)");
  start();
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/app/";
  // Chromium on Linux takes its added CAs from the NSS database under HOME, so a separate home per
  // run decides what it trusts. The rest of the command is the same for both runs, which leaves
  // the CA as the only difference.
  auto load = [&](const std::string& home) {
    return capture_stdout("HOME=" + shell_quote(home) + " timeout 60 chromium --headless --no-sandbox --disable-gpu "
                          "--no-first-run --user-data-dir=" + shell_quote(home + "/profile") + " --dump-dom " +
                          shell_quote(url) + " 2>/dev/null");
  };
  const std::string trusting = dir_.file("home-ca");
  fs::create_directories(trusting + "/.pki/nssdb");
  // Creates an empty database without a password, so that the import below does not stop to ask
  // for one.
  ASSERT_EQ(pellacrest::testing::run_program({"certutil", "-d", "sql:" + trusting + "/.pki/nssdb", "-N",
                                              "--empty-password"}),
            0);
  // The trust flags "C,," make the certificate a trusted CA for TLS servers and for nothing else.
  ASSERT_EQ(pellacrest::testing::run_program({"certutil", "-d", "sql:" + trusting + "/.pki/nssdb", "-A", "-t", "C,,",
                                              "-n", "pellacrest-onsite", "-i", dir_.file("ca.pem")}),
            0);
  const std::string page = load(trusting);
  EXPECT_NE(page.find("<h1>phone app</h1>"), std::string::npos) << page;

  const std::string plain = dir_.file("home-plain");
  fs::create_directories(plain);
  // The address and the server are unchanged, so only the missing CA can keep the page away.
  // Chromium shows its own error page in its place.
  EXPECT_EQ(load(plain).find("<h1>phone app</h1>"), std::string::npos);
}

TEST(OnsiteTls, ConfigurationNeedsTheMatchingKey) {
  const auto a = onsite_ephemeral_certificates({}, {}, core::now_unix_ms()).value();
  const auto b = onsite_ephemeral_certificates({}, {}, core::now_unix_ms()).value();
  EXPECT_TRUE(onsite_tls_config(a.server_cert, a.server_key.view()).has_value());
  // Both halves are valid on their own, so the failure can only come from comparing the
  // certificate with the key.
  const auto mixed = onsite_tls_config(a.server_cert, b.server_key.view());
  ASSERT_FALSE(mixed.has_value());
  EXPECT_TRUE(mixed.error().starts_with("tls config failed: ")) << mixed.error();
  EXPECT_FALSE(onsite_tls_config(core::as_bytes("junk"), a.server_key.view()).has_value());

  // Files whose server key no longer matches are reissued, and the result configures TLS.
  test::TempDir dir;
  const auto first = ensure_onsite_certificates(dir.path() / "onsite", {}, {}, core::now_unix_ms()).value();
  // The replacement is a well-formed key from another pair. The files still parse, and only a
  // comparison of the two reveals that they no longer belong together.
  std::ofstream(dir.path() / "onsite" / "server.key") << pem_encode("PRIVATE KEY", b.server_key.view());
  const auto second = ensure_onsite_certificates(dir.path() / "onsite", {}, {}, core::now_unix_ms()).value();
  // A different certificate shows that the stored one was not reused with the wrong key; the next
  // check shows that the new pair fits.
  EXPECT_NE(second.server_cert_pem, first.server_cert_pem);
  EXPECT_TRUE(onsite_tls_config(second.server_cert, second.server_key.view()).has_value());
}

TEST(OnsiteListen, PortInUse) {
  core::Runtime rt;
  // The first listener stays in scope to the end of the test, which is what keeps the port taken
  // for the second bind.
  auto first = onsite_bind(rt, "127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  const auto port = onsite_listener_port(**first);
  auto second = onsite_bind(rt, "127.0.0.1", port);
  ASSERT_FALSE(second.has_value());
  // A taken port has its own fixed form with the number, so a caller can recognise it. Other
  // failures, like the bad address below, give a sentence naming address and port.
  EXPECT_EQ(second.error(), "port_in_use:" + std::to_string(port));
  EXPECT_TRUE(onsite_bind(rt, "not an address", 1).error().starts_with("onsite bind not an address:1 failed: "));
}

}  // namespace
}  // namespace pellacrest::receiver
