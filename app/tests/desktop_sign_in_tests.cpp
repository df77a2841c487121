// desktop_oauth_roundtrip: the address checks and the refusals that come before any port is
// bound, then (in a private network namespace, since port 14210 is fixed) the listener against
// raw requests, its end states and an accept that fails for lack of descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/commands/desktop_sign_in.hpp"
#include "app/tests/dispatch_test_support.hpp"
#include "app/tests/sign_in_test_support.hpp"
#include "platform/desktop/external_link.hpp"
#include "connectors/microsoft_oauth/callback_listener.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "tests/support/loopback_connect.hpp"
#include "tests/support/wait_until.hpp"
#include "platform/tests/single_instance_test_support.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"

namespace pellacrest::app {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<std::optional<std::string>, std::string>;

// On a runtime with several threads, as the program runs its commands.
template <class T>
T run_io(boost::asio::awaitable<T> task) {
  // Each call gets a runtime of its own and blocks the calling thread until the task is done.
  // Whatever has to happen during the wait, such as the browser's requests, must therefore run on
  // another thread.
  core::Runtime runtime(core::Runtime::Options{4, 2});
  return runtime.block_on(std::move(task));
}

// Records what it was asked to open and runs `script` (the browser's part) on its own thread.
class FakeHost final : public DesktopSignInHost {
 public:
  // With neither argument the opening succeeds and no callback follows, which is how the tests
  // reach the end of the wait.
  explicit FakeHost(std::function<void(const std::string&)> script = {}, std::optional<std::string> failure = {})
      : script_(std::move(script)), failure_(std::move(failure)) {}
  // Destroying a joinable std::thread ends the process, so the script is joined even when an
  // ASSERT leaves the test early. Scripts capture locals by reference, so those must be declared
  // before the host to outlive it.
  ~FakeHost() override { join(); }
  std::optional<std::string> open_in_browser(const std::string& url) override {
    opened.push_back(url);
    // A failure wins over the script: no thread is started when the opening is refused.
    if (failure_) return failure_;
    // The script talks to the listener of the very flow that is calling here, so running it inline
    // would hold that flow up. The URL is copied because the thread can outlive the reference. One
    // opening per host is the limit until join(), since assigning to a joinable thread ends the
    // process.
    if (script_) worker_ = std::thread([this, url] { script_(url); });
    return std::nullopt;
  }
  void focus_main_window() override { ++focused; }
  void join() {
    if (worker_.joinable()) worker_.join();
  }

  // A plain vector without a lock: tests read it after the roundtrip has returned.
  std::vector<std::string> opened;
  std::atomic<int> focused{0};

