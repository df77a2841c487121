// Dispatch against real peers on 127.0.0.1: aiosmtpd (STARTTLS, AUTH) takes the mail and
// Dovecot's Sent folder gets the same bytes marked \Seen; a 550 at RCPT releases the lock, a
// connection dropped after the text keeps it; and OpenSMTPD's own bounce of a sent Message-ID
// marks that message bounced only when it names the recipient the mail went to.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hub/tests/mail_test_support.hpp"
#include "hub/email/email_dispatch.hpp"
#include "hub/email/email_text.hpp"
#include "hub/email/message_view.hpp"
#include "hub/email/outgoing_record.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_state.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/clock.hpp"
#include "email-parser/stage1/stage1.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "tests/support/dovecot_maildir.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using pellacrest::testing::Dovecot;
namespace peer = connectors::testing;

// Sends mail through the hub's dispatch to live servers and checks what is left behind: the
// submitted file, the Sent copy, the message row with its delivery trace, and the dispatch lock.
// HubOnDisk carries the tests: it opens a store file, builds a hub with one account, and offers
// queue() to store the row and dispatch() to send. A mail's key names both its lock and its
// Message-ID, which ties the steps together. A second HubOnDisk over the same folder acts as a
// restart, which the crash test uses after killing a child process. The bounce test sends nothing
// through dispatch; it applies OpenSMTPD's reports to rows already set to sent.
constexpr const char* kAccount = "ch_SENDPEER";

std::string lf_only(std::string text) {
  // Drops each CR, so a text with CRLF line ends equals the same text stored with LF. Callers must
  // do this to both sides of a comparison.
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

int count_lines_starting(const std::string& text, std::string_view word) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(word, 0) == 0) ++n;
  return n;
}

// A hub over a store file in a temporary data folder, with one e-mail account.
class HubOnDisk {
 public:
  HubOnDisk() : HubOnDisk(fs::path()) {}
  // Over the data folder `folder` (kept), or a temporary one of its own when empty.
  explicit HubOnDisk(const fs::path& folder) : runtime_(core::Runtime::Options{2, 4}) {
    // own_ is set only when no folder was given; a folder passed in belongs to the caller and
    // stays after this hub is gone.
    if (folder.empty()) own_ = std::make_unique<pellacrest::test::TempDir>("pellacrest-send-peer");
    const fs::path data = own_ ? own_->path() : folder;
    std::array<std::uint8_t, 32> key{};
    // The same key at each opening, so a store file written by one HubOnDisk, even in another
    // process, can be opened by the next.
    key.fill(3);
    auto opened = hub::hub_store_open((data / "pellacrest-hub.sqlite").string(), key);
    // A constructor cannot use ASSERT, and no test can go on without a store.
    if (!opened) std::abort();
    store = *opened;
    state = hub_runtime_build(runtime_, "bz_peer", "dev-peer", hub::DeviceProfile::desktop_ac, store);
    state->data_dir = data;
    state->channels_path = data / "channels.json";
    // Members are initialised before the constructor body runs, so events exists here although it
    // is declared last.
    hub::hub_set_notifier(*state, events);
    (*hub::hub_channels_write(*state))[kAccount] =
        Json{{"channelAccountId", kAccount}, {"kind", "email_imap"}, {"senderAddress", "alice@example.org"}};
  }

  void connect(const connectors::ConnectorConfig& config) {
    // May be called again on the same hub: the test with two servers in turn connects once for
    // each of them.
    hub::channel_connector_install(*state, std::make_shared<connectors::EmailConnector>(config));
  }

  static connectors::OutgoingEmail mail(std::string lock, std::string to = "bob@example.net") {
    connectors::OutgoingEmail e;
    e.channel_account_id = kAccount;
    e.key = std::move(lock);
    e.to = std::move(to);
    e.subject = "Re: the quote";
    e.text = "Thanks, the quote is fine.\nAnn\n";
    return e;
  }

  // What the drafts code does before dispatch: the row stored as "queued".
  hub::CanonicalMessage queue(const connectors::OutgoingEmail& e) {
    auto record = outgoing_message_record(*state, e, "<" + e.key + "@example.org>", 1000, hub::ChannelKind::email_imap);
    EXPECT_TRUE(record);
    EXPECT_TRUE(hub::store_message_insert(*store, *record));
    // Besides marking the stored row, this emits the "queued" event that the first test expects
    // ahead of "sent".
    message_send_state_set(*state, *record, hub::SendState::queued, std::nullopt);
    return *record;
  }

