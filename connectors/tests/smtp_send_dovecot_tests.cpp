// Sending with the sent copy: aiosmtpd (tests/peers/smtpd.py) takes the submission, Dovecot
// (tests/peers/dovecot.sh) keeps the copy. Also the connector's combined check over both.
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

// Controls Dovecot through two script runs, start and stop, tied together by dir. running turns
// true only after the script exits with 0 and a nonzero port has been read, so a failure at either
// step leaves it false.
struct DovecotPeer {
  std::string dir;
  std::uint16_t imaps_port = 0;
  bool running = false;

  static std::string script() { return testing::source_dir() + "/tests/peers/dovecot.sh"; }
  void start(const std::string& where) {
    dir = where;
    if (testing::run_command({"/bin/sh", script(), "start", dir}) != 0) return;
    const std::string env = read_file(dir + "/ports.env");
    const auto at = env.find("IMAPS_PORT=");
    if (at == std::string::npos) return;
    // 11 is the length of "IMAPS_PORT=". For "IMAPS_PORT=10993" followed by a newline, stoi reads
    // 10993 and stops at the line end, so later entries do not matter.
    imaps_port = static_cast<std::uint16_t>(std::stoi(env.substr(at + 11)));
    running = imaps_port != 0;
  }
  void stop() {
    // The check is on dir, not on running: a start that failed halfway still gets its stop, while
    // a start that was never called runs nothing.
    if (!dir.empty()) testing::run_command({"/bin/sh", script(), "stop", dir});
  }
};

// What the Sent folder holds: each message's bytes and whether it carries \Seen.
struct SentMessage {
  std::string bytes;
  bool seen = false;
};

// Logs in on a connection of its own, lists the UIDs, then fetches body and flags one message at a
// time. A failed login, select or search gives an empty list, the same as an empty folder.
boost::asio::awaitable<std::vector<SentMessage>> sent_folder(ImapConfig config) {
  std::vector<SentMessage> out;
  auto conn = co_await imap_connect_and_login(config);
  if (!conn) co_return out;
  // EXAMINE opens the folder read-only, so fetching a body here cannot set \Seen and spoil the
  // flag the tests look at.
  if (!co_await imap_select_mailbox(*conn, "EXAMINE", "Sent")) co_return out;
  auto uids = co_await imap_uid_search(*conn, "ALL");
  if (!uids) co_return out;
  for (std::uint32_t uid : *uids) {
    SentMessage m;
    auto body = co_await imap_fetch_body(*conn, uid);
    // A body that cannot be fetched leaves bytes empty, but the message still gets its entry, so
    // the size of the list stays the number of UIDs found.
    if (body)
      if (const auto* fetched = std::get_if<FetchedBody>(&*body)) m.bytes = std::string(fetched->raw.begin(), fetched->raw.end());
    auto flags = co_await imap_command(*conn, "UID FETCH " + std::to_string(uid) + " (FLAGS)");
    if (flags)
      for (const auto& item : flags->items)
        if (const auto* line = std::get_if<ImapLine>(&item)) m.seen = m.seen || line->text.find("\\Seen") != std::string::npos;
    out.push_back(std::move(m));
  }
  co_await imap_logout(*conn);
  co_return out;
}

