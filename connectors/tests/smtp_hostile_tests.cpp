// SMTP sessions against scripted servers that misbehave on purpose, over implicit TLS on
// 127.0.0.1: replies past the size caps, and refusals or drops while the text is being written.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "connectors/smtp/smtp_session.hpp"
#include "tests/support/imap_fake_server.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::connectors {
namespace {

using boost::asio::awaitable;
using testing::FakeImapServer;
using testing::FakeSession;
using Tls = FakeImapServer::Tls;

class SmtpHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(testing::test_certs().ok, "the openssl command line makes the test certificates (apt install openssl)");
  }

  static SmtpConfig config_for(std::uint16_t port) {
    SmtpConfig c = smtp_session_config("ch_1", "127.0.0.1", port, "me@example.org",
                                       MailCredentials::password("alice", "secret"), false);
    // The client is given the test CA so that the TLS handshake can succeed and the failures seen
    // come from the SMTP dialogue.
    c.extra_ca_pem = testing::test_certs().ca_pem;
    c.timeout_ms = 20000;
    return c;
  }
};

TEST_F(SmtpHostileTest, UnreadableGreetingOrEhloIsTheServersProtocolFailure) {
  std::string long_ehlo;
  // The hyphen after 250 announces a further line and the space in the last line ends the reply,
  // so each line is valid SMTP. Only the length, 301 lines in all, is wrong.
  for (int i = 0; i < 300; ++i) long_ehlo += "250-X" + std::to_string(i) + "\r\n";
  long_ehlo += "250 AUTH PLAIN\r\n";
  struct Case {
    const char* name;
    std::string greeting;
    std::string ehlo_reply;
  };
  const Case cases[] = {
      {"EHLO reply of 300 lines", "220 mx ready\r\n", long_ehlo},
      {"5000-byte greeting", "220 " + std::string(5000, 'g') + "\r\n", ""},
      {"greeting of the wrong class", "354 go ahead\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
      co_await s.send(c.greeting);
      // A client that gives up on the greeting sends no line, so the handler ends here. That is
      // why the two greeting cases can leave ehlo_reply empty.
      if (!co_await s.read_line()) co_return;
      co_await s.send(c.ehlo_reply);
      co_await s.drain();
    }, Tls::implicit);
    auto conn = server.run(smtp_connect(config_for(server.port())));
    ASSERT_FALSE(conn);
    // The EHLO exchange still counts as the connect stage, so an unreadable EHLO reply gives the
    // same outcome as an unreadable greeting.
    EXPECT_EQ(conn.error(), SmtpOutcome::connection_lost(SmtpStage::connect));
    const ConnectorError error = smtp_outcome_to_connector_error(conn.error());
    EXPECT_EQ(error, ConnectorError::protocol("smtp", "smtp_failure connection_lost stage=connect"));
    EXPECT_EQ(connector_error_smtp_outcome(error), conn.error());
  }
}

// Greets, offers AUTH PLAIN and accepts every command up to DATA; false when the client left.
awaitable<bool> accept_up_to_data(FakeSession& s) {
  co_await s.send("220 mx ready\r\n");
  for (;;) {
    auto line = co_await s.read_line();
    if (!line) co_return false;
    if (line->starts_with("EHLO")) {
      co_await s.send("250-mx\r\n250 AUTH PLAIN\r\n");
    } else if (line->starts_with("AUTH")) {
      co_await s.send("235 2.7.0 ok\r\n");
    } else if (*line == "DATA") {
      co_await s.send("354 go ahead\r\n");
      co_return true;
    } else {
      // Covers MAIL, RCPT and whatever else matches none of the words above, so the order of the
      // commands is not checked.
      co_await s.send("250 ok\r\n");
    }
  }
}

// The 16 header bytes and 268866 lines of 78 bytes make 20971564 bytes, just past the 20971520
// asked for. No line begins with a dot, so a lone "." read by the server can only be the end mark.
BuiltMessage twenty_megabytes() {
  BuiltMessage m;
  m.envelope = {"me@example.org", {"ann@example.net"}};
  m.bytes = "Subject: big\r\n\r\n";
  const std::string line = std::string(76, 'x') + "\r\n";
  while (m.bytes.size() < 20 * 1024 * 1024) m.bytes += line;
  return m;
}

// Before the final dot a failure is definite: a refusal keeps its code and a plain close is a lost
// connection. Once the dot is out, a close without a reply leaves the fate of the message open.
TEST_F(SmtpHostileTest, MayHaveBeenSentOnlyAfterTheFinalDot) {
  enum class Server { refuse_mid_text, close_mid_text, close_after_dot };
  struct Case {
    const char* name;
    Server server;
    SmtpOutcome expected;
  };
  const Case cases[] = {
      // The server gives up after 1000 lines (78 KB), while most of the 20 MB is still unwritten.
      {"554 and close while the text arrives", Server::refuse_mid_text, SmtpOutcome::message_refused(554, "5.7.1")},
      {"close while the text arrives", Server::close_mid_text, SmtpOutcome::connection_lost(SmtpStage::message)},
      {"close after the final dot", Server::close_after_dot, SmtpOutcome::may_have_been_sent()},
  };
  const BuiltMessage message = twenty_megabytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool saw_dot = false;
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
      if (!co_await accept_up_to_data(s)) co_return;
      for (int lines = 0;; ++lines) {
        if (c.server != Server::close_after_dot && lines == 1000) break;
        auto line = co_await s.read_line();
        // The client left before the script reached its breaking point. saw_dot stays false, which
        // fails the check below in the close_after_dot case.
        if (!line) co_return;
        if (*line == ".") {
          saw_dot = true;
          break;
        }
      }
      if (c.server == Server::refuse_mid_text) co_await s.send("554 5.7.1 rejected\r\n");
      // Closing with unread text resets the connection.
    }, Tls::implicit);
    auto sent = server.run(smtp_submit(config_for(server.port()), message));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.expected) << smtp_outcome_detail(sent.error());
    // Confirms that the server broke off where the case says, so that an expected outcome cannot
    // come from a session that ended elsewhere.
    EXPECT_EQ(saw_dot, c.server == Server::close_after_dot);
  }
}

}  // namespace
}  // namespace pellacrest::connectors