  DispatchOutcome dispatch(connectors::OutgoingEmail e) {
    // Blocks until the dispatch has finished, so a test can read the store, the events and the
    // server's files right after it.
    return runtime_.block_on(dispatch_email(state, std::move(e), core::now_unix_ms()));
  }

  hub::MessageMeta meta(const std::string& id) {
    auto m = hub::store_message_meta_get(*store, id);
    // A failed read or an unknown id gives empty metadata, so the caller's comparison fails
    // instead of the test crashing.
    return m && *m ? **m : hub::MessageMeta{};
  }

  std::int64_t message_rows() {
    auto db = store->exec();
    auto st = db->prepare("SELECT COUNT(*) FROM messages");
    if (!st) return -1;
    auto row = st->step();
    // Two checks: the step itself must succeed, and it must have produced a row.
    return row && *row ? st->column_int64(0) : -1;
  }

 private:
  // Declared first and so destroyed last: the state, the store and the runtime are gone before the
  // temporary folder object is.
  std::unique_ptr<pellacrest::test::TempDir> own_;
  core::Runtime runtime_;

 public:
  std::shared_ptr<hub::SqliteHubStore> store;
  HubStateHandle state;
  std::shared_ptr<hub::mail_test::RecordingNotifier> events = std::make_shared<mail_test::RecordingNotifier>();
};

// aiosmtpd for submission; Dovecot for the copy, or no copy without one.
connectors::ConnectorConfig account_config(std::uint16_t smtp_port, const std::string& smtp_ca_pem,
                                           const Dovecot* dovecot) {
  connectors::ConnectorConfig c;
  c.smtp = connectors::smtp_session_config(kAccount, "127.0.0.1", smtp_port, "alice@example.org",
                                           connectors::MailCredentials::password("alice", "secret"), true);
  c.smtp.extra_ca_pem = smtp_ca_pem;
  c.smtp.timeout_ms = 3000;
  if (dovecot) {
    c.imap = connectors::imap_session_config(kAccount, "127.0.0.1", dovecot->imaps_port,
                                             connectors::MailCredentials::password("alice", "secret"),
                                             connectors::ImapSecurity::implicit_tls);
    c.imap.extra_ca_pem = dovecot->ca_pem;
    c.imap.timeout_ms = 20000;
  } else {
    // Without Dovecot only the account id is filled in and the copy is switched off, so dispatch
    // needs no IMAP server.
    c.imap.channel_account_id = kAccount;
    c.imap.sent_copy = false;
  }
  return c;
}

class DispatchPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    have_smtpd_ = peer::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
    if (!have_smtpd_) return;
    certs_ = new peer::TempDir();
    peer::make_self_signed(*certs_, "smtp", "IP:127.0.0.1,DNS:localhost");
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { REQUIRE_PEER(have_smtpd_, "/usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)"); }

  std::unique_ptr<peer::PeerProcess> smtpd(const std::string& record, std::vector<std::string> extra) {
    // The caller chooses the record folder, because the tests read msg-1.eml and events.log from
    // it.
    std::vector<std::string> argv = {"/usr/bin/python3", peer::source_dir() + "/tests/peers/smtpd.py", "--record",
                                     record, "--tls", "starttls", "--cert", *certs_ / "smtp.crt", "--key",
                                     *certs_ / "smtp.key"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<peer::PeerProcess>(argv);
    EXPECT_TRUE(p->ready());
    return p;
  }

  static connectors::ConnectorConfig config(std::uint16_t smtp_port, const Dovecot* dovecot) {
    // The server's self-signed certificate is passed as an extra CA, so STARTTLS succeeds without
    // changing the system's certificates.
    return account_config(smtp_port, peer::read_file(*certs_ / "smtp.crt"), dovecot);
  }

  static inline bool have_smtpd_ = false;
  static inline peer::TempDir* certs_ = nullptr;
};