 private:
  std::function<void(const std::string&)> script_;
  std::optional<std::string> failure_;
  std::thread worker_;
};

// The address carries no state parameter. The state a callback is compared with comes from the
// request's separate field.
constexpr std::string_view kSignIn = "https://login.pellacrest.app/authorize?x=1";

// The options keep their default sign_in_url, so the host of kSignIn is the accepted one. The wait
// is an upper bound; a good callback or an error ends the call sooner.
Result roundtrip(FakeHost& host, std::string url, std::optional<std::string> redirect, std::optional<std::string> state,
                 std::chrono::milliseconds wait = 30s) {
  OAuthRoundtripOptions options;
  options.wait = wait;
  return run_io(oauth_roundtrip(OAuthRoundtripRequest{std::move(url), std::move(redirect), std::move(state)}, host,
                                std::move(options)));
}

TEST(DesktopSignIn, HostNamesAndQueryValues) {
  // A label has 1 to 63 characters. The longest good name below is three labels of 63, one of 61
  // and three dots: 189 + 61 + 3 = 253. A last label of 62 makes it 254.
  struct Dns {
    std::string name;
    bool valid;
  } names[] = {
      {"login.pellacrest.app", true}, {"a-1.b", true}, {"", false}, {"a..b", false}, {".a", false}, {"a.", false},
      {"Login.app", false}, {"a_b", false}, {std::string(63, 'a') + ".b", true}, {std::string(64, 'a') + ".b", false},
      // 253 characters in all pass, 254 fail.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), false},
  };
  for (const auto& n : names) EXPECT_EQ(dns_name_valid(n.name), n.valid) << n.name.size() << " " << n.name;

  // The result is the host alone, lower-cased and without port, path or fragment, so it can be
  // compared directly with the configured host.
  EXPECT_EQ(oauth_url_check("https://Login.Pellacrest.APP:443/a?b#c"), "login.pellacrest.app");
  EXPECT_EQ(oauth_url_check("https://login.pellacrest.app"), "login.pellacrest.app");
  EXPECT_EQ(oauth_url_check("https://h?x@y"), "h") << "an @ after the authority is no user part";
  // In turn: a scheme in capitals, the wrong scheme, a user part, a port with a letter, an empty
  // port, an empty host and a trailing dot. The scheme is compared exactly, although the host is
  // folded to lower case.
  for (std::string_view bad : {"HTTPS://login.pellacrest.app/", "http://login.pellacrest.app/", "https://u@login.pellacrest.app/",
                               "https://login.pellacrest.app:44a/", "https://login.pellacrest.app:/", "https:///x",
                               "https://login.pellacrest.app./"}) {
    EXPECT_EQ(oauth_url_check(bad), std::nullopt) << bad;
  }

  // An escape is decoded when two hex digits follow the percent sign, as in %20 and %4A. "%2x",
  // "%zz" and the lone percent sign at the end stay as they are instead of failing the whole
  // value.
  EXPECT_EQ(query_value_decode("a+b%20c%2x%zz%4A%4a%"), "a b c%2x%zzJJ%");
  // Two replacement characters, one for each bad byte: FF does not occur in UTF-8, and C3 opens a
  // two-byte sequence that has no second byte here.
  EXPECT_EQ(query_value_decode("%FF%C3"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "invalid UTF-8 becomes U+FFFD";
  EXPECT_EQ(url_query_param("/p?state=%FFx", "state"), "\xEF\xBF\xBDx");
  // The first of several equal names wins and the fragment is not searched. The callback check
  // relies on this: a good state behind a wrong one does not count.
  EXPECT_EQ(url_query_param("/p?a=1&state=one&state=two#state=three", "state"), "one");
  EXPECT_EQ(url_query_param("/p?x#state=one", "state"), std::nullopt);
  EXPECT_EQ(url_query_param("/p?st%61te=q&state", "state"), "q") << "names are decoded too";
  // A name without "=" is present with an empty value, which is distinct from the nullopt of an
  // absent name.
  EXPECT_EQ(url_query_param("/p?state", "state"), "");
  EXPECT_EQ(url_query_param("/p", "state"), std::nullopt);
}

// Every call here ends before the bind, so none needs the fixed port or opens a browser.
TEST(DesktopSignIn, RefusalsBeforeTheListener) {
  // The "&" takes one byte and the filler the rest, so the URL is exactly 8192 bytes long. That
  // length gets past the size check and fails later on the missing state; one more "p" is refused
  // as too long.
  const std::string at_limit = std::string(kSignIn) + "&" + std::string(8192 - kSignIn.size() - 1, 'p');
  ASSERT_EQ(at_limit.size(), 8192u);
  struct Case {
    std::string url;
    std::optional<std::string> state;
    std::string text;
  } cases[] = {
      {at_limit + "p", "s", "oauth url is too long"},
      {at_limit, std::nullopt, "oauth expectedState is required"},
      {"HTTPS://login.pellacrest.app/a", "s", "oauth url must be a plain https:// URL"},
      {"https://user@login.pellacrest.app/a", "s", "oauth url must be a plain https:// URL"},
      {"https://login.pellacrest.app:44x/a", "s", "oauth url must be a plain https:// URL"},
      {"https://evil.example/authorize", "s", "oauth url host evil.example is not the sign-in host"},
      {"https://login.pellacrest.app.evil.example/a", "s",
       "oauth url host login.pellacrest.app.evil.example is not the sign-in host"},
      // The URL checks pass (host compared lower-cased, port ignored): the state decides.
      {"https://LOGIN.pellacrest.app:443/a", std::nullopt, "oauth expectedState is required"},
      {"https://login.pellacrest.app:8443/a", "", "oauth expectedState is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 60));
    FakeHost host;
    auto result = roundtrip(host, c.url, std::nullopt, c.state);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    // A refused URL must not reach the browser.
    EXPECT_TRUE(host.opened.empty());
  }

  // A build whose sign-in address does not pass the check has no sign-in host.
  for (std::string configured : {"", "http://login.pellacrest.app", "https://bad_host.example"}) {
    FakeHost host;
    OAuthRoundtripOptions options;
    options.sign_in_url = configured;
    auto result = run_io(oauth_roundtrip(OAuthRoundtripRequest{std::string(kSignIn), std::nullopt, "s"}, host, options));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "this build has no sign-in host configured") << configured;
  }
  // The roundtrip helper above depends on this default, because it sets no sign-in address.
  EXPECT_EQ(OAuthRoundtripOptions{}.sign_in_url, "https://login.pellacrest.app");
}

// Through the dispatcher: signInHost changes nothing, null counts as absent, and the answer
// is a rejection with the text.
TEST(DesktopSignIn, CommandReadsItsArguments) {
  testing::DispatchRig rig;
  rig.app->manage("hub", std::make_shared<int>(1));
  ASSERT_TRUE(rig.registry.hub_direct("desktop_oauth_roundtrip", desktop_oauth_roundtrip_command()));
  auto out = rig.call("hub", "desktop_oauth_roundtrip",
                      Json{{"url", "https://evil.example/a"}, {"signInHost", "evil.example"}, {"expectedState", "s"}});
  EXPECT_FALSE(out.resolved);
  EXPECT_EQ(out.value, "oauth url host evil.example is not the sign-in host");
  // This URL passes the address checks, so the refusal can come from the null state alone.
  out = rig.call("hub", "desktop_oauth_roundtrip",
                 Json{{"url", std::string(kSignIn)}, {"expectedState", nullptr}, {"redirectUri", nullptr}});
  EXPECT_FALSE(out.resolved);
  EXPECT_EQ(out.value, "oauth expectedState is required");
}

// The rows show the order of the checks. The method comes first and is case-sensitive (405), then
// the exact path (404), then the state (400). A request line without a target counts as a wrong
// path.
TEST(DesktopSignIn, CallbackPages) {
  const std::string mismatch(connectors::kSignInWrongStatePage);
  // The lengths pin the wording of both pages, so an edit to either text has to change its number
  // here as well.
  EXPECT_EQ(mismatch.size(), 213u);
  EXPECT_EQ(kSignInSuccessPage.size(), 478u);
  struct Case {
    std::string head;
    std::string_view status;
    bool good;
  } cases[] = {
      {"GET /app/auth/callback?code=C&state=a%20b HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", true},
      {"GET /app/auth/callback?state=a+b HTTP/1.1\r\n\r\n", "200 OK", true},
      {"GET\t/app/auth/callback?state=a+b\r\n", "200 OK", true},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", "404 Not Found", false},
      {"GET /app/auth/callbackx?state=a+b HTTP/1.1\r\n\r\n", "404 Not Found", false},
      {"GET /app/auth/callback/?state=a+b HTTP/1.1\r\n\r\n", "404 Not Found", false},
      {"GET\r\n\r\n", "404 Not Found", false},
      {"POST /app/auth/callback?state=a+b HTTP/1.1\r\n\r\n", "405 Method Not Allowed", false},
      {"HEAD /app/auth/callback?state=a+b HTTP/1.1\r\n\r\n", "405 Method Not Allowed", false},
      {"get /app/auth/callback?state=a+b HTTP/1.1\r\n\r\n", "405 Method Not Allowed", false},
      {"GET /app/auth/callback HTTP/1.1\r\n\r\n", "400 Bad Request", false},
      {"GET /app/auth/callback?state=a%20c HTTP/1.1\r\n\r\n", "400 Bad Request", false},
      {"GET /app/auth/callback?state=x&state=a+b HTTP/1.1\r\n\r\n", "400 Bad Request", false},
      {"GET /app/auth/callback?state=a%20b%00 HTTP/1.1\r\n\r\n", "400 Bad Request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // The expected state is given decoded, so "a%20b" and "a+b" both match it. The whole value is
    // compared: "a%20b%00" has an extra zero byte and is refused.
    CallbackPage page = oauth_callback_page(c.head, "a b");
    EXPECT_EQ(page.status, c.status);
    EXPECT_EQ(page.accepted_target.has_value(), c.good);
    // HTTP requires a 405 answer to name the permitted methods in an Allow header.
    EXPECT_EQ(page.extra_headers, c.status.starts_with("405") ? "Allow: GET\r\n" : "");
    if (c.status.starts_with("400")) EXPECT_EQ(page.body, mismatch);
    else if (c.good) EXPECT_EQ(page.body, kSignInSuccessPage);
    else EXPECT_EQ(page.body, "");
  }
  EXPECT_EQ(oauth_callback_page("GET /app/auth/callback?code=C-1&state=a%20b HTTP/1.1\r\n\r\n", "a b").accepted_target,
            "/app/auth/callback?code=C-1&state=a%20b")
      << "the target as received, not decoded";
}

// --- Port 14210: the cases below run in a private network namespace ---------------------

bool private_network_works() {
  // Finding the tools is not enough, since a container can deny new namespaces even to root.
  // /bin/true is therefore really run in one.
  return ::geteuid() == 0 && pellacrest::testing::on_path("unshare") && pellacrest::testing::on_path("ip") &&
         platform::testing::run_child("/usr/bin/unshare", {"--net", "--", "/bin/true"}, {}).code == 0;
}

// Each case in a process of its own: the descriptor limit and GIO's view of the default
// applications are process-wide.
TEST(DesktopSignInPort, ListenerInAPrivateNetwork) {
  REQUIRE_PEER(private_network_works(), "a private network namespace (unshare --net from util-linux and ip from "
                                        "iproute2, run as root)");
  // The names stand without the DISABLED_ prefix that their definitions carry. The prefix keeps an
  // ordinary run from starting them on the machine's own port, so a new port case needs both the
  // prefix and an entry in this list.
  auto runs = testing::run_inner_tests("DesktopSignInPort",
                                       {"RawRequestsWhileItWaits", "EndStates", "AcceptOutOfDescriptors",
                                        "MicrosoftFlowAcceptOutOfDescriptors", "ChromiumRoad", "NoHttpsHandler"},
                                       true);
  EXPECT_EQ(runs.failures, "");
  if (!runs.skipped.empty()) GTEST_SKIP() << runs.skipped;
}

// Sends the bytes on a new connection and reads the answer to the end.
std::string exchange(const std::string& bytes, bool v6 = false) {
  return pellacrest::testing::loopback_exchange(kOAuthCallbackPort, bytes, v6).value_or("(no connection)");
}

// Tries a bind without listening. reuse_address lets it succeed while finished connections linger
// in TIME_WAIT, whereas on Linux a socket still listening on the port makes it fail. It looks at
// the IPv4 loopback address.
bool port_free() {
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor a(io);
  a.open(boost::asio::ip::tcp::v4(), ec);
  a.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  a.bind({boost::asio::ip::address_v4::loopback(), kOAuthCallbackPort}, ec);
  return !ec;
}

// The full answer as it goes over the wire, so the comparisons cover the status line and headers
// as well as the body.
std::string page(std::string_view status, std::string_view extra, std::string_view body) {
  return connectors::http_status_answer(status, extra, body);
}

TEST(DesktopSignInPort, DISABLED_RawRequestsWhileItWaits) {
  std::vector<std::string> answers;
  std::chrono::milliseconds silent_cost{};
  // The script sends its requests one after the other while the main thread waits in roundtrip.
  // Seven are refused and must leave the wait running; the eighth carries the right state and ends
  // it. The HEAD request goes over IPv6, which shows that both address families are served.
  FakeHost host([&](const std::string&) {
    answers.push_back(exchange("GET /favicon.ico HTTP/1.1\r\nHost: localhost:14210\r\n\r\n"));
    answers.push_back(exchange("POST /app/auth/callback?state=a+b HTTP/1.1\r\n\r\n"));
    answers.push_back(exchange("HEAD / HTTP/1.1\r\n\r\n", true));
    answers.push_back(exchange("GET /app/auth/callbackx?state=a+b HTTP/1.1\r\n\r\n"));
    answers.push_back(exchange("GET /app/auth/callback?state=wrong HTTP/1.1\r\n\r\n"));
    answers.push_back(exchange("GET /app/auth/callback?code=C HTTP/1.1\r\n\r\n"));
    answers.push_back(exchange("GET /app/auth/callback?state=x&state=a%20b HTTP/1.1\r\n\r\n"));
    // A connection that sends nothing holds the loop for at most 5 s.
    const int silent = pellacrest::testing::loopback_connect(kOAuthCallbackPort);
    // The clock starts once the silent connection is in place, so the time measured is what the
    // good request spends queued behind it.
    const auto t0 = std::chrono::steady_clock::now();
    answers.push_back(exchange("GET /app/auth/callback?code=C-1&state=a%20b HTTP/1.1\r\n\r\n"));
    silent_cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The silent socket stays open until the answer has arrived. Closing it earlier would end the
    // server's read and hide the time limit.
    if (silent >= 0) ::close(silent);
  });
  auto result = roundtrip(host, std::string(kSignIn), "http://127.0.0.1:14210/app/auth/callback", "a b");
  // The script's thread writes `answers` and `silent_cost`, so it must be finished before they are
  // read.
  host.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "http://127.0.0.1:14210/app/auth/callback?code=C-1&state=a%20b");
  ASSERT_EQ(host.opened.size(), 1u);
  EXPECT_EQ(host.opened[0], kSignIn) << "opened unchanged";
  EXPECT_EQ(host.focused.load(), 1);
  const std::string mismatch = page("400 Bad Request", "", connectors::kSignInWrongStatePage);
  const std::vector<std::string> expected = {
      page("404 Not Found", "", ""), page("405 Method Not Allowed", "Allow: GET\r\n", ""),
      page("405 Method Not Allowed", "Allow: GET\r\n", ""), page("404 Not Found", "", ""), mismatch, mismatch, mismatch,
      page("200 OK", "", kSignInSuccessPage)};
  EXPECT_EQ(answers, expected);
  // The lower bound shows that the silent connection was really waited for, with half a second of
  // slack below 5 s. The upper bound stays under the 10 s that two such waits would take.
  EXPECT_GE(silent_cost, 4500ms);
  EXPECT_LT(silent_cost, 9000ms);
  EXPECT_TRUE(port_free()) << "the listeners are closed";

  // "+" for the space, over IPv6, and no redirect address: the default base.
  FakeHost plus([](const std::string&) { (void)exchange("GET /app/auth/callback?state=a+b HTTP/1.1\r\n\r\n", true); });
  result = roundtrip(plus, std::string(kSignIn), "http://127.0.0.1:14210/elsewhere", "a b");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "http://localhost:14210/app/auth/callback?state=a+b");
}

TEST(DesktopSignInPort, DISABLED_EndStates) {
  {
    SCOPED_TRACE("no callback in time");
    FakeHost host;
    // Running out of time is a success without a value, not an error, so the outer result holds
    // and the optional inside is empty.
    auto result = roundtrip(host, std::string(kSignIn), std::nullopt, "s", 1500ms);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(host.focused.load(), 0);
    EXPECT_TRUE(port_free());
  }
  {
    SCOPED_TRACE("a second call while the first waits");
    Result second;
    FakeHost inner;
    FakeHost outer([&](const std::string&) {
      // The nested call has a runtime of its own on the script's thread and meets the port held by
      // the outer one. It must come before the callback request, which ends the outer wait and
      // frees the port.
      second = roundtrip(inner, std::string(kSignIn), std::nullopt, "t");
      (void)exchange("GET /app/auth/callback?state=s HTTP/1.1\r\n\r\n");
    });
    auto first = roundtrip(outer, std::string(kSignIn), std::nullopt, "s");
    outer.join();
    // Two layers are tested: the first for an error, the second for a wait that ended without a
    // callback.
    ASSERT_TRUE(first && *first) << (first ? "null" : first.error());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "failed to bind local OAuth callback port 14210: " +
                                  std::system_category().message(EADDRINUSE));
    // The port is bound before the browser is opened, so a call that cannot listen sends the user
    // nowhere.
    EXPECT_TRUE(inner.opened.empty());
  }
  {
    SCOPED_TRACE("the browser cannot be opened");
    FakeHost host({}, "no handler for https");
    auto result = roundtrip(host, std::string(kSignIn), std::nullopt, "s");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "failed to open system browser: no handler for https");
    // The listeners were already up when the opening failed, so the error path has to close them
    // too.
    EXPECT_TRUE(port_free());
  }
}

