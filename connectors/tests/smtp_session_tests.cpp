// SMTP sessions against the scripted aiosmtpd peer (tests/peers/smtpd.py).
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "connectors/smtp/send_session.hpp"
#include "connectors/smtp/smtp_session.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::connectors {
namespace {

using testing::PeerProcess;
using testing::TempDir;
using testing::read_file;
using testing::run_coro;

// Each test gets a new fixture object, so dir_ and the peer numbering start afresh, while the
// certificates are made once for the suite. The usual path is start(), config() with the peer's
// port, submit(), then record() or events() for what the peer saw.
class SmtpPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    have_peer_ = testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
    certs_ = new TempDir();
    ASSERT_TRUE(testing::make_self_signed(*certs_, "server", "IP:127.0.0.1,DNS:localhost"));
    ASSERT_TRUE(testing::make_self_signed(*certs_, "other", "IP:127.0.0.1,DNS:localhost"));
    ASSERT_TRUE(testing::make_ca_and_leaf(*certs_, "ca", "leaf", "DNS:localhost"));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_PEER(have_peer_, "/usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)");
  }

  // Starts the peer with TLS mode `tls` and the extra arguments.
  std::unique_ptr<PeerProcess> start(const std::string& tls, std::vector<std::string> extra = {},
                                     const std::string& cert = "server") {
    // rec-1, rec-2 and so on keep the logs of several peers in one test apart; record_ follows the
    // latest.
    record_ = dir_ / ("rec-" + std::to_string(++peers_));
    std::vector<std::string> argv = {"/usr/bin/python3", testing::source_dir() + "/tests/peers/smtpd.py",
                                     "--record", record_, "--tls", tls};
    if (tls != "none") {
      argv.insert(argv.end(), {"--cert", *certs_ / (cert + ".crt"), "--key", *certs_ / (cert + ".key")});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<PeerProcess>(argv);
    EXPECT_TRUE(peer->ready()) << "smtpd.py did not start";
    return peer;
  }

  // With starttls false the session suits a peer in implicit mode, so this flag has to match the
  // tls argument given to start().
  SmtpConfig config(std::uint16_t port, bool starttls = true) const {
    SmtpConfig c = smtp_session_config("ch_1", "127.0.0.1", port, "me@example.org",
                                       MailCredentials::password("alice", "secret"), starttls);
    c.extra_ca_pem = read_file(*certs_ / "server.crt");  // pins the peer's own certificate
    c.timeout_ms = 5000;
    return c;
  }

  // The record folder of the peer started last.
  std::string record() const { return record_; }
  // A missing log reads as "", so a check that something is absent also passes when the peer wrote
  // nothing.
  std::string events() const { return read_file(record() + "/events.log"); }

  // To and Cc give three recipients in a fixed order. The lone "." line exercises dot-stuffing,
  // and the umlauts stand in subject and text only, so the envelope stays ASCII and needs no
  // SMTPUTF8.
  static OutgoingEmail email() {
    OutgoingEmail e;
    e.key = "k-1";
    e.to = "Ann <ann@example.net>";
    e.cc = {"c1@example.net", "c2@example.net"};
    e.subject = "Grüße";
    e.text = "Hello\n.\nä line\n";
    e.html = "<p>Hello</p>";
    e.in_reply_to = "orig@example.net";
    return e;
  }

  // Builds the message apart from sending it and keeps its bytes in last_built_, so a test can
  // hold the peer's record against exactly what was handed to smtp_submit. Gives the reply code as
  // text, or the outcome of the failure.
  std::expected<std::string, SmtpOutcome> submit(const SmtpConfig& cfg, const OutgoingEmail& e = email()) {
    auto built = build_outgoing_message(e, cfg);
    EXPECT_TRUE(built);
    last_built_ = built ? built->bytes : std::string{};
    return run_coro(smtp_submit(cfg, *built));
  }

  static inline bool have_peer_ = false;
  static inline TempDir* certs_ = nullptr;
  TempDir dir_;
  int peers_ = 0;
  std::string record_;
  std::string last_built_;
};