TEST_F(DispatchPeers, AcceptedMailIsFiledInSentSeenAndTheQueuedRowEndsSent) {
  // Checked here and not in SetUp, because the other tests of this fixture do without Dovecot.
  REQUIRE_PEER(Dovecot::installed(), "Dovecot /usr/sbin/dovecot (package dovecot-imapd)");
  Dovecot dovecot;
  dovecot.start();
  ASSERT_TRUE(dovecot.running) << "tests/peers/dovecot.sh failed to start Dovecot";
  peer::TempDir rec;
  auto server = smtpd(rec.path(), {});
  HubOnDisk hub;
  hub.connect(config(server->port(), &dovecot));
  auto email = HubOnDisk::mail("lock-ok");
  const auto queued = hub.queue(email);

  auto r = hub.dispatch(email);
  // Halted before the Maildir is read, so the server cannot move a file from new to cur during the
  // listing.
  dovecot.halt();
  ASSERT_TRUE(r) << r.error().error.message;
  EXPECT_EQ(r->external_message_id, "<lock-ok@example.org>");
  EXPECT_EQ(hub::sent_copy_answer(r->sent_copy), "stored");
  ASSERT_TRUE(r->message);
  EXPECT_EQ(r->message->id, queued.id);
  EXPECT_EQ(hub.message_rows(), 1) << "the queued row and the sent row are one row";

  const std::string submitted = peer::read_file(rec / "msg-1.eml");
  EXPECT_NE(submitted.find("Message-ID: <lock-ok@example.org>\r\n"), std::string::npos) << submitted;
  EXPECT_FALSE(fs::exists(rec / "msg-2.eml")) << "sent once";
  std::vector<fs::path> copies;
  // A delivered copy may lie in either folder, so both are searched and exactly one file is
  // expected in total.
  for (const char* sub : {"cur", "new"})
    for (const auto& f : fs::directory_iterator(dovecot.maildir() / ".Sent" / sub)) copies.push_back(f.path());
  ASSERT_EQ(copies.size(), 1u);
  const std::string name = copies[0].filename().string();
  // A Maildir name ends in ":2," and its flags in ASCII order, where S means seen. A flag that
  // sorts before S, as in ":2,FS", would make this check fail.
  EXPECT_NE(name.find(":2,S"), std::string::npos) << name << " is not marked \\Seen";
  EXPECT_EQ(lf_only(pellacrest::testing::read_whole_file(copies[0])), lf_only(submitted))
      << "the copy holds the submitted bytes";

  auto meta = hub.meta(queued.id);
  EXPECT_EQ(meta.send_state, hub::SendState::sent);
  // The order counts: the server's acceptance is recorded first, the Sent copy after it.
  ASSERT_EQ(meta.delivery_trace.size(), 2u);
  EXPECT_EQ(meta.delivery_trace[0].step, hub::DeliveryTraceStep::smtp_accepted);
  EXPECT_EQ(meta.delivery_trace[0].providerCode, "250");
  EXPECT_EQ(meta.delivery_trace[1].step, hub::DeliveryTraceStep::sent_copy_stored);
  EXPECT_EQ(hub.events->send_states(), (std::vector<std::string>{"queued", "sent"}));
  dovecot.stop();
}

