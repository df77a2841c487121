// The Microsoft sign-in flow against loopback stand-ins of the authorize and token endpoints
// (tests/peers/oauth_endpoints.py), with a scripted browser (libcurl) on its own thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "connectors/microsoft_oauth/callback_listener.hpp"
#include "connectors/microsoft_oauth/ms_sign_in.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/clock.hpp"
#include "tests/support/loopback_connect.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::connectors {
namespace {

using testing::PeerProcess;
using testing::TempDir;
using testing::read_file;
using testing::run_coro;

// A failed exchange becomes an empty string, so a caller's comparison with a full HTTP answer
// fails cleanly instead of reading a missing value.
std::string raw_exchange(std::uint16_t port, const std::string& bytes, bool v6 = false) {
  return pellacrest::testing::loopback_exchange(port, bytes, v6).value_or("");
}

std::uint16_t redirect_port(const std::string& url) {
  const auto redirect = query_parameter(url, "redirect_uri").value_or("");
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
}

// The script runs on its own thread so that open_browser can return at once. The flow under test
// must get control back to answer the very requests the script makes.
class ScriptedBrowser : public SignInHost {
 public:
  explicit ScriptedBrowser(std::function<void(const std::string&)> script, bool opens = true)
      : script_(std::move(script)), opens_(opens) {}
  // Destroying a joinable std::thread ends the process, so this covers tests that never call
  // join() and those that leave early through an ASSERT. It also keeps script_ alive until the
  // thread is done with it.
  ~ScriptedBrowser() override {
    if (worker_.joinable()) worker_.join();
  }
  bool open_browser(const std::string& url) override {
    url_ = url;
    // With opens_ false no thread starts and the script never runs, but url_ is already recorded.
    if (!opens_) return false;
    // The url is captured by value because the caller's string need not live as long as the
    // thread. Capturing this is fine, since the destructor joins first.
    worker_ = std::thread([this, url] { script_(url); });
    return true;
  }
  void focus_main_window() override { focused_ = true; }
  // Call this before reading anything the script wrote: the end of the flow does not mean that the
  // script has finished. The joinable() check lets the destructor run afterwards without a second
  // join.
  void join() {
    if (worker_.joinable()) worker_.join();
  }

  std::string url_;
  // Atomic, so the test may read it whichever thread the flow calls focus_main_window from.
  std::atomic<bool> focused_{false};

 private:
  std::function<void(const std::string&)> script_;
  bool opens_;
  std::thread worker_;
};

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(testing::run_command({"/usr/bin/python3", "-c", "import http.server"}) == 0,
                 "/usr/bin/python3 (package python3)");
  }

  // The two arguments choose how the peer behaves at each endpoint, and it records what it
  // receives in requests.jsonl. A failed start is reported with EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  std::unique_ptr<PeerProcess> endpoints(const std::string& authorize, const std::string& token) {
    auto peer = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", testing::source_dir() + "/tests/peers/oauth_endpoints.py", "--record", dir_ / "requests.jsonl",
        "--authorize", authorize, "--token", token});
    EXPECT_TRUE(peer->ready());
    return peer;
  }

  // Both endpoints share the peer's port. The 30 second wait is longer than the 20 seconds that
  // curl_follow allows one request, so a single slow hop does not by itself use up the wait.
  MsSignInOptions options(const PeerProcess& peer) const {
    MsSignInOptions o;
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port()) + "/common/oauth2/v2.0";
    o.authorize_endpoint = base + "/authorize";
    o.token_endpoint = base + "/token";
    o.callback_wait = std::chrono::seconds(30);
    return o;
  }

  // A browser that follows the authorize address and its redirect (libcurl, one hop at a
  // time), keeping the final page.
  std::function<void(const std::string&)> curl_follow() {
    // The returned function holds this and writes into dir_, so it must not outlive the fixture.
    return [this](const std::string& url) {
      std::string next = url;
      // The authorize endpoint's redirect leads to the callback listener, whose page ends the
      // loop. The limit stops a redirect cycle; if the third answer still redirects, no page is
      // saved.
      for (int hop = 0; hop < 3; ++hop) {
        core::HttpRequest req;
        req.url = next;
        req.timeout_ms = 20000;
        auto answer = core::http_send(req);
        if (!answer) return;
        const auto location = answer->header("Location");
        // Integer division groups the status codes, so 302 / 100 is 3. A 3xx answer without a
        // Location has nowhere to lead and counts as the final page.
        if (answer->status / 100 != 3 || !location) {
          // The stream is a temporary, so the file is flushed and closed at the end of this
          // statement, before the thread can end.
          std::ofstream(dir_ / "page.html", std::ios::binary) << answer->body;
          return;
        }
        next = std::string(*location);
      }
    };
  }

  // Gives one JSON value for each line, in the order the peer wrote them. A line that is not valid
  // JSON makes parse throw, which fails the test.
  std::vector<nlohmann::ordered_json> requests() const {
    std::vector<nlohmann::ordered_json> out;
    std::istringstream in(read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
    return out;
  }

  // gtest builds a new fixture for each test, so records and pages do not carry over from one test
  // to the next. Within a test, the peers and the browser share this directory.
  TempDir dir_;
};