// The lowest free descriptor number: with the limit set to it, every new descriptor fails.
rlim_t lowest_free_fd() {
  // dup returns the lowest free number. The limit is one above the highest number allowed: with 0
  // to 11 open, dup gives 12, and a limit of 12 leaves no number free. This holds as long as no
  // other thread opens or closes a descriptor in between.
  const int fd = ::dup(STDERR_FILENO);
  ::close(fd);
  return static_cast<rlim_t>(fd);
}

// Connects to the port and sends the request. With `starve`, the descriptor limit drops to the
// lowest free number first (the client's socket is made before; connect needs none), so the
// server's accept fails with EMFILE until the limit comes back 200 ms later. Answers the reply.
std::string starved_client(std::uint16_t port, const std::string& request, bool starve) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (starve) {
    rlimit low = saved;
    // The soft limit alone is lowered. The hard limit stays, so the saved value can be set again
    // afterwards.
    low.rlim_cur = lowest_free_fd();
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen queue, so connect and send succeed
  // although the server cannot accept yet.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (connected) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (starve) {
    // During this pause the request sits in the queue while the server's accept keeps failing.
    std::this_thread::sleep_for(200ms);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  return pellacrest::testing::read_to_close(fd);
}

// A client is queued while accept fails with EMFILE; once the limit is back the wait goes on to
// serve it. A plain round comes first: the sanitizer's type checks need descriptors of their
// own the first time they meet a type, so the starved round must find them all met already.
TEST(DesktopSignInPort, DISABLED_AcceptOutOfDescriptors) {
  for (bool starve : {false, true}) {
    SCOPED_TRACE(starve ? "starved" : "plain");
    std::string answer;
    FakeHost host([&](const std::string&) {
      answer = starved_client(kOAuthCallbackPort, "GET /app/auth/callback?state=s HTTP/1.1\r\n\r\n", starve);
    });
    // The 20 s are far above the 200 ms of starvation, so a flow that recovers has ample time and
    // one that gives up is told apart by its result.
    auto result = roundtrip(host, std::string(kSignIn), std::nullopt, "s", 20s);
    host.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "http://localhost:14210/app/auth/callback?state=s");
    EXPECT_EQ(answer, page("200 OK", "", kSignInSuccessPage));
  }
}