TEST_F(DispatchPeers, RefusedRecipientReleasesTheLockAndADropAfterTheTextKeepsIt) {
  HubOnDisk hub;
  {
    // Both halves share one hub. The block ends the first server and its record folder before the
    // second server starts.
    peer::TempDir rec;
    auto server = smtpd(rec.path(), {"--rcpt-reply", "bob@example.net=550 5.1.1 No such user here"});
    hub.connect(config(server->port(), nullptr));
    const auto queued = hub.queue(HubOnDisk::mail("lock-550"));
    auto r = hub.dispatch(HubOnDisk::mail("lock-550"));
    ASSERT_FALSE(r);
    // A refusal at RCPT comes before the text, so nothing can have been sent and the mail may be
    // tried again.
    EXPECT_FALSE(r.error().lock_kept);
    EXPECT_STREQ(r.error().error.code, "recipient_refused");
    ASSERT_TRUE(r.error().error.extra);
    // The status and the enhanced status are taken out of the scripted reply "550 5.1.1 No such
    // user here", and the recipient is the one refused.
    EXPECT_EQ(r.error().error.extra->dump(),
              R"({"side":"smtp","smtpStatus":550,"enhancedStatus":"5.1.1","recipient":"bob@example.net"})");
    EXPECT_EQ(r.error().error.message.rfind("smtp: ", 0), 0u);
    auto trace = hub.meta(queued.id).delivery_trace;
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].step, hub::DeliveryTraceStep::smtp_refused);
    EXPECT_EQ(trace[0].providerCode, "550");
    ASSERT_TRUE(trace[0].facts);
    EXPECT_EQ(trace[0].facts->errorCode, "recipient_refused");
    // The test takes the lock itself. The outer result says that the call worked, the inner one
    // that the lock was free.
    auto again = hub::store_dispatch_lock_acquire(*hub.store, "lock-550", kAccount, 1);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again) << "the released lock can be taken again";
  }
  peer::TempDir rec;
  auto server = smtpd(rec.path(), {"--drop-after-data"});
  hub.connect(config(server->port(), nullptr));
  // No queue() call here: the lock works from the mail's key and needs no row stored beforehand.
  auto r = hub.dispatch(HubOnDisk::mail("lock-drop"));
  ASSERT_FALSE(r);
  // The server had the whole text before the connection dropped, so it may have accepted the mail.
  // Releasing the lock would allow a second copy to go out.
  EXPECT_TRUE(r.error().lock_kept);
  EXPECT_STREQ(r.error().error.code, "may_have_been_sent");
  // Kept as a snapshot: the log must be identical after the duplicate, which shows that not even a
  // new session was opened.
  const std::string seen = peer::read_file(rec / "events.log");
  EXPECT_EQ(count_lines_starting(seen, "DATA"), 1);
  auto dup = hub.dispatch(HubOnDisk::mail("lock-drop"));
  ASSERT_FALSE(dup);
  EXPECT_STREQ(dup.error().error.code, "duplicate_dispatch");
  EXPECT_TRUE(dup.error().lock_kept);
  EXPECT_EQ(peer::read_file(rec / "events.log"), seen) << "the duplicate never contacted the server";
}

TEST_F(DispatchPeers, ProviderKeptCopyMarksTheAccountOnce) {
  peer::TempDir rec;
  auto server = smtpd(rec.path(), {});
  HubOnDisk hub;
  auto c = config(server->port(), nullptr);
  // The provider's own SMTP files the copy: no IMAP connection is made for it.
  c.imap.host = "imap.gmail.com";
  // config() without Dovecot switched the copy off. With it on again, the "skipped" answer must
  // come from the provider's host and not from the switch.
  c.imap.sent_copy = true;
  hub.connect(c);
  const auto queued = hub.queue(HubOnDisk::mail("lock-gm-1"));
  auto r = hub.dispatch(HubOnDisk::mail("lock-gm-1"));
  ASSERT_TRUE(r) << r.error().error.message;
  EXPECT_EQ(hub::sent_copy_answer(r->sent_copy), "skipped");
  auto trace = hub.meta(queued.id).delivery_trace;
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[1].step, hub::DeliveryTraceStep::sent_copy_provider_kept);
  // The mark is checked twice, in the hub's memory here and in the file below, since it has to
  // outlast the process.
  EXPECT_EQ(hub::hub_channels_read(*hub.state)->at(kAccount).value("sentCopyByProvider", false), true);
  const fs::path file = *hub.state->channels_path;
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(peer::read_file(file).find("\"sentCopyByProvider\": true"), std::string::npos);
  // Already marked: the next send leaves the file alone.
  fs::remove(file);
  // The file was removed just above, so a second writing of the channel list would bring it back.
  ASSERT_TRUE(hub.dispatch(HubOnDisk::mail("lock-gm-2")));
  EXPECT_FALSE(fs::exists(file));
}

// The parent test hands the child its folder, port and certificate path through these variables;
// both sides use the same constants.
constexpr const char* kCrashDirEnv = "PELLACREST_TEST_CRASH_DIR";
constexpr const char* kCrashPortEnv = "PELLACREST_TEST_CRASH_SMTP_PORT";
constexpr const char* kCrashCaEnv = "PELLACREST_TEST_CRASH_SMTP_CA";