// Four bad requests reach the listener before the real callback. None of them may end the wait or
// use up the sign-in, or the last step would find nobody listening.
TEST_F(SignInTest, WrongRequestsAreAnsweredAndTheRightCallbackGetsTokens) {
  auto peer = endpoints("code", "ok");
  std::string answer_post, answer_icon, answer_no_state, answer_wrong_state;
  // The lambda writes to the answer strings by reference. The browser is declared after them, so
  // it is destroyed first and its thread is joined while they still exist.
  ScriptedBrowser browser([&](const std::string& url) {
    const std::uint16_t port = redirect_port(url);
    answer_post = raw_exchange(port, "POST /?code=x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
    // The last argument switches to IPv6. The bad requests alternate between the two address
    // families on the same port, so the listener has to serve both.
    answer_icon = raw_exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n", true);
    answer_no_state = raw_exchange(port, "GET /?code=abc HTTP/1.1\r\nHost: localhost\r\n\r\n");
    answer_wrong_state = raw_exchange(port, "GET /?code=abc&state=forged HTTP/1.1\r\n\r\n", true);
    curl_follow()(url);
  });
  // Read before the flow so that the expiry can be bracketed. With a lifetime of 7200 seconds it
  // must lie between this time and the time after the flow, each plus 7200000 ms.
  const std::int64_t before = core::now_unix_ms();
  // The spaces around the address are deliberate: the login_hint check below expects them to be
  // gone.
  auto tokens = run_coro(ms_sign_in_flow("client-1", " ann@example.org ", browser, options(*peer)));
  // The join orders the script's writes before the reads below; without it the answer strings and
  // page.html could still be changing.
  browser.join();
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_EQ(tokens->access_token, "AT-1");
  EXPECT_EQ(tokens->refresh_token, "RT-1");
  EXPECT_GE(tokens->expires_at_ms, static_cast<std::uint64_t>(before) + 7200000);
  EXPECT_LE(tokens->expires_at_ms, static_cast<std::uint64_t>(core::now_unix_ms()) + 7200000);
  EXPECT_TRUE(browser.focused_);

  EXPECT_EQ(answer_post,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Allow: GET\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer_icon,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // A missing state and a wrong one get the same page, so one expected text serves both checks.
  const std::string bad_state_page =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Content-Length: 213\r\nConnection: close\r\n\r\n"
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pellacrest Hub</title></head><body><p>This sign-in "
      "link is not the one Pellacrest Hub is waiting for. Start the sign-in again from the app.</p></body></html>";
  EXPECT_EQ(answer_no_state, bad_state_page);
  EXPECT_EQ(answer_wrong_state, bad_state_page);
  EXPECT_EQ(read_file(dir_ / "page.html"),
            "<!doctype html><meta charset=\"utf-8\"><p>You can close this tab and return to Pellacrest.</p>");

  // The authorize request carried state and an S256 challenge; the exchange sent the matching verifier.
  const auto reqs = requests();
  // The raw requests went to the listener and not to the peer, which leaves the authorize request
  // and then the token exchange. ASSERT guards the indexing that follows.
  ASSERT_EQ(reqs.size(), 2u);
  const auto& q = reqs[0]["query"];
  EXPECT_EQ(q["client_id"], "client-1");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["login_hint"], "ann@example.org");
  EXPECT_EQ(q["state"].get<std::string>().size(), 22u);
  EXPECT_EQ(q["redirect_uri"], "http://localhost:" + std::to_string(redirect_port(browser.url_)));
  const auto& form = reqs[1]["form"];
  // The form is a list of name and value pairs, so the loop checks the order of the fields as well
  // as their presence.
  ASSERT_EQ(form.size(), 6u);
  const std::vector<std::string> names = {"client_id", "grant_type", "code", "code_verifier", "redirect_uri", "scope"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(form[i][0], names[i]);
  EXPECT_EQ(form[1][1], "authorization_code");
  EXPECT_EQ(form[2][1], "CODE-123");
  EXPECT_EQ(pkce_challenge(form[3][1].get<std::string>()), q["code_challenge"]);
  // OAuth requires the exchange to repeat the redirect address that the authorize request used.
  EXPECT_EQ(form[4][1], q["redirect_uri"]);
  EXPECT_EQ(form[5][1], std::string(kMicrosoftScope));
  EXPECT_EQ(reqs[1]["content_type"], "application/x-www-form-urlencoded");
}

TEST_F(SignInTest, OutcomeCodes) {
  struct Case {
    const char* authorize;
    const char* token;
    const char* outcome;
  };
  // The first three rows fail at the authorize step with a token endpoint that would succeed; the
  // last three get a code and fail at the exchange. Only a denial has its own outcome, and the
  // rest are "refused".
  const Case cases[] = {
      {"denied", "ok", "denied"},           {"other-error", "ok", "refused"},
      {"no-code", "ok", "refused"},         {"code", "no-refresh", "refused"},
      {"code", "invalid-grant", "refused"}, {"code", "server-error", "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.authorize) + " / " + c.token);
    auto peer = endpoints(c.authorize, c.token);
    ScriptedBrowser browser(curl_follow());
    auto result = run_coro(ms_sign_in_flow("client-1", "", browser, options(*peer)));
    // The flow can return while the browser is still saving the page, so the join must come before
    // page.html is read.
    browser.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.outcome);
    // The accepted callback got its page even when the outcome is a refusal.
    EXPECT_NE(read_file(dir_ / "page.html").find("You can close this tab"), std::string::npos);
  }
}

TEST_F(SignInTest, NoCallbackInTimeAndNoBrowser) {
  auto peer = endpoints("code", "ok");
  MsSignInOptions o = options(*peer);
  // Cuts the wait from 30 seconds to 300 ms, so the timeout case ends quickly.
  o.callback_wait = std::chrono::milliseconds(300);
  {
    // This browser opens but never calls back. The window is still expected to be focused after
    // the timeout.
    ScriptedBrowser idle([](const std::string&) {});
    auto result = run_coro(ms_sign_in_flow("client-1", "", idle, o));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "timeout");
    EXPECT_TRUE(idle.focused_);
  }
  {
    // A browser that cannot open gives "refused" and not "timeout", which tells the two failures
    // apart.
    ScriptedBrowser broken([](const std::string&) {}, false);
    auto result = run_coro(ms_sign_in_flow("client-1", "", broken, o));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "refused");
  }
}

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs oauth_accept_callback on one connection made by `client` (on its own thread).
std::optional<std::string> head_from(std::function<void(std::uint16_t)> client) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. This constructor also binds and listens, so the
  // client thread can connect before the coroutine has started to accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::thread t([&] { client(port); });
  std::optional<std::string> head;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The wait takes a set of acceptors, so the single one is moved into an array. The port
        // had to be read before this move.
        std::array<tcp::acceptor, 1> set{std::move(acceptor)};
        auto accepted = co_await oauth_wait_callback(set);
        if (accepted) head = co_await oauth_accept_callback(accepted->socket);
      },
      asio::detached);
  // Must come before the join: the client reads until its peer closes, and the accepted socket
  // closes only when the coroutine ends.
  io.run();
  t.join();
  return head;
}