// One Dovecot and one certificate serve the whole suite, while each test starts its own SMTP
// peers. Sent keeps the copies of earlier tests, so a test must compare with the count it took
// first and not expect an empty folder.
class SendWithCopyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    have_smtpd_ = testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
    have_dovecot_ = testing::file_exists("/usr/sbin/dovecot");
    // Leaving here keeps dir_ null and dovecot_ unstarted. SetUp then has to stop each test before
    // it reaches smtpd() or config(), which dereference dir_.
    if (!have_smtpd_ || !have_dovecot_) return;
    dir_ = new TempDir();
    // Its own top folder: the server runs as nobody and must reach every path below it.
    dovecot_dir_ = new TempDir();
    dovecot_.start(dovecot_dir_->path());
    testing::make_self_signed(*dir_, "smtp", "IP:127.0.0.1,DNS:localhost");
  }
  static void TearDownTestSuite() {
    // The server has to stop before its folder is deleted, as its files lie there. If the setup
    // returned early, dir is empty and both deletes act on null, which does nothing.
    dovecot_.stop();
    delete dovecot_dir_;
    dovecot_dir_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_PEER(have_smtpd_, "/usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)");
    REQUIRE_PEER(have_dovecot_, "Dovecot /usr/sbin/dovecot (package dovecot-imapd)");
    ASSERT_TRUE(dovecot_.running) << "tests/peers/dovecot.sh failed to start Dovecot";
  }

  // Starts an SMTP peer that offers STARTTLS. Within one test the record folders are numbered
  // upwards, and record_ names the one of the peer started last, so read it before starting
  // another.
  std::unique_ptr<PeerProcess> smtpd(std::vector<std::string> extra = {}) {
    record_ = dir_->path() + "/rec-" + std::to_string(++peers_);
    std::vector<std::string> argv = {"/usr/bin/python3", testing::source_dir() + "/tests/peers/smtpd.py", "--record",
                                     record_, "--tls", "starttls", "--cert", *dir_ / "smtp.crt", "--key",
                                     *dir_ / "smtp.key"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<PeerProcess>(argv);
    EXPECT_TRUE(peer->ready());
    return peer;
  }

  ConnectorConfig config(std::uint16_t smtp_port) const {
    ConnectorConfig c;
    c.imap = imap_session_config("ch_1", "127.0.0.1", dovecot_.imaps_port, MailCredentials::password("alice", "secret"),
                                 ImapSecurity::implicit_tls);
    c.imap.extra_ca_pem = read_file(dovecot_.dir + "/ca.pem");
    c.imap.timeout_ms = 10000;
    c.smtp = smtp_session_config("ch_1", "127.0.0.1", smtp_port, "alice@example.org",
                                 MailCredentials::password("alice", "secret"), true);
    c.smtp.extra_ca_pem = read_file(*dir_ / "smtp.crt");
    c.smtp.timeout_ms = 10000;
    return c;
  }

  static OutgoingEmail email(std::string key) {
    OutgoingEmail e;
    e.channel_account_id = "ch_1";
    e.key = std::move(key);
    e.to = "Bob <bob@example.net>";
    e.cc = {"c1@example.net", "c2@example.net"};
    e.subject = "Re: Angebot für Köln";
    e.text = "Danke!\n.\nBis bald.\n";
    e.references = {"<a@x>", "b@y"};
    return e;
  }

  std::vector<SentMessage> sent(const ConnectorConfig& c) { return run_coro(sent_folder(c.imap)); }

  static inline bool have_smtpd_ = false;
  static inline bool have_dovecot_ = false;
  static inline TempDir* dir_ = nullptr;
  static inline TempDir* dovecot_dir_ = nullptr;
  static inline DovecotPeer dovecot_;
  int peers_ = 0;
  std::string record_;
};

TEST_F(SendWithCopyTest, AcceptedMessageIsFiledSeenAndByteIdentical) {
  auto peer = smtpd();
  const ConnectorConfig cfg = config(peer->port());
  const std::size_t before = sent(cfg).size();
  auto result = run_coro(send_email_and_file_sent(cfg, email("send-1")));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->receipt.channel_account_id, "ch_1");
  EXPECT_EQ(result->receipt.key, "send-1");
  EXPECT_EQ(result->receipt.message_id, "<send-1@example.org>");
  EXPECT_EQ(result->receipt.thread_reference, "<a@x>");
  EXPECT_EQ(result->receipt.reply_code, "250");
  EXPECT_GT(result->receipt.accepted_at_ms, 0);
  EXPECT_EQ(result->sent_copy, SentCopyOutcome::stored("Sent"));

  const auto folder = sent(cfg);
  ASSERT_EQ(folder.size(), before + 1);
  const std::string submitted = read_file(record_ + "/msg-1.eml");
  ASSERT_FALSE(submitted.empty());
  // back() takes the new copy to be the last UID listed. It is compared with what the SMTP peer
  // received, so any difference in headers, encoding or line ends between submission and copy
  // fails here.
  EXPECT_EQ(folder.back().bytes, submitted);
  EXPECT_TRUE(folder.back().seen);
  EXPECT_NE(submitted.find("Message-ID: <send-1@example.org>\r\n"), std::string::npos);
}