TEST_F(SmtpPeerTest, StarttlsSubmissionArrivesByteIdentical) {
  auto peer = start("starttls");
  auto code = submit(config(peer->port()));
  ASSERT_TRUE(code) << smtp_outcome_detail(code.error());
  EXPECT_EQ(*code, "250");
  // The bytes match only if the "." line was doubled on the wire and undone by the peer; sent
  // bare, it would end the message early.
  EXPECT_EQ(read_file(record() + "/msg-1.eml"), last_built_);
  const std::string meta = read_file(record() + "/msg-1.json");
  EXPECT_NE(meta.find(R"("rcpt_tos": ["ann@example.net", "c1@example.net", "c2@example.net"])"), std::string::npos) << meta;
  EXPECT_NE(meta.find(R"("mechanism": "PLAIN")"), std::string::npos) << meta;
  EXPECT_NE(meta.find(R"("tls": true)"), std::string::npos) << meta;
  // EHLO again after STARTTLS; a 7-bit message carries no BODY parameter.
  const std::string log = events();
  // Position 0 means the log begins with this exact run. The line end right after the address also
  // shows that MAIL had no parameter.
  EXPECT_EQ(log.find("EHLO [127.0.0.1]\nEHLO [127.0.0.1]\nAUTH PLAIN alice\nMAIL me@example.org\n"), 0u) << log;
}

TEST_F(SmtpPeerTest, ImplicitTlsWithLoginAndXoauth2) {
  {
    // Offering LOGIN alone makes the client leave PLAIN, which it picks in the STARTTLS test.
    auto peer = start("implicit", {"--mechs", "LOGIN"});
    auto code = submit(config(peer->port(), false));
    ASSERT_TRUE(code) << smtp_outcome_detail(code.error());
    EXPECT_NE(events().find("AUTH LOGIN alice"), std::string::npos);
  }
  {
    auto peer = start("implicit", {"--token", "tok-9"});
    SmtpConfig cfg = config(peer->port(), false);
    cfg.credentials = MailCredentials::xoauth2("alice", "tok-9");
    auto code = submit(cfg);
    ASSERT_TRUE(code) << smtp_outcome_detail(code.error());
    // Same peer, new session: a stale token must end as an authentication failure.
    cfg.credentials = MailCredentials::xoauth2("alice", "stale");
    auto refused = submit(cfg);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SmtpOutcome::smtp_auth_failed());
  }
}