void send_and_close(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With empty bytes nothing is sent, so the listener sees the end of the stream before any data.
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a fatal SIGPIPE.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && !bytes.empty())
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char c;
  // Only the sending side was shut down, so the peer can still answer. Draining until it closes
  // keeps the socket open meanwhile; a failed connect makes recv fail and ends the loop at once.
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
}

TEST(CallbackListener, HeadReading) {
  // Ends at the blank line, whatever follows in the same read.
  auto head = head_from([](std::uint16_t p) { send_and_close(p, "GET /?a=1 HTTP/1.1\r\nHost: x\r\n\r\nBODY"); });
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("GET /?a=1 HTTP/1.1\r\n"));
  // A connection that closes before its first byte gives nothing.
  EXPECT_EQ(head_from([](std::uint16_t p) { send_and_close(p, ""); }), std::nullopt);
  // 9000 bytes without a blank line: cut once 8192 are in.
  head = head_from([](std::uint16_t p) { send_and_close(p, "GET /" + std::string(9000, 'a')); });
  ASSERT_TRUE(head);
  EXPECT_GE(head->size(), 8192u);
  EXPECT_LT(head->size(), 8192u + 1024u);
  // Invalid UTF-8 comes back replaced.
  head = head_from([](std::uint16_t p) { send_and_close(p, "GET /\xff HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(head);
  // These three bytes are U+FFFD, the replacement character, in UTF-8. The byte 0xff can never
  // occur in valid UTF-8.
  EXPECT_NE(head->find("\xEF\xBF\xBD"), std::string::npos);
  // A head cut short by the peer's end is still answered.
  head = head_from([](std::uint16_t p) { send_and_close(p, "GET / HTTP/1.1\r\n"); });
  EXPECT_EQ(head, "GET / HTTP/1.1\r\n");
}

TEST(CallbackListener, NoListenerAtAll) {
  asio::io_context io;
  std::optional<std::string> error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // With no acceptors no connection could ever complete the wait, so it has to report an
        // error by itself.
        auto r = co_await oauth_wait_callback(std::span<tcp::acceptor>());
        if (!r) error = r.error().text;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(error, "no callback listener");
}

TEST(TokenExchangeResult, NeedsBothTokensFromA2xxAnswer) {
  auto response = [](int status, std::string body) {
    core::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return std::expected<core::HttpResponse, core::HttpError>(std::move(r));
  };
  // The second argument is the current time in ms: 1000 + 60 * 1000 gives the expiry of 61000.
  auto ok = ms_code_exchange_result(response(200, R"({"access_token":"a","refresh_token":"r","expires_in":60})"), 1000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (MicrosoftTokens{"a", "r", 61000}));
  EXPECT_FALSE(ms_code_exchange_result(response(200, R"({"access_token":"a"})"), 0));
  // Both tokens are present here, so it is the 302 status alone that makes the result fail.
  EXPECT_FALSE(ms_code_exchange_result(response(302, R"({"access_token":"a","refresh_token":"r"})"), 0));
  EXPECT_FALSE(ms_code_exchange_result(response(503, ""), 0));
  EXPECT_FALSE(ms_code_exchange_result(
      std::unexpected(core::HttpError{core::HttpErrorKind::timeout, "Operation timed out"}), 0));
}

}  // namespace
}  // namespace pellacrest::connectors