TEST_F(SendWithCopyTest, RefusedSecondCcGivesRecipientRefusalAndNoCopy) {
  // The peer is told to refuse only c2, which shows that one refused recipient fails the whole
  // send: no receipt and no copy.
  auto peer = smtpd({"--rcpt-reply", "c2@example.net=550 5.1.1 No such user here"});
  const ConnectorConfig cfg = config(peer->port());
  const std::size_t before = sent(cfg).size();
  auto result = run_coro(send_email_and_file_sent(cfg, email("send-2")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ConnectorError::protocol(
                                "smtp", "smtp_failure recipient_refused status=550 enhanced=5.1.1 recipient=c2@example.net"));
  EXPECT_EQ(connector_error_smtp_outcome(result.error()),
            SmtpOutcome::recipient_refused("c2@example.net", 550, "5.1.1"));
  EXPECT_EQ(sent(cfg).size(), before);
}

TEST_F(SendWithCopyTest, CopyOutcomesBesideAValidReceipt) {
  auto peer = smtpd();
  struct Case {
    const char* name;
    std::function<void(ConnectorConfig&)> change;
    SentCopyOutcome expected;
  };
  const Case cases[] = {
      {"turned off", [](ConnectorConfig& c) { c.imap.sent_copy = false; }, SentCopyOutcome::turned_off()},
      // No IMAP traffic at all: this host is never resolved.
      {"provider keeps copies", [](ConnectorConfig& c) { c.imap.host = "IMAP.GMAIL.COM"; }, SentCopyOutcome::provider_kept()},
      {"login refused", [](ConnectorConfig& c) { c.imap.credentials = MailCredentials::password("alice", "wrong"); },
       SentCopyOutcome::failed("authentication failed for imap")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorConfig cfg = config(peer->port());
    // Counts through an unchanged config, since the case's own may hold a wrong password or a host
    // that is not Dovecot.
    const std::size_t before = sent(config(peer->port())).size();
    c.change(cfg);
    auto result = run_coro(send_email_and_file_sent(cfg, email(std::string("copy-") + c.name[0])));
    // The send succeeds even when filing fails: the server has accepted the message, so a copy
    // problem must not look like a failed send.
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->receipt.reply_code, "250");
    EXPECT_EQ(result->sent_copy, c.expected);
    EXPECT_EQ(sent(config(peer->port())).size(), before);
  }
}

TEST_F(SendWithCopyTest, CombinedCheck) {
  {
    auto peer = smtpd();
    auto report = run_coro(email_connector_check(config(peer->port())));
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, (CheckReport{true, "imap: imap ok; smtp: smtp ok"}));
  }
  {
    auto peer = smtpd({"--noop-reply", "502 5.5.1 Not implemented"});
    // A rejected NOOP yields a report holding false, not an error, and the IMAP half still appears
    // in its text.
    auto report = run_coro(email_connector_check(config(peer->port())));
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, (CheckReport{false, "imap: imap ok; smtp: smtp noop rejected"}));
  }
  {
    // A wrong IMAP password fails the check before any SMTP connection is made.
    auto peer = smtpd();
    ConnectorConfig cfg = config(peer->port());
    cfg.imap.credentials = MailCredentials::password("alice", "wrong");
    auto report = run_coro(email_connector_check(cfg));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), ConnectorError::auth_failed("imap"));
    // read_file gives "" for an empty log and for one never created, so this holds whether or not
    // the peer makes the file before a client connects.
    EXPECT_EQ(read_file(record_ + "/events.log"), "");
  }
  {
    auto peer = smtpd();
    ConnectorConfig cfg = config(peer->port());
    cfg.imap.folder = "NoSuchFolder";
    auto report = run_coro(email_connector_check(cfg));
    ASSERT_FALSE(report);
    EXPECT_TRUE(connector_error_is_folder_not_found(report.error())) << report.error().display();
  }
}

}  // namespace
}  // namespace pellacrest::connectors