TEST_F(SmtpPeerTest, ScriptedRefusalsGiveTheirOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    SmtpOutcome expected;
    // Whether DATA has to appear in the peer's log. A refusal before the text must stop the
    // session without it.
    bool data_sent;
  };
  // Replies are judged by stage as well as by code. 451 to RCPT is temporary, 550 names the
  // refused address, and 535 5.7.139 is kept apart from a plain wrong password. A 150 or 354 where
  // 2xx is due counts as a lost connection. A drop after the text cannot be called a refusal,
  // since the server may already have taken the message.
  const Case cases[] = {
      {"greylisted recipient", {"--rcpt-reply", "c1@example.net=451 4.7.1 Try again later"},
       SmtpOutcome::temporarily_refused(SmtpStage::rcpt, 451, "4.7.1"), false},
      {"second cc unknown", {"--rcpt-reply", "c2@example.net=550 5.1.1 No such user"},
       SmtpOutcome::recipient_refused("c2@example.net", 550, "5.1.1"), false},
      {"auth disabled by admin", {"--auth-reply", "535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled"},
       SmtpOutcome::smtp_auth_disabled_by_admin(), false},
      {"wrong password", {"--password", "other"}, SmtpOutcome::smtp_auth_failed(), false},
      {"sender refused", {"--mail-reply", "553 5.7.1 Sender not owned"}, SmtpOutcome::sender_refused(553, "5.7.1"), false},
      // Only 2xx accepts a sender or recipient; DATA must never follow a stale 354.
      {"354 to RCPT", {"--rcpt-reply", "c1@example.net=354 Go ahead"}, SmtpOutcome::connection_lost(SmtpStage::rcpt), false},
      {"150 to MAIL", {"--mail-reply", "150 x"}, SmtpOutcome::connection_lost(SmtpStage::mail), false},
      {"message refused", {"--data-reply", "554 5.6.0 Content rejected"}, SmtpOutcome::message_refused(554, "5.6.0"), true},
      {"drop after the text", {"--drop-after-data"}, SmtpOutcome::may_have_been_sent(), true},
      {"greeting refused", {"--greeting", "554 5.3.2 Service unavailable"}, SmtpOutcome::session_refused(554), false},
      {"no STARTTLS offered", {"--no-starttls-offer"}, SmtpOutcome::tls_failed(), false},
      {"no common mechanism", {"--mechs", "XOAUTH2"}, SmtpOutcome::smtp_auth_failed(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = start("starttls", c.args);
    auto code = submit(config(peer->port()));
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), c.expected) << smtp_outcome_detail(code.error());
    const std::string log = events();
    EXPECT_EQ(log.find("DATA") != std::string::npos, c.data_sent) << log;
    if (c.expected == SmtpOutcome::recipient_refused("c2@example.net", 550, "5.1.1")) {
      // RCPT stopped at the refused address; the transaction was ended with QUIT.
      EXPECT_NE(log.find("RCPT c2@example.net\n"), std::string::npos) << log;
    }
    // The account has a password and the peer offers only XOAUTH2, so no AUTH command may go out
    // at all.
    if (std::string(c.name) == "no common mechanism") {
      EXPECT_EQ(log.find("AUTH"), std::string::npos) << log;
    }
    // Without STARTTLS the session has to end rather than go on in clear text.
    if (std::string(c.name) == "no STARTTLS offered") {
      EXPECT_EQ(log.find("MAIL"), std::string::npos) << log;
    }
  }
}

TEST_F(SmtpPeerTest, TimeoutAfterTheTextMayHaveBeenSent) {
  auto peer = start("starttls", {"--hang-after-data"});
  SmtpConfig cfg = config(peer->port());
  cfg.timeout_ms = 700;
  auto code = submit(cfg);
  ASSERT_FALSE(code);
  // Silence after the text leaves open whether the server kept the message, so this must not be
  // reported as a plain failure.
  EXPECT_EQ(code.error(), SmtpOutcome::may_have_been_sent());
  // Converts to the connector's error and back, which must not lose the uncertain outcome.
  const auto error = smtp_outcome_to_connector_error(code.error());
  EXPECT_EQ(connector_error_smtp_outcome(error), SmtpOutcome::may_have_been_sent());
}

TEST_F(SmtpPeerTest, NonAsciiEnvelopeNeedsSmtputf8AndEightBitBodyParameter) {
  OutgoingEmail e = email();
  e.to = "用户@example.net";
  e.cc.clear();
  {
    auto peer = start("starttls");
    auto code = submit(config(peer->port()), e);
    ASSERT_FALSE(code);
    // The log has no MAIL, so this 553 5.6.7 comes from the client itself, before the transaction,
    // when the peer was not started with SMTPUTF8.
    EXPECT_EQ(code.error(), SmtpOutcome::sender_refused(553, "5.6.7"));
    EXPECT_EQ(smtp_outcome_detail(code.error()), "smtp_failure sender_refused status=553 enhanced=5.6.7");
    EXPECT_EQ(events().find("MAIL"), std::string::npos);
  }
  {
    auto peer = start("starttls", {"--smtputf8"});
    auto code = submit(config(peer->port()), e);
    ASSERT_TRUE(code) << smtp_outcome_detail(code.error());
    EXPECT_NE(events().find("MAIL me@example.org SMTPUTF8 BODY=8BITMIME\n"), std::string::npos) << events();
    EXPECT_EQ(read_file(record() + "/msg-1.eml"), last_built_);
  }
  {
    // Without 8BITMIME the parameter is left out.
    auto peer = start("starttls", {"--smtputf8", "--no-8bitmime"});
    auto code = submit(config(peer->port()), e);
    ASSERT_TRUE(code) << smtp_outcome_detail(code.error());
    EXPECT_NE(events().find("MAIL me@example.org SMTPUTF8\n"), std::string::npos) << events();
  }
}

