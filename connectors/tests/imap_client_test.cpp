/*
 * Runs the IMAP client against a scripted fake server on the loopback interface and compares the
 * commands it sends and the results or error texts it gives. A test pairs a server script, a
 * coroutine that reads lines and sends prepared answers, with a client coroutine that server.run
 * drives to its result. Afterwards server.received() gives the lines that reached the server.
 * Client tags count up from a1 on a new connection, which lets scripts and expectations spell them
 * out. The tests follow a session's course from greeting, TLS and login to mailbox selection,
 * search and fetch. The search tests replace the fixed answers with a small mailbox model that
 * works out its reply from the command.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include "connectors/imap/imap_client.hpp"
#include "tests/support/imap_fake_server.hpp"
#include "tests/support/peer.hpp"

// Far below any default time-out, yet wide enough for a sanitizer build on a loaded machine;
// the exact failure text shows which time-out fired.
static constexpr auto kTimeOutBound = std::chrono::seconds(10);

namespace pellacrest::connectors {
namespace {

using testing::FakeImapServer;
using testing::FakeSession;
using Tls = FakeImapServer::Tls;
namespace asio = boost::asio;
using asio::awaitable;

// For "a2 NOOP" this gives "a2". A line without a space comes back whole, since substr accepts
// npos as a length.
std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }

// Base settings that log in as alice and trust the test CA. Tests change single fields afterwards,
// so a new default here affects nearly all of them.
ImapConfig config_for(std::uint16_t port, ImapSecurity security = ImapSecurity::implicit_tls,
                      std::uint64_t timeout_ms = 5000) {
  ImapConfig c = imap_session_config("acct-1", "127.0.0.1", port, MailCredentials::password("alice", "secret"), security);
  c.timeout_ms = timeout_ms;
  c.extra_ca_pem = testing::test_certs().ca_pem;
  return c;
}

// A server that greets, then answers every command "<tag> OK done" until the client leaves.
FakeImapServer::Script greet_then_ok(std::string greeting) {
  // The greeting is captured by value because the script runs after this function has returned.
  return [greeting](FakeSession& s) -> awaitable<void> {
    co_await s.send(greeting);
    for (;;) {
      auto line = co_await s.read_line();
      // An empty result means the client has gone. Without this exit the loop would go on
      // answering a closed connection.
      if (!line) break;
      co_await s.send(tag_of(*line) + " OK done\r\n");
    }
  };
}

// Holds no state of its own: a test builds its own server, so tags and received lines begin
// afresh.
class ImapClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(testing::test_certs().ok, "the openssl command for test certificates (package openssl)");
  }
};

// Connects over implicit TLS and answers the error, or "preauth"/"ok".
std::string connect_outcome(FakeImapServer& server, ImapConfig config) {
  // Folds the result into one string so that tables can list successes and error texts in the same
  // column. It connects but does not log in.
  auto result = server.run(imap_connect(std::move(config)));
  if (!result) return result.error().display();
  return result->preauthenticated() ? "preauth" : "ok";
}

// Covers how far the client looks for a greeting and how long a line may be. A greeting counts
// within the first 16 lines, and a line may hold 262144 bytes before its LF.
TEST_F(ImapClientTest, GreetingRules) {
  auto junk = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "* NOTE line " + std::to_string(i) + "\r\n";
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"OK", "* OK ready\r\n", "ok"},
      {"PREAUTH", "* PREAUTH welcome\r\n", "preauth"},
      {"greeting as the 16th line", junk(15) + "* OK ready\r\n", "ok"},
      {"16 other lines", junk(16) + "* OK ready\r\n", "protocol error (imap): missing IMAP greeting"},
      {"lower-case greeting counts as another line", "* ok ready\r\n" + junk(15) + "* OK late\r\n",
       "protocol error (imap): missing IMAP greeting"},
      {"BYE", "* BYE too busy\r\n", "network/transport error: IMAP server refused the session (BYE)"},
      {"line of 262144 bytes", std::string(262144, 'x') + "\n* OK ready\r\n", "ok"},
      {"line of 262145 bytes", std::string(262145, 'x') + "\n* OK ready\r\n",
       "protocol error (imap): overlong IMAP protocol line"},
      {"last line without LF", "* OK ready", "protocol error (imap): overlong IMAP protocol line"},
      {"closed at once", "", "network/transport error: IMAP server closed the connection"},
  };
  for (const auto& c : cases) {
    // The script ends right after sending. The rows for a missing LF and for an immediate close
    // depend on the server hanging up there.
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> { co_await s.send(c.bytes); }, Tls::implicit);
    EXPECT_EQ(connect_outcome(server, config_for(server.port())), c.outcome) << c.name;
  }
}

// PREAUTH means the session is already authenticated, so the first tag must go to EXAMINE and no
// LOGIN may appear, even though the configuration holds credentials.
TEST_F(ImapClientTest, PreauthenticatedConnectionSkipsLogin) {
  FakeImapServer server([](FakeSession& s) -> awaitable<void> {
    co_await s.send("* PREAUTH hello\r\n");
    for (;;) {
      auto line = co_await s.read_line();
      if (!line) break;
      // The mailbox can only be selected if UIDVALIDITY is announced, so EXAMINE needs this extra
      // line before its tagged OK.
      if (line->find("EXAMINE") != std::string::npos) co_await s.send("* OK [UIDVALIDITY 5] ok\r\n");
      co_await s.send(tag_of(*line) + " OK done\r\n");
    }
  }, Tls::implicit);
  auto report = server.run(imap_check(config_for(server.port())));
  // The streamed error text is evaluated only if the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(*report, (CheckReport{true, "imap ok"}));
  ASSERT_EQ(server.received().size(), 3u);
  EXPECT_EQ(server.received()[0], "a1 EXAMINE \"INBOX\"");
  EXPECT_EQ(server.received()[1], "a2 NOOP");
  EXPECT_EQ(server.received()[2], "a3 LOGOUT");
}

// After the upgrade the client must go straight on with LOGIN under tag a2. The server sends no
// second greeting, so a client waiting for one would time out.
TEST_F(ImapClientTest, StartTlsUpgradesAndContinuesTheTagNumbers) {
  bool tls_up = false;
  FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
    co_await s.send("* OK plain\r\n");
    auto line = co_await s.read_line();
    // Any other first command ends the script, which makes the client's connect fail instead of
    // leaving both sides waiting.
    if (!line || *line != "a1 STARTTLS") co_return;
    co_await s.send("a1 OK begin TLS\r\n");
    tls_up = co_await s.start_tls();
    for (;;) {
      auto next = co_await s.read_line();
      if (!next) break;
      co_await s.send(tag_of(*next) + " OK fine\r\n");
    }
  });
  // The lambda is called on the spot and its closure lives until the end of this full expression,
  // so its captures stay valid while server.run works. Storing the awaitable and running it in a
  // later statement would leave them dangling.
  auto result = server.run([&]() -> awaitable<ImapResult<std::string>> {
    auto c = co_await imap_connect_and_login(config_for(server.port(), ImapSecurity::starttls));
    if (!c) co_return std::unexpected(c.error());
    // The TLS state is read here because the connection is destroyed when this coroutine ends.
    co_return c->stream().is_tls() ? "tls" : "plain";
  }());
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, "tls");
  EXPECT_TRUE(tls_up);
  // Two lines in all, STARTTLS and LOGIN: dropping the connection sends no LOGOUT.
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_EQ(server.received()[1], "a2 LOGIN \"alice\" \"secret\"");
}

// Checks that the client gives up, with a text of its own, when the switch to TLS cannot go ahead
// cleanly.
TEST_F(ImapClientTest, StartTlsRefusals) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string reply;  // to STARTTLS
    std::string error;
  };
  // In the first row the extra line leaves in the same send as the OK, so it arrives before TLS;
  // the client must reject it and not read it as part of the encrypted session. NO and BAD give
  // the same error. With PREAUTH the client stops before sending STARTTLS, so that row has no
  // reply.
  const std::vector<Case> cases = {
      {"bytes after the reply", "* OK plain\r\n", "a1 OK begin\r\n* OK [CAPABILITY IMAP4rev1] injected\r\n",
       "protocol error (imap): unexpected data after the STARTTLS reply"},
      {"NO", "* OK plain\r\n", "a1 NO not now\r\n", "protocol error (imap): IMAP server refused STARTTLS"},
      {"BAD", "* OK plain\r\n", "a1 BAD what\r\n", "protocol error (imap): IMAP server refused STARTTLS"},
      {"PREAUTH", "* PREAUTH hi\r\n", "", "protocol error (imap): IMAP server sent PREAUTH before STARTTLS"},
  };
  for (const auto& c : cases) {
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
      co_await s.send(c.greeting);
      // The reply is skipped if the client leaves without a command, as it does after PREAUTH.
      if (co_await s.read_line()) co_await s.send(c.reply);
      co_await s.drain();
    });
    auto result = server.run(imap_connect(config_for(server.port(), ImapSecurity::starttls)));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().display(), c.error) << c.name;
  }
}

// Runs the two kinds of trust against two server certificates. A CA certificate acts as a root and
// the host name must fit; a self-signed certificate acts as a pin and must be the one the server
// presents.
TEST_F(ImapClientTest, TlsCertificateChecks) {
  struct Case {
    const char* name;
    bool self_signed_server;
    std::optional<std::string> extra_ca;
    std::string host;
    std::string outcome;  // "ok" or the start of the error text
  };
  const auto& certs = testing::test_certs();
  const std::vector<Case> cases = {
      {"private CA as root", false, certs.ca_pem, "127.0.0.1", "ok"},
      {"private CA as root, by name", false, certs.ca_pem, "localhost", "ok"},
      {"no extra trust", false, std::nullopt, "127.0.0.1", "network/transport error: imap TLS: certificate verify failed"},
      {"self-signed server pinned", true, certs.self_signed_pem, "127.0.0.1", "ok"},
      {"pinned server with CA beside it", true, certs.self_signed_pem + certs.ca_pem, "127.0.0.1", "ok"},
      {"server presents another certificate than the pin", false, certs.self_signed_pem, "127.0.0.1",
       "network/transport error: imap TLS: certificate verify failed"},
      {"self-signed server, CA root only", true, certs.ca_pem, "127.0.0.1",
       "network/transport error: imap TLS: certificate verify failed"},
      {"CA-signed server under another name", false, certs.ca_pem, "127.0.0.2", "network/transport error: "},
      {"invalid host name", false, certs.ca_pem, "127.1", "invalid connector configuration: invalid IMAP TLS host name `127.1`"},
      {"unreadable extra CA", false, std::string("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n"),
       "127.0.0.1", "invalid connector configuration: extra CA certificate is not valid PEM"},
  };
  for (const auto& c : cases) {
    FakeImapServer server(greet_then_ok("* OK ready\r\n"), Tls::implicit, c.self_signed_server);
    ImapConfig config = config_for(server.port());
    // Replaces the test CA set by config_for; nullopt leaves no extra trust at all.
    config.extra_ca_pem = c.extra_ca;
    config.host = c.host;
    std::string outcome = connect_outcome(server, config);
    if (c.outcome == "ok") {
      EXPECT_EQ(outcome, "ok") << c.name;
    } else {
      // Failures are compared by prefix, since further detail may follow the listed text; success
      // must match in full.
      EXPECT_TRUE(outcome.starts_with(c.outcome)) << c.name << ": " << outcome;
    }
  }
}

// Checks that a reply is split into lines and literals without losing or reordering anything, and
// that only the command's own tag ends it.
TEST_F(ImapClientTest, CommandExchangeKeepsItemsInArrivalOrder) {
  FakeImapServer server([](FakeSession& s) -> awaitable<void> {
    co_await s.send("* OK ready\r\n");
    if (!co_await s.read_line()) co_return;
    // The literal {5} covers "ab", CR, LF and "c", so the line break inside it must not end a
    // line. The rest, " UID 4)", becomes a line of its own. A tagged line with the foreign tag a9
    // is kept as an ordinary item, and the a1 line finishes the command.
    co_await s.send(
        "* 1 FETCH (UID 4 BODY[] {5}\r\nab\r\nc UID 4)\r\n* 2 EXISTS\r\na9 OK someone else's\r\n"
        "* 3 FETCH (BODY[] {0}\r\n)\r\na1 OK [READ-ONLY] done\r\n");
  }, Tls::implicit);
  auto reply = server.run([&]() -> awaitable<ImapResult<ImapReply>> {
    auto c = co_await imap_connect(config_for(server.port()));
    if (!c) co_return std::unexpected(c.error());
    co_return co_await imap_command(*c, "UID FETCH 4 (BODY.PEEK[])");
  }());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  EXPECT_EQ(reply->status, ImapStatus::ok);
  // The bracketed code is taken from the tagged line, which is not itself among the items.
  EXPECT_EQ(reply->code, "READ-ONLY");
  auto bytes = [](std::string_view s) { return core::Bytes(s.begin(), s.end()); };
  // Eight items are expected, including an empty literal for {0}: a literal of zero bytes must not
  // vanish from the list.
  std::vector<ImapReplyItem> expected = {
      ImapLine{"* 1 FETCH (UID 4 BODY[] {5}"}, ImapLiteral{bytes("ab\r\nc")}, ImapLine{" UID 4)"},
      ImapLine{"* 2 EXISTS"}, ImapLine{"a9 OK someone else's"}, ImapLine{"* 3 FETCH (BODY[] {0}"},
      ImapLiteral{{}}, ImapLine{")"}};
  EXPECT_EQ(reply->items, expected);
}

// A server may ask for more input twice. The payload must go out once only, with an empty line
// answering the second request, or the message would be sent twice.
TEST_F(ImapClientTest, ContinuationSendsThePayloadOnceThenEmptyLines) {
  FakeImapServer server([](FakeSession& s) -> awaitable<void> {
    co_await s.send("* OK ready\r\n");
    auto line = co_await s.read_line();
    if (!line) co_return;
    co_await s.send("+ go ahead\r\n");
    // Reads just the payload's first line, "Subject: x"; the next read takes the blank line after
    // the header. The remaining lines are collected by drain().
    co_await s.read_line();  // the payload
    co_await s.send("+ more?\r\n");
    co_await s.read_line();  // an empty line
    co_await s.send("a1 OK [APPENDUID 7 9] appended\r\n");
    co_await s.drain();
  }, Tls::implicit);
  const std::string message = "Subject: x\r\n\r\nbody";
  auto reply = server.run([&]() -> awaitable<ImapResult<ImapReply>> {
    auto c = co_await imap_connect(config_for(server.port()));
    if (!c) co_return std::unexpected(c.error());
    // The announced size is 18: 10 bytes for "Subject: x", 4 for the two line ends and 4 for
    // "body".
    co_return co_await imap_command(*c, "APPEND \"Sent\" (\\Seen) {" + std::to_string(message.size()) + "}",
                                    core::Bytes(message.begin(), message.end()));
  }());
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  // Only the name of the code is kept here; its arguments 7 and 9 are not part of it.
  EXPECT_EQ(reply->code, "APPENDUID");
  EXPECT_TRUE(reply->items.empty());
  // Five lines: the command, three lines of payload and the empty line for the second "+". A
  // repeated payload would add more.
  ASSERT_EQ(server.received().size(), 5u);
  EXPECT_EQ(server.received()[0], "a1 APPEND \"Sent\" (\\Seen) {18}");
  EXPECT_EQ(server.received()[1], "Subject: x");
  EXPECT_EQ(server.received()[2], "");
  EXPECT_EQ(server.received()[3], "body");
  EXPECT_EQ(server.received()[4], "");
}

// Covers answers that break off, break a limit or never come, after a normal greeting.
TEST_F(ImapClientTest, ReplyFaults) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(FakeSession&)> answer;
    std::string error;
  };
  // The first literal is announced as one byte over the cap and must be refused on the
  // announcement alone, as none of its bytes follow. The second promises 10 bytes and delivers 5.
  // The 300000 characters without a line end exceed the line limit of 262144. In the last row the
  // server stays silent for 5 s, well past the client's limit.
  const std::vector<Case> cases = {
      {"literal over the cap",
       [](FakeSession& s) -> awaitable<void> { co_await s.send("* 1 FETCH (BODY[] {67108865}\r\n"); },
       "protocol error (imap): IMAP literal exceeds 67108864 bytes"},
      {"drop in the middle of a literal",
       [](FakeSession& s) -> awaitable<void> { co_await s.send("* 1 FETCH (BODY[] {10}\r\n12345"); },
       "network/transport error: IMAP server closed the connection"},
      {"overlong line", [](FakeSession& s) -> awaitable<void> { co_await s.send("* " + std::string(300000, 'y')); },
       "protocol error (imap): overlong IMAP protocol line"},
      {"close before the tagged line", [](FakeSession& s) -> awaitable<void> { co_await s.send("* 1 EXISTS\r\n"); },
       "network/transport error: IMAP server closed the connection"},
      {"no answer", [](FakeSession& s) -> awaitable<void> { co_await s.sleep(std::chrono::seconds(5)); },
       "network/transport error: imap command timed out"},
  };
  for (const auto& c : cases) {
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
      co_await s.send("* OK ready\r\n");
      if (co_await s.read_line()) co_await c.answer(s);
    }, Tls::implicit);
    auto start = std::chrono::steady_clock::now();
    auto reply = server.run([&]() -> awaitable<ImapResult<ImapReply>> {
      // The 300 ms limit also applies to connecting and the TLS handshake, so a much smaller value
      // could fail before the command is sent.
      auto conn = co_await imap_connect(config_for(server.port(), ImapSecurity::implicit_tls, 300));
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await imap_command(*conn, "NOOP");
    }());
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().display(), c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeOutBound) << c.name;
  }
}

// Counterpart of the "literal over the cap" row: exactly 67108864 bytes (64 * 1024 * 1024) must
// still be accepted and come back complete.
TEST_F(ImapClientTest, LiteralOfExactlyTheCapIsRead) {
  const std::size_t size = 67108864;
  FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
    co_await s.send("* OK ready\r\n");
    if (!co_await s.read_line()) co_return;
    std::string big = "* 1 FETCH (UID 3 BODY[] {67108864}\r\n";
    big.append(size, 'm');
    big += ")\r\na1 OK done\r\n";
    // Moved, so that the 64 MiB string is not copied once more.
    co_await s.send(std::move(big));
    co_await s.drain();
  });
  auto fetched = server.run([&]() -> awaitable<ImapResult<FetchOutcome>> {
    ImapConfig config = config_for(server.port(), ImapSecurity::starttls);
    MailStream stream(co_await asio::this_coro::executor);
    // This limit covers the connect; the connection built below is given 20 s, which leaves room
    // for the large transfer.
    stream.set_timeout(std::chrono::seconds(5));
    if (!co_await stream.connect("127.0.0.1", server.port())) co_return std::unexpected(ConnectorError::transport("connect"));
    // A plain connection: reading 64 MiB through TLS would only slow the test down.
    ImapConnection c(std::move(stream), std::chrono::seconds(20), 1);
    // The connection is put together by hand, so the greeting that imap_connect would have read
    // must be taken off the stream here, before the first command.
    auto greeting = co_await imap_read_line(c);
    if (!greeting) co_return std::unexpected(greeting.error());
    co_return co_await imap_fetch_body(c, 3);
  }());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
  // get_if gives null for any other fetch outcome, hence the assertion before the body is used.
  const auto* body = std::get_if<FetchedBody>(&*fetched);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->raw.size(), size);
}

// A server that accepts but never speaks must run into the limit of whichever step the client is
// in, and the error text must name that step.
TEST_F(ImapClientTest, TimeOutsBoundEachStep) {
  struct Case {
    const char* name;
    ImapSecurity security;
    std::uint64_t timeout_ms;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"silent server, TLS", ImapSecurity::implicit_tls, 200, "network/transport error: imap TLS handshake timed out"},
      {"silent server, plain", ImapSecurity::starttls, 200, "network/transport error: imap greeting timed out"},
  };
  for (const auto& c : cases) {
    // The same plain, silent server serves both rows: in implicit TLS mode the client waits in the
    // handshake, in STARTTLS mode for the greeting.
    FakeImapServer server([](FakeSession& s) -> awaitable<void> { co_await s.sleep(std::chrono::seconds(5)); });
    auto start = std::chrono::steady_clock::now();
    auto result = server.run(imap_connect(config_for(server.port(), c.security, c.timeout_ms)));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().display(), c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeOutBound) << c.name;
  }
  // 0 counts as 1 ms: some early step (connect or greeting) runs out at once.
  FakeImapServer server([](FakeSession& s) -> awaitable<void> { co_await s.sleep(std::chrono::seconds(5)); });
  auto start = std::chrono::steady_clock::now();
  auto result = server.run(imap_connect(config_for(server.port(), ImapSecurity::starttls, 0)));
  ASSERT_FALSE(result.has_value());
  // Which step runs out first at 1 ms depends on timing, so only the end of the text is fixed.
  EXPECT_TRUE(result.error().display().ends_with(" timed out")) << result.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeOutBound);
}

// Shows that the limit starts again with each step and is not a budget for the whole session.
TEST_F(ImapClientTest, EachStepGetsTheWholeTimeOut) {
  // Greeting and command each take 250 ms of a 400 ms time-out: together more than one limit.
  FakeImapServer server([](FakeSession& s) -> awaitable<void> {
    co_await s.sleep(std::chrono::milliseconds(250));
    co_await s.send("* OK slow\r\n");
    for (;;) {
      auto line = co_await s.read_line();
      if (!line) break;
      co_await s.sleep(std::chrono::milliseconds(250));
      co_await s.send(tag_of(*line) + " OK slow\r\n");
    }
  }, Tls::implicit);
  auto result = server.run([&]() -> awaitable<ImapResult<void>> {
    auto c = co_await imap_connect_and_login(config_for(server.port(), ImapSecurity::implicit_tls, 400));
    if (!c) co_return std::unexpected(c.error());
    // The NOOP adds a third wait after greeting and LOGIN, which makes 750 ms in all. A single 400
    // ms limit over the session would fail here.
    co_return co_await imap_noop(*c);
  }());
  EXPECT_TRUE(result.has_value()) << result.error().display();
}

// Needs a connect that is neither accepted nor refused, which a full accept queue can provide. The
// fake server only lends its io context and its run function.
TEST_F(ImapClientTest, ConnectTimeOut) {
  // A listener that never accepts, with its accept queue full: further SYNs go unanswered.
  FakeImapServer unused(greet_then_ok("* OK\r\n"));
  asio::ip::tcp::acceptor full(unused.io());
  asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  full.open(any.protocol());
  full.bind(any);
  full.listen(0);
  // The sockets are kept in the vector until the test ends, because closing them early could free
  // places in the queue.
  std::vector<asio::ip::tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    auto& s = fillers.emplace_back(unused.io());
    s.open(asio::ip::tcp::v4());
    // Non-blocking, so that the system call below returns even if the handshake cannot finish.
    s.non_blocking(true);
    // The socket's own connect would wait for the answer; the system call returns at once.
    auto target = full.local_endpoint();
    (void)::connect(s.native_handle(), target.data(), static_cast<socklen_t>(target.size()));
  }
  // Gives the kernel time to complete the filler handshakes and fill the queue before the measured
  // attempt.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  // STARTTLS mode makes the greeting the next step after the connect, so a connection the kernel
  // did answer shows the exact text tested below.
  auto result = unused.run(imap_connect(config_for(full.local_endpoint().port(), ImapSecurity::starttls, 300)));
  ASSERT_FALSE(result.has_value());
  if (result.error() == ConnectorError::transport("imap greeting timed out")) {
    GTEST_SKIP() << "this kernel answered the connection despite the full accept queue";
  }
  EXPECT_EQ(result.error(), ConnectorError::transport("imap connect timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeOutBound);
}

// A refused connect must come back as the system's own error text and not as a time-out.
TEST_F(ImapClientTest, ClosedPortGivesTheConnectError) {
  std::uint16_t port;
  {
    // Binding to port 0 lets the kernel choose a free port. The acceptor closes at the end of this
    // scope, which leaves the number without this listener.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  FakeImapServer unused(greet_then_ok("* OK\r\n"));
  auto result = unused.run(imap_connect(config_for(port)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ConnectorError::transport("Connection refused"));
}

// Checks both login methods by the exact lines sent and by the error each refusal gives.
TEST_F(ImapClientTest, AuthenticationReplies) {
  struct Case {
    const char* name;
    MailCredentials credentials;
    std::vector<std::string> server_lines;  // what the server says after the command line
    std::optional<std::string> error;
    std::vector<std::string> expected_lines;  // what the client sent
  };
  // Quotes and backslashes in LOGIN arguments get a backslash, and CR and LF are dropped so that a
  // password cannot start a new command line. NO means failed authentication, while BAD is a
  // protocol error. XOAUTH2 sends its token line only after the first "+". A second "+" carries
  // the server's error and must be answered with an empty line before the tagged NO arrives.
  const std::vector<Case> cases = {
      {"LOGIN accepted", MailCredentials::password("us\"er", "p\\w\r\nx"), {"a1 OK welcome"}, std::nullopt,
       {"a1 LOGIN \"us\\\"er\" \"p\\\\wx\""}},
      {"LOGIN refused", MailCredentials::password("alice", "bad"), {"a1 NO [AUTHENTICATIONFAILED] nope"},
       "authentication failed for imap", {"a1 LOGIN \"alice\" \"bad\""}},
      {"LOGIN malformed", MailCredentials::password("alice", "bad"), {"a1 BAD syntax"},
       "protocol error (imap): IMAP authentication command rejected (BAD)", {"a1 LOGIN \"alice\" \"bad\""}},
      {"XOAUTH2 accepted", MailCredentials::xoauth2("alice@example.com", "tok"), {"+ ", "a1 OK hi"}, std::nullopt,
       {"a1 AUTHENTICATE XOAUTH2", "dXNlcj1hbGljZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB0b2sBAQ=="}},
      {"XOAUTH2 refused after the error challenge", MailCredentials::xoauth2("alice@example.com", "tok"),
       {"+ ", "+ eyJzdGF0dXMiOiI0MDEifQ==", "a1 NO bad token"}, "authentication failed for imap",
       {"a1 AUTHENTICATE XOAUTH2", "dXNlcj1hbGljZUBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB0b2sBAQ==", ""}},
  };
  for (const auto& c : cases) {
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
      co_await s.send("* OK ready\r\n");
      if (!co_await s.read_line()) co_return;
      for (const auto& line : c.server_lines) {
        co_await s.send(line + "\r\n");
        // After a "+" line the script waits for the client's answer, so the two sides stay in step
        // and the next line is not sent early.
        if (line.starts_with("+") && !co_await s.read_line()) co_return;
      }
      co_await s.drain();
    }, Tls::implicit);
    ImapConfig config = config_for(server.port());
    config.credentials = c.credentials;
    auto result = server.run([&]() -> awaitable<ImapResult<void>> {
      auto conn = co_await imap_connect_and_login(config);
      if (!conn) co_return std::unexpected(conn.error());
      co_return ImapResult<void>{};
    }());
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().display(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    }
    // The whole list is compared, so an additional command, such as a LOGOUT, would fail the test.
    EXPECT_EQ(server.received(), c.expected_lines) << c.name;
  }
}

// Covers selecting a mailbox and then NOOP. The outcome column holds "uidvalidity/uidnext", with
// "-" for an absent uidnext, or else the error text.
TEST_F(ImapClientTest, SelectAndNoopReplies) {
  struct Case {
    const char* name;
    std::string verb;
    std::string mailbox;
    std::string answer;
    std::string outcome;
    std::string sent;
  };
  // Mailbox names go out in modified UTF-7: the bytes C3 BC are U+00FC, whose 16 bits, padded to
  // 18, give the base64 digits A, P and w, hence "&APw-". A missing UIDNEXT is allowed, but a
  // missing UIDVALIDITY fails even though the server said OK. The NO for a missing folder has an
  // error of its own, distinct from BAD.
  const std::vector<Case> cases = {
      {"SELECT", "SELECT", "INBOX", "* 3 EXISTS\r\n* OK [UIDVALIDITY 42] v\r\n* OK [UIDNEXT 9] n\r\na1 OK [READ-WRITE] done",
       "42/9", "a1 SELECT \"INBOX\""},
      {"EXAMINE of an encoded name", "EXAMINE", "Entw\xC3\xBCrfe", "* OK [UIDVALIDITY 1] v\r\na1 OK done", "1/-",
       "a1 EXAMINE \"Entw&APw-rfe\""},
      {"missing folder", "EXAMINE", "Nope", "a1 NO [NONEXISTENT] no such mailbox",
       "protocol error (imap): folder_not_found", "a1 EXAMINE \"Nope\""},
      {"BAD", "SELECT", "x", "a1 BAD no", "protocol error (imap): mailbox cannot be selected (BAD)", "a1 SELECT \"x\""},
      {"no UIDVALIDITY", "SELECT", "INBOX", "* OK [UIDNEXT 9] n\r\na1 OK done",
       "protocol error (imap): SELECT response missing UIDVALIDITY", "a1 SELECT \"INBOX\""},
  };
  for (const auto& c : cases) {
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
      co_await s.send("* PREAUTH ready\r\n");
      if (co_await s.read_line()) co_await s.send(c.answer + "\r\n");
      co_await s.drain();
    }, Tls::implicit);
    auto outcome = server.run([&]() -> awaitable<std::string> {
      auto conn = co_await imap_connect(config_for(server.port()));
      if (!conn) co_return conn.error().display();
      auto selected = co_await imap_select_mailbox(*conn, c.verb, c.mailbox);
      if (!selected) co_return selected.error().display();
      co_return std::to_string(selected->uidvalidity) + "/" +
          (selected->uidnext ? std::to_string(*selected->uidnext) : std::string("-"));
    }());
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // Stops here if nothing arrived, as the next line reads the first element.
    ASSERT_FALSE(server.received().empty()) << c.name;
    EXPECT_EQ(server.received()[0], c.sent) << c.name;
  }

  // NOOP keeps the two refusals apart: NO is a rejected command, BAD a malformed one.
  for (auto [answer, error] : {std::pair{"a1 NO later", "protocol error (imap): IMAP command rejected (NO)"},
                               std::pair{"a1 BAD eh", "protocol error (imap): IMAP command malformed (BAD)"}}) {
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
      co_await s.send("* PREAUTH ready\r\n");
      if (co_await s.read_line()) co_await s.send(std::string(answer) + "\r\n");
      co_await s.drain();
    }, Tls::implicit);
    auto outcome = server.run([&]() -> awaitable<std::string> {
      auto conn = co_await imap_connect(config_for(server.port()));
      if (!conn) co_return conn.error().display();
      auto noop = co_await imap_noop(*conn);
      co_return noop ? "ok" : noop.error().display();
    }());
    EXPECT_EQ(outcome, error);
  }
}

// The server hangs up after its greeting. imap_logout reports nothing, so the test is that both
// calls, the second on a connection already used for a logout, return and the coroutine reaches
// its end.
TEST_F(ImapClientTest, LogoutIgnoresAClosedServer) {
  FakeImapServer server([](FakeSession& s) -> awaitable<void> { co_await s.send("* PREAUTH hi\r\n"); }, Tls::implicit);
  auto done = server.run([&]() -> awaitable<bool> {
    auto conn = co_await imap_connect(config_for(server.port()));
    if (!conn) co_return false;
    co_await imap_logout(*conn);
    co_await imap_logout(*conn);
    co_return true;
  }());
  EXPECT_TRUE(done);
}

// A mailbox model answering "UID lo:hi", "... SINCE d" and "... BEFORE d" for one date d:
// messages marked recent are on or after d.
struct ModelMailbox {
  // An ordered map, so answers list uids upwards, while the client's result is expected from the
  // highest down.
  std::map<std::uint32_t, bool> recent;  // uid -> on or after the date
  std::vector<std::string> commands;
  std::optional<std::size_t> fail_at;  // answer NO to this search (0-based)
  std::vector<std::uint32_t> extra;    // added to every answer (out-of-window noise)

  // Records the command without its tag and builds the complete reply: one "* SEARCH" line,
  // possibly with no uids, and the tagged status.
  std::string answer(const std::string& line) {
    std::string tag = tag_of(line);
    std::string cmd = line.substr(tag.size() + 1);
    commands.push_back(cmd);
    // The command has already been recorded, so size() - 1 is its own index: fail_at = 1 refuses
    // the second search. It stays in commands even then.
    if (fail_at && commands.size() - 1 == *fail_at) return tag + " NO busy\r\n";
    std::uint32_t lo = 0, hi = 0;
    char kind[16] = {0};
    char date[32] = {0};
    // The widths 15 and 31 leave room for the terminating zero in the two buffers. n is 2 for a
    // plain range and 4 when SINCE or BEFORE and a date follow.
    int n = std::sscanf(cmd.c_str(), "UID SEARCH UID %u:%u %15s %31s", &lo, &hi, kind, date);
    std::string out = "* SEARCH";
    for (auto [uid, is_recent] : recent) {
      if (uid < lo || uid > hi) continue;
      if (n == 4 && std::string(kind) == "SINCE" && !is_recent) continue;
      if (n == 4 && std::string(kind) == "BEFORE" && is_recent) continue;
      out += " " + std::to_string(uid);
    }
    // Added without looking at the range, so the client has to filter the answer itself.
    for (auto uid : extra) out += " " + std::to_string(uid);
    return out + "\r\n" + tag + " OK done\r\n";
  }
};

// Starts a new server and connection per call, but the box belongs to the caller: its commands
// pile up unless the test clears them between calls.
ImapResult<WindowSearch> run_window_search(ModelMailbox& box, std::uint32_t floor, std::uint32_t top,
                                           std::uint64_t limit, std::optional<std::string> since) {
  FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
    co_await s.send("* PREAUTH ready\r\n");
    for (;;) {
      auto line = co_await s.read_line();
      if (!line) break;
      co_await s.send(box.answer(*line));
    }
  }, Tls::implicit);
  return server.run([&]() -> awaitable<ImapResult<WindowSearch>> {
    auto conn = co_await imap_connect(config_for(server.port()));
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await imap_search_descending(*conn, floor, top, limit, since);
  }());
}

// The search goes from the top uid downwards, 10000 uids at a time, and ends once the limit is met
// or the floor is reached.
TEST_F(ImapClientTest, WindowSearchWalksDownInWindowsOf10000) {
  ModelMailbox box;
  box.recent = {{3, true}, {24000, true}, {24001, true}};
  box.extra = {25001, 24000};  // out of every window, and a duplicate
  // The first window, 15001 to 25000, already holds two messages, so one search suffices and
  // covered_from is its lower end. 25001 lies outside the window and the second 24000 is a
  // duplicate; neither may count towards the limit.
  auto one = run_window_search(box, 1, 25000, 2, std::nullopt);
  ASSERT_TRUE(one.has_value()) << one.error().display();
  EXPECT_EQ(*one, (WindowSearch{{24001, 24000}, 15001}));
  EXPECT_EQ(box.commands, (std::vector<std::string>{"UID SEARCH UID 15001:25000"}));

  box.commands.clear();
  // Limit 3 forces the walk on through an empty window to uid 3. The last window is shortened to
  // 1:5000, and floor 0 behaves like 1.
  auto all = run_window_search(box, 0, 25000, 3, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (WindowSearch{{24001, 24000, 3}, 1}));
  EXPECT_EQ(box.commands, (std::vector<std::string>{"UID SEARCH UID 15001:25000", "UID SEARCH UID 5001:15000",
                                                   "UID SEARCH UID 1:5000"}));

  box.commands.clear();
  // With top 0 there is no uid to look for, so no command may be sent.
  auto none = run_window_search(box, 0, 0, 10, std::nullopt);
  EXPECT_EQ(*none, (WindowSearch{{}, 1}));
  EXPECT_TRUE(box.commands.empty());

  box.commands.clear();
  // A top just below the floor gives an empty result whose covered_from is the floor itself.
  auto top_below_floor = run_window_search(box, 500, 499, 10, std::nullopt);
  EXPECT_EQ(*top_below_floor, (WindowSearch{{}, 500}));
}

// With a date, a window without hits is searched a second time with BEFORE, to tell a gap in the
// uids from mail that is too old.
TEST_F(ImapClientTest, WindowSearchWithADateStopsAtOlderMail) {
  ModelMailbox box;
  box.recent = {{24000, true}, {14000, false}, {3, true}};
  auto r = run_window_search(box, 1, 25000, 10, std::string("1-Jan-2026"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Uid 14000 is older than the date, so the walk stops in the second window and uid 3 is not
  // found, although the model marks it recent. covered_from is still 1, since everything below
  // counts as settled.
  EXPECT_EQ(*r, (WindowSearch{{24000}, 1}));
  EXPECT_EQ(box.commands,
            (std::vector<std::string>{"UID SEARCH UID 15001:25000 SINCE 1-Jan-2026", "UID SEARCH UID 5001:15000 SINCE 1-Jan-2026",
                                      "UID SEARCH UID 5001:15000 BEFORE 1-Jan-2026"}));

  // An empty window (nothing since, nothing before) is passed over.
  ModelMailbox gap;
  gap.recent = {{24000, true}, {3, true}};
  auto g = run_window_search(gap, 1, 25000, 10, std::string("1-Jan-2026"));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, (WindowSearch{{24000, 3}, 1}));
  // One search for the top window, SINCE and BEFORE for the empty one, and one for 1:5000, which
  // finds uid 3.
  EXPECT_EQ(gap.commands.size(), 4u);
}

// Covers the ceiling on searches per call and a refusal halfway through the walk.
TEST_F(ImapClientTest, WindowSearchLimitsAndErrors) {
  ModelMailbox empty;
  auto capped = run_window_search(empty, 0, UINT32_MAX, 1, std::nullopt);
  ASSERT_TRUE(capped.has_value());
  // An empty mailbox at the highest possible top would take hundreds of thousands of searches; the
  // walk stops after 400. That covers 4000000 uids, so covered_from is 4290967296 and tells how
  // far it came.
  EXPECT_EQ(empty.commands.size(), 400u);
  EXPECT_EQ(empty.commands.front(), "UID SEARCH UID 4294957296:4294967295");
  EXPECT_EQ(capped->covered_from, UINT32_MAX - 400u * 10000u + 1u);

  ModelMailbox failing;
  failing.recent = {{24000, true}};
  failing.fail_at = 1;
  // The first window had already found uid 24000, but the refused second search turns the whole
  // call into an error, without a partial result.
  auto failed = run_window_search(failing, 1, 25000, 10, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ConnectorError::protocol("imap", "IMAP command rejected (NO)"));
}

// A refused fetch and a reply without a body are outcomes, not errors, so a caller can tell them
// apart from a failed connection.
TEST_F(ImapClientTest, FetchBodyOutcomes) {
  struct Case {
    const char* name;
    std::string answer;
    std::string outcome;
  };
  // The body is 5 bytes, "A", CR, LF, NUL and FF, which shows that it passes through as raw data.
  // The NUL is added as a char because it would end a string literal. 02:44:25 at -0700 is
  // 09:44:25 UTC, which gives 837596665000 ms.
  const std::vector<Case> cases = {
      {"body", std::string("* 1 FETCH (UID 7 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" BODY[] {5}\r\nA\r\n") + '\0' +
                   "\xff)\r\na1 OK done",
       std::string("body:A\r\n") + '\0' + "\xff@837596665000"},
      {"no body", "* 1 FETCH (UID 7 FLAGS (\\Seen))\r\na1 OK done", "no-body"},
      {"rejected", "a1 NO gone", "rejected"},
      {"bad", "a1 BAD eh", "rejected"},
  };
  for (const auto& c : cases) {
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
      co_await s.send("* PREAUTH ready\r\n");
      if (co_await s.read_line()) co_await s.send(c.answer + "\r\n");
      co_await s.drain();
    }, Tls::implicit);
    auto outcome = server.run([&]() -> awaitable<std::string> {
      auto conn = co_await imap_connect(config_for(server.port()));
      if (!conn) co_return conn.error().display();
      auto fetched = co_await imap_fetch_body(*conn, 7);
      if (!fetched) co_return fetched.error().display();
      if (std::holds_alternative<FetchNoBody>(*fetched)) co_return "no-body";
      if (std::holds_alternative<FetchRejected>(*fetched)) co_return "rejected";
      const auto& body = std::get<FetchedBody>(*fetched);
      // Built from iterators, so that the NUL inside the body does not cut the text short.
      co_return "body:" + std::string(body.raw.begin(), body.raw.end()) + "@" +
          (body.internal_date_ms ? std::to_string(*body.internal_date_ms) : "-");
    }());
    EXPECT_EQ(outcome, c.outcome) << c.name;
    ASSERT_FALSE(server.received().empty());
    // BODY.PEEK[] reads the message without setting its \Seen flag, which a plain BODY[] would do.
    EXPECT_EQ(server.received()[0], "a1 UID FETCH 7 (UID BODY.PEEK[] INTERNALDATE)");
  }
}

}  // namespace
}  // namespace pellacrest::connectors