// The driver that dies: it queues and dispatches while aiosmtpd never answers the text.
TEST(DISABLED_DispatchCrashChild, Run) {
  // The DISABLED_ prefix keeps this out of ordinary runs. The parent test enables it by flag and
  // sets the three variables; without them it stops here.
  const char* dir = std::getenv(kCrashDirEnv);
  const char* port = std::getenv(kCrashPortEnv);
  const char* ca = std::getenv(kCrashCaEnv);
  ASSERT_TRUE(dir != nullptr && port != nullptr && ca != nullptr);
  HubOnDisk hub{fs::path(dir)};
  auto c = account_config(static_cast<std::uint16_t>(std::stoi(port)), peer::read_file(ca), nullptr);
  // Ten minutes, far beyond the parent's wait of about 30 seconds, so the child is still waiting
  // for the answer when it is killed.
  c.smtp.timeout_ms = 600000;
  hub.connect(c);
  hub.queue(HubOnDisk::mail("lock-crash"));
  (void)hub.dispatch(HubOnDisk::mail("lock-crash"));
}

TEST_F(DispatchPeers, KilledDuringTheTextTheLockStillRefusesASecondSend) {
  peer::TempDir rec;
  // Both folders belong to the parent, so the store file and the server's records outlast the
  // child.
  peer::TempDir data;
  auto server = smtpd(rec.path(), {"--hang-after-data"});

  // The child is this same test program, found through Linux's /proc, so it holds the driver test
  // above.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_strings;
  // The parent's own environment is copied first, so the child runs under the same settings plus
  // the three additions.
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kCrashDirEnv) + "=" + data.path());
  env_strings.push_back(std::string(kCrashPortEnv) + "=" + std::to_string(server->port()));
  env_strings.push_back(std::string(kCrashCaEnv) + "=" + (*certs_ / "smtp.crt"));
  std::vector<char*> envp;
  // The pointers are collected only after the last string was added: growth of the vector moves
  // the strings and would leave earlier pointers dangling. The array must end in a null pointer.
  for (auto& v : env_strings) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {self, "--gtest_filter=DISABLED_DispatchCrashChild.Run",
                                   "--gtest_also_run_disabled_tests", "--gtest_brief=1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // posix_spawn returns 0 on success and otherwise the error number itself, not -1.
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  // The text has arrived whole; the server will never answer it.
  bool arrived = false;
  // At most 600 rounds of 50 ms, about 30 seconds. The file appears only once the server has
  // received the text.
  for (int i = 0; i < 600 && !arrived; ++i) {
    arrived = fs::exists(rec / "msg-1.eml");
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child, SIGKILL);
  // SIGKILL cannot be caught, so the child runs no clean-up that might release the lock. Waiting
  // for it makes sure that it no longer has the store open. Both happen before the next assertion,
  // so a failed run leaves no child behind.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(arrived) << "the driver never sent the text";
  // Shows that the child died from the signal and did not finish its dispatch and exit first.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The restarted hub finds the lock row the dead process committed before sending.
  HubOnDisk hub{fs::path(data.path())};
  hub.connect(config(server->port(), nullptr));
  // The server is still running and reachable, so only the lock row can stop this send; a mail
  // that went out would appear as msg-2.eml.
  auto again = hub.dispatch(HubOnDisk::mail("lock-crash"));
  ASSERT_FALSE(again);
  EXPECT_STREQ(again.error().error.code, "duplicate_dispatch");
  EXPECT_TRUE(again.error().lock_kept);
  // The one row is what the child queued; the refused send adds none.
  EXPECT_EQ(hub.message_rows(), 1);
  EXPECT_FALSE(fs::exists(rec / "msg-2.eml")) << "aiosmtpd holds one message";
}

// One real bounce from OpenSMTPD for the Message-ID (tests/peers/opensmtpd_bounce.sh).
std::optional<email_parser::DsnInfo> opensmtpd_bounce(const std::string& message_id) {
  pellacrest::test::TempDir work{"pellacrest-opensmtpd"};
  const std::string out = work.file("bounce.out");
  const std::string cmd = "/bin/bash " + peer::source_dir() + "/tests/peers/opensmtpd_bounce.sh " +
                          work.path().string() + " " + message_id + " >" + out + " 2>" + work.file("bounce.err");
  // A non-zero exit from the script gives an empty result, which the caller reports as no readable
  // bounce.
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::string path = peer::read_file(out);
  // The script prints the path of the bounce file; only its first line is kept. Without a line
  // break, find gives npos and the whole text stays.
  path = path.substr(0, path.find('\n'));
  const std::string raw = peer::read_file(path);
  auto parsed = email_parser::email_parse_stage1(core::as_bytes(raw), kAccount, "imap.sender.test");
  if (!parsed) return std::nullopt;
  // Still empty when the message could be parsed but is no delivery report.
  return parsed->dsn;
}