TEST_F(SmtpPeerTest, CertificatesPinnedOrChainedToTheAccountCa) {
  {
    // The account pins another certificate than the one the server shows.
    auto peer = start("starttls");
    SmtpConfig cfg = config(peer->port());
    // other.crt names the same hosts as server.crt, so the refusal cannot come from a wrong name.
    cfg.extra_ca_pem = read_file(*certs_ / "other.crt");
    auto code = submit(cfg);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), SmtpOutcome::tls_failed());
    EXPECT_EQ(events().find("AUTH"), std::string::npos) << "no credentials after a pin mismatch";
  }
  {
    // A private CA as extra root: the leaf for "localhost" is accepted by name.
    auto peer = start("implicit", {}, "leaf");
    SmtpConfig cfg = config(peer->port(), false);
    // Must be localhost, the one name in the leaf's subjectAltName.
    cfg.host = "localhost";
    cfg.extra_ca_pem = read_file(*certs_ / "ca.crt");
    auto code = submit(cfg);
    EXPECT_TRUE(code) << smtp_outcome_detail(code.error());
    // The same CA does not vouch for another name.
    cfg.host = "127.0.0.1";
    // Runs against the same peer and CA with just the host changed, which isolates the name check.
    auto wrong_name = submit(cfg);
    ASSERT_FALSE(wrong_name);
    EXPECT_EQ(wrong_name.error(), SmtpOutcome::tls_failed());
  }
  {
    // No extra trust at all: a self-signed server fails verification.
    auto peer = start("implicit");
    SmtpConfig cfg = config(peer->port(), false);
    // config() puts the server certificate in as extra trust, so it is taken out here.
    cfg.extra_ca_pem.reset();
    auto code = submit(cfg);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), SmtpOutcome::tls_failed());
  }
}

TEST_F(SmtpPeerTest, UnreachableHost) {
  // A port that was just free: nothing listens there.
  std::uint16_t port = 0;
  {
    // The peer is stopped and waited for when the block ends, so its port is closed before the
    // connect below. Mode "none" is enough, as only the port number is used.
    auto peer = start("none");
    port = peer->port();
  }
  auto code = run_coro(smtp_connect(config(port)));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), SmtpOutcome::host_unreachable(false));
  EXPECT_EQ(smtp_outcome_to_connector_error(code.error()).display(),
            "network/transport error: smtp: could not connect (no greeting); smtp_failure host_unreachable");
}

TEST_F(SmtpPeerTest, NoopCheck) {
  {
    auto peer = start("starttls");
    auto check = run_coro(smtp_check(config(peer->port())));
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_EQ(*check, (SmtpCheck{true, "smtp ok"}));
    EXPECT_NE(events().find("NOOP"), std::string::npos);
  }
  {
    auto peer = start("starttls", {"--noop-reply", "502 5.5.1 Not implemented"});
    // A rejected NOOP gives a check value holding false, whereas the failed login in the next
    // block gives an error: here the session itself worked.
    auto check = run_coro(smtp_check(config(peer->port())));
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, (SmtpCheck{false, "smtp noop rejected"}));
  }
  {
    auto peer = start("starttls", {"--password", "nope"});
    auto check = run_coro(smtp_check(config(peer->port())));
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error(), ConnectorError::auth_failed("smtp"));
  }
}

}  // namespace
}  // namespace pellacrest::connectors