// The same fault in the Microsoft flow's wait (its port is its own; the limit is the reason
// for a process of its own).
TEST(DesktopSignInPort, DISABLED_MicrosoftFlowAcceptOutOfDescriptors) {
  for (bool starve : {false, true}) {
    SCOPED_TRACE(starve ? "starved" : "plain");
    std::string answer;
    FakeHost host([&](const std::string& url) {
      // The flow picks its own port and state, so both are read from the URL it asks to open. For
      // a redirect ending in ":41234" the text after the last colon gives the port 41234.
      const auto redirect = connectors::query_parameter(url, "redirect_uri").value_or("");
      const auto state = connectors::query_parameter(url, "state").value_or("");
      const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
      answer = starved_client(port, "GET /?code=C-1&state=" + state + " HTTP/1.1\r\n\r\n", starve);
    });
    connectors::MsSignInOptions options;
    options.callback_wait = 20s;
    std::string form;
    // Stands in for the token service and keeps the form it was sent, which lets the test check
    // that the callback's code reached the exchange. Capturing `form` by reference works because
    // run_io does not return before the flow is done.
    options.http_post = [&form](core::HttpRequest request)
        -> boost::asio::awaitable<std::expected<core::HttpResponse, core::HttpError>> {
      form = request.body;
      core::HttpResponse response;
      response.status = 200;
      response.body = R"({"access_token":"AT-1","refresh_token":"RT-1","expires_in":3600})";
      co_return response;
    };
    auto tokens = run_io(connectors::ms_sign_in_flow("client-1", "", host, options));
    host.join();
    ASSERT_TRUE(tokens) << tokens.error();
    // The token comes from the canned response, so the flow went on past the callback to the
    // exchange.
    EXPECT_EQ(tokens->access_token, "AT-1");
    EXPECT_NE(form.find("code=C-1"), std::string::npos) << form;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  }
}