// The stored report message itself, as the sync pass keeps it.
hub::CanonicalMessage bounce_row(const std::string& id) {
  hub::CanonicalMessage m;
  // The id goes into the Message-ID, the idempotency key and the thread as well, so two reports
  // never share a row or a thread.
  m.id = id;
  m.channel_account_id = kAccount;
  m.external_message_id = "<" + id + "@mx.sender.test>";
  m.idempotency_key = "idem-" + id;
  m.thread_id = "dsn:" + id;
  m.sender_handle = "MAILER-DAEMON@mx.sender.test";
  m.recipient_handle = "ann@sender.test";
  m.subject = "Delivery status notification";
  m.original_text = "bounce";
  m.received_at_ms = 2000;
  return m;
}

TEST(DispatchBounce, OpenSmtpdBounceMarksOnlyTheMessageToTheRefusedRecipient) {
  // Running OpenSMTPD takes both an executable smtpd and root rights, so both are checked before a
  // hub is built.
  REQUIRE_PEER(::access("/usr/sbin/smtpd", X_OK) == 0 && ::geteuid() == 0,
               "OpenSMTPD /usr/sbin/smtpd (package opensmtpd), started as root");
  HubOnDisk hub;
  // Two sent mails; OpenSMTPD refuses nosuchuser@far.test for both Message-IDs.
  const auto to_refused = hub.queue(HubOnDisk::mail("bounce-1", "nosuchuser@far.test"));
  const auto to_other = hub.queue(HubOnDisk::mail("bounce-2", "someone@far.test"));
  // Set to sent directly, because the test concerns only what a later bounce does to a sent mail.
  for (const auto& m : {to_refused, to_other}) message_send_state_set(*hub.state, m, hub::SendState::sent, std::nullopt);

  std::vector<hub::DeliveryStatusReport> reports;
  for (const auto& m : {to_refused, to_other}) {
    auto dsn = opensmtpd_bounce(hub::trim_then_check(m.external_message_id));
    ASSERT_TRUE(dsn) << "OpenSMTPD produced no readable bounce";
    // The size grows at the end of each round, so the rows become dsn-1 and dsn-2. The row is
    // stored before the report that refers to it is applied.
    const auto report_row = bounce_row("dsn-" + std::to_string(reports.size() + 1));
    ASSERT_TRUE(hub::store_message_insert(*hub.store, report_row));
    reports.push_back({report_row.id, kAccount, dsn->category, dsn->bounced_message_id, dsn->recipient,
                       dsn->reporting_mta});
  }
  hub::bounce_reports_apply(*hub.state, reports);

  auto bounced = hub.meta(to_refused.id);
  EXPECT_EQ(bounced.send_state, hub::SendState::bounced);
  EXPECT_EQ(bounced.bounce_reason, "mailbox_not_found");
  EXPECT_EQ(bounced.bounced_recipient, "nosuchuser@far.test");
  EXPECT_EQ(bounced.bounce_reported_by, "mx.sender.test");
  // A matching Message-ID alone is not enough: this mail keeps its state because the report names
  // a recipient it was not sent to.
  EXPECT_EQ(hub.meta(to_other.id).send_state, hub::SendState::sent);

  auto first = hub::store_message_get(*hub.store, reports[0].message_id);
  auto second = hub::store_message_get(*hub.store, reports[1].message_id);
  // Each pair checks first that the lookup worked and then that a row was found, before both are
  // dereferenced below.
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(message_view_json(*hub.store, **first)["bounceOf"]["messageId"], to_refused.id);
  const Json view = message_view_json(*hub.store, **second);
  ASSERT_TRUE(view.contains("bounceOf"));
  // The unmatched report still shows whom it was about, but its messageId is null, so it points to
  // no sent mail.
  EXPECT_TRUE(view["bounceOf"]["messageId"].is_null()) << view.dump();
  EXPECT_EQ(view["bounceOf"]["recipient"], "nosuchuser@far.test");
}

}  // namespace
}  // namespace pellacrest::hub
