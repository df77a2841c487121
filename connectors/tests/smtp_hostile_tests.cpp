// SMTP sessions against scripted servers that misbehave on purpose, over implicit TLS on
// 127.0.0.1: replies past the size caps, and refusals or drops while the text is being written.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "connectors/smtp/smtp_session.hpp"
#include "connectors/tests/imap_fake_server.hpp"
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
    c.extra_ca_pem = testing::test_certs().ca_pem;
    c.timeout_ms = 20000;
    return c;
  }
};

TEST_F(SmtpHostileTest, UnreadableGreetingOrEhloIsTheServersProtocolFailure) {
  std::string long_ehlo;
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
      if (!co_await s.read_line()) co_return;
      co_await s.send(c.ehlo_reply);
      co_await s.drain();
    }, Tls::implicit);
    auto conn = server.run(smtp_connect(config_for(server.port())));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), SmtpOutcome::connection_lost(SmtpStage::connect));
    const ConnectorError error = smtp_outcome_to_connector_error(conn.error());
    EXPECT_EQ(error, ConnectorError::protocol("smtp", "smtp_failure connection_lost stage=connect"));
    EXPECT_EQ(connector_error_smtp_outcome(error), conn.error());
  }
}

}  // namespace
}  // namespace pellacrest::connectors