// ---- the system browser: GIO's default handler for https is tests/peers/browser.sh ----

// The real opener, and the focus request counted.
class OpenerHost final : public DesktopSignInHost {
 public:
  std::optional<std::string> open_in_browser(const std::string& url) override {
    return platform::desktop::launch_default_for_uri(url);
  }
  void focus_main_window() override { ++focused; }
  std::atomic<int> focused{0};
};

bool chromium_installed() { return pellacrest::testing::on_path("chromium") && pellacrest::testing::on_path("gio"); }

// The whole way with a real browser: GIO opens the URL, Chromium loads the local sign-in service
// over TLS and is sent back to the listener. It runs once with the right state and once with a
// wrong one, using the same certificate and host.
TEST(DesktopSignInPort, DISABLED_ChromiumRoad) {
  REQUIRE_PEER(chromium_installed(), "chromium and gio (packages chromium, libglib2.0-bin)");
  REQUIRE_PEER(connectors::testing::file_exists("/usr/bin/python3"), "/usr/bin/python3 for tests/peers/sign_in_service.py");
  testing::BrowserDesktop desktop(testing::kTestBrowser);
  connectors::testing::TempDir certs;
  ASSERT_TRUE(connectors::testing::make_ca_and_leaf(certs, "ca", "signin", "DNS:login.pellacrest.app"));
  // Computes the base64 SHA-256 of the certificate's public key, which goes to the browser through
  // the environment further down. The directory arrives as $0, the first argument after the script
  // text, so it need not be pasted into the shell code.
  ASSERT_EQ(connectors::testing::run_command(
                {"/bin/sh", "-c",
                 "openssl x509 -in \"$0/signin.crt\" -pubkey -noout | openssl pkey -pubin -outform der | "
                 "openssl dgst -sha256 -binary | base64 > \"$0/spki\"",
                 certs.path()}),
            0);
  // base64 ends its output with a line break, which must not become part of the environment value.
  std::string spki = connectors::testing::read_file(certs / "spki");
  while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
  connectors::testing::PeerProcess service({"/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/sign_in_service.py",
                                            "--record", certs / "requests.jsonl", "--cert", certs / "signin.crt", "--key",
                                            certs / "signin.key"});
  // The service has to be up before its port is put into the environment below, and the
  // environment must be set before the browser is started.
  ASSERT_TRUE(service.ready());
  const std::string dom = desktop.dom;
  ::setenv("PELLACREST_TEST_SIGN_IN_PORT", std::to_string(service.port()).c_str(), 1);
  ::setenv("PELLACREST_TEST_SPKI", spki.c_str(), 1);

  OpenerHost host;
  // The redirect address is percent-encoded because it is itself a query value. The state "a%20b"
  // decodes to the "a b" given as the expected state.
  const std::string url =
      "https://login.pellacrest.app/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A14210%2Fapp%2Fauth%2Fcallback"
      "&state=a%20b";
  OAuthRoundtripOptions options;
  // Generous, because a real browser has to start and load two pages within it.
  options.wait = 120s;
  auto result = run_io(oauth_roundtrip(
      OAuthRoundtripRequest{url, "http://127.0.0.1:14210/app/auth/callback", "a b"}, host, options));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "http://127.0.0.1:14210/app/auth/callback?code=C-1&state=a%20b");
  EXPECT_EQ(host.focused.load(), 1);
  EXPECT_TRUE(port_free());
  // The page's DOM is written by the browser in its own time, possibly after the roundtrip has
  // returned, so the file is polled for. The log is printed if it does not appear.
  ASSERT_TRUE(pellacrest::testing::wait_until([&] { return std::filesystem::exists(dom); }, 60s))
      << connectors::testing::read_file(dom + ".log");
  const std::string page_dom = connectors::testing::read_file(dom);
  EXPECT_NE(page_dom.find("Signed in to Pellacrest Hub"), std::string::npos) << page_dom;
  const std::string requests = connectors::testing::read_file(certs / "requests.jsonl");
  EXPECT_NE(requests.find("\"path\": \"/authorize\""), std::string::npos) << requests;

  // A service that sends the browser back with another state: Chromium shows the mismatch page
  // and the wait runs out.
  connectors::testing::PeerProcess wrong({"/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/sign_in_service.py",
                                          "--record", certs / "wrong.jsonl", "--cert", certs / "signin.crt", "--key",
                                          certs / "signin.key", "--state", "wrong"});
  ASSERT_TRUE(wrong.ready());
  ::setenv("PELLACREST_TEST_SIGN_IN_PORT", std::to_string(wrong.port()).c_str(), 1);
  // The file of the first round would satisfy the wait below at once, so it is removed before the
  // browser runs again.
  std::filesystem::remove(dom);
  // This wait is meant to run out in full, hence the shorter time. It still has to cover the
  // browser's start, since the mismatch page can be served while the listener is up and not
  // afterwards.
  options.wait = 15s;
  result = run_io(oauth_roundtrip(OAuthRoundtripRequest{url, std::nullopt, "a b"}, host, options));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::nullopt);
  // The host is shared by both rounds, so the count of 1 is the first round's focus request.
  EXPECT_EQ(host.focused.load(), 1) << "no focus without a good callback";
  ASSERT_TRUE(pellacrest::testing::wait_until([&] { return std::filesystem::exists(dom); }, 60s));
  EXPECT_NE(connectors::testing::read_file(dom).find("This sign-in link is not the one Pellacrest Hub is waiting for"),
            std::string::npos)
      << connectors::testing::read_file(dom);
  EXPECT_TRUE(port_free());
}

TEST(DesktopSignInPort, DISABLED_NoHttpsHandler) {
  REQUIRE_PEER(pellacrest::testing::on_path("gio"), "gio (package libglib2.0-bin)");
  // Sets the desktop up without a default browser, so the real opener has nothing to start for
  // https.
  testing::BrowserDesktop desktop(std::nullopt);
  OpenerHost host;
  auto result = run_io(oauth_roundtrip(OAuthRoundtripRequest{std::string(kSignIn), std::nullopt, "s"}, host, {}));
  ASSERT_FALSE(result);
  const std::string prefix = "failed to open system browser: ";
  EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
  // The text after the prefix belongs to GIO and can vary with its version or language, so the
  // test asks for some text and not for certain words.
  EXPECT_GT(result.error().size(), prefix.size()) << "GIO's own text follows";
  EXPECT_TRUE(port_free());
}

}  // namespace
}  // namespace pellacrest::app
