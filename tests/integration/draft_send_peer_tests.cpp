// Draft send against real servers: aiosmtpd (tests/peers/smtpd.py, STARTTLS and AUTH) takes the
// submission and Dovecot (tests/peers/dovecot.sh) holds both the thread the reply answers, synced
// and parsed from its .eml files, and the Sent folder that gets the copy. Also a send process
// killed while the server sits on the message text.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hub/tests/mail_test_support.hpp"
#include "hub/drafts/draft_send.hpp"
#include "hub/drafts/drafts.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_open_repairs.hpp"
#include "hub/runtime/hub_state.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/imap/imap_client.hpp"
#include "connectors/smtp/send_session.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/encoding.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "tests/support/dovecot_suite.hpp"
#include "tests/support/hub_test_pass.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::hub {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A test starts an SMTP peer, opens a hub on its port, syncs the seeded folder into the store,
// drafts a reply on a thread and sends it. The outcome is then checked from several sides: the
// send's JSON answer, the files the peer recorded, the Sent folder and the rows left in the store.
// That order matters, because the draft takes its recipient, subject and ids from stored mail. The
// mail server and its seeded folder are shared by the suite, while the store file, runtime and hub
// state belong to one test.
constexpr const char* kAccount = "ch_01JSENDDRAFTPEER0000000000";
constexpr const char* kFolder = "Replies";
// Sets the length of the first thread; two more mails follow it, so the folder holds 14. The count
// checks in sync_thread and outgoing_rows rely on that +2.
constexpr std::uint32_t kThreadSize = 12;

// A fixed key, because the hub reopened after the kill and the driver process must open the same
// store file with the key it was created with.
std::array<std::uint8_t, 32> store_key() {
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  return key;
}

// Twelve replies to a root this mailbox never got (so the root is not among the stored ids),
// then a second thread whose newest mail is hostile: its Subject decodes to a line break and a
// Bcc header, it has no Message-ID, and one References id holds a space.
std::string thread_message(std::uint32_t uid, std::int64_t date_s) {
  const std::string date = testing::rfc822_date(date_s);
  if (uid <= kThreadSize) {
    // References grow as in a real thread: uid 3 lists root1, m1 and m2 and answers m2, while uid
    // 1 has only the root to point at. By uid 12 the chain is long enough for the reply's
    // References to be shortened.
    std::string refs = "<root1@example.net>";
    for (std::uint32_t i = 1; i < uid; ++i) refs += fmt::format(" <m{}@example.net>", i);
    const std::string parent = uid == 1 ? "<root1@example.net>" : fmt::format("<m{}@example.net>", uid - 1);
    return fmt::format(
        "From: Ann <ann@example.net>\r\nTo: alice@example.org\r\nSubject: Re: Plans\r\nDate: {}\r\n"
        "Message-ID: <m{}@example.net>\r\nIn-Reply-To: {}\r\nReferences: {}\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nPart {} of the plans.\r\n",
        date, uid, parent, refs, uid);
  }
  // Uid 13 opens the second thread and is the last mail in it with a Message-ID of its own, so a
  // reply to that thread has to fall back to t1.
  if (uid == kThreadSize + 1) {
    return fmt::format(
        "From: Ann <ann@example.net>\r\nTo: alice@example.org\r\nSubject: Lunch\r\nDate: {}\r\n"
        "Message-ID: <t1@example.net>\r\nReferences: <root2@example.net>\r\nIn-Reply-To: <root2@example.net>\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nLunch on Friday?\r\n",
        date);
  }
  // Base64 hides the line break inside one encoded word, so the seeded mail is itself well formed
  // and the break appears only once the Subject is decoded.
  const std::string_view decoded = "Lunch\r\nBcc: x@evil.test";
  const std::string subject = core::base64_encode(core::as_bytes(decoded));
  return fmt::format(
      "From: Ann <ann@example.net>\r\nTo: alice@example.org\r\nSubject: =?UTF-8?B?{}?=\r\nDate: {}\r\n"
      "References: <root2@example.net> <t1@example.net> <a b@example.net>\r\nIn-Reply-To: <t1@example.net>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nOr Saturday.\r\n",
      subject, date);
}

// Each message in the Sent folder: its bytes and whether it carries \Seen.
struct SentCopy {
  std::string bytes;
  bool seen = false;
};

// Failure to connect, open the folder or search gives an empty list rather than an error, so
// callers must check that the copy they expect is there.
boost::asio::awaitable<std::vector<SentCopy>> sent_folder(connectors::ImapConfig config) {
  std::vector<SentCopy> out;
  auto conn = co_await connectors::imap_connect_and_login(config);
  if (!conn) co_return out;
  // EXAMINE opens the folder read-only, so fetching a body below cannot set \Seen; a flag found
  // afterwards was there before this look.
  if (!co_await connectors::imap_select_mailbox(*conn, "EXAMINE", "Sent")) co_return out;
  auto uids = co_await connectors::imap_uid_search(*conn, "ALL");
  if (!uids) co_return out;
  for (std::uint32_t uid : *uids) {
    SentCopy m;
    auto body = co_await connectors::imap_fetch_body(*conn, uid);
    // A failed or different fetch leaves the bytes empty but the entry is still listed; header_of
    // then finds no Message-ID in it, so it matches no expected mail.
    if (body)
      if (const auto* fetched = std::get_if<connectors::FetchedBody>(&*body))
        m.bytes = std::string(fetched->raw.begin(), fetched->raw.end());
    auto flags = co_await connectors::imap_command(*conn, "UID FETCH " + std::to_string(uid) + " (FLAGS)");
    if (flags)
      for (const auto& item : flags->items)
        if (const auto* line = std::get_if<connectors::ImapLine>(&item))
          m.seen = m.seen || line->text.find("\\Seen") != std::string::npos;
    out.push_back(std::move(m));
  }
  co_await connectors::imap_logout(*conn);
  co_return out;
}

// The value of one header of a CRLF message, unfolded.
std::string header_of(const std::string& bytes, const std::string& name) {
  // Only the part before the first blank line is searched, so text in the body that looks like a
  // header is not found.
  const std::string head = bytes.substr(0, bytes.find("\r\n\r\n"));
  // The leading line break ties the name to the start of a line, so "To" cannot match inside
  // "Reply-To". The head gets the same prefix below so that its very first header can match too.
  // The match is case-sensitive and needs one space after the colon.
  const std::string key = "\r\n" + name + ": ";
  auto at = ("\r\n" + head).find(key);
  if (at == std::string::npos) return {};
  std::string value;
  std::string rest = ("\r\n" + head).substr(at + key.size());
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest.compare(i, 2, "\r\n") == 0) {
      // A line break followed by a space or tab is a fold: the break is dropped and the white
      // space kept, so "a\r\n b" reads as "a b". A line break before anything else ends the value.
      if (i + 2 < rest.size() && (rest[i + 2] == ' ' || rest[i + 2] == '\t')) {
        i += 2;
        continue;
      }
      break;
    }
    value += rest[i++];
  }
  return value;
}

// A directory that does not exist yet counts as 0, since the error code overload yields an empty
// range instead of throwing. That lets a test poll before the peer has recorded anything.
int count_files(const std::string& dir, const std::string& suffix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().string().ends_with(suffix)) ++n;
  return n;
}

// Suite-wide state is static and built once; everything a single send can change locally is a
// plain member and starts fresh in each test.
class DraftSendPeer : public testing::DovecotSuite {
 protected:
  static void SetUpTestSuite() {
    // Importing the module is the probe: exit status 0 means both the interpreter and aiosmtpd are
    // present. When either peer is missing, setup stops before making certificates or starting a
    // server, and SetUp's checks deal with it for each test.
    have_smtpd_ = connectors::testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
    if (!have_smtpd_ || !testing::Dovecot::installed()) return;
    certs_ = new connectors::testing::TempDir();
    connectors::testing::make_self_signed(*certs_, "smtp", "IP:127.0.0.1,DNS:localhost");
    // This function hides the base class's, so the base must be called by hand, and before
    // seeding, which needs the running server.
    DovecotSuite::SetUpTestSuite();
    testing::seed_folder(dovecot_, kFolder, kThreadSize + 2, 4100, thread_message);
  }
  static void TearDownTestSuite() {
    DovecotSuite::TearDownTestSuite();
    // Still correct when setup returned early, because deleting a null pointer does nothing.
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_PEER(have_smtpd_, "/usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)");
    DovecotSuite::SetUp();
    if (set_up_failed()) return;
    dir_ = std::make_unique<connectors::testing::TempDir>();
  }
  void TearDown() override {
    // The state was built on the runtime, so it is released before the runtime stops.
    state_.reset();
    runtime_.stop();
  }

  // The kill driver builds this same path from the directory it is handed, so the file name must
  // stay equal in both places.
  std::string store_path() const { return *dir_ / "pellacrest-hub.sqlite"; }

  std::unique_ptr<connectors::testing::PeerProcess> smtpd(std::vector<std::string> extra = {}) {
    // Each peer records into its own directory (rec-1, rec-2, ...) and record_ moves to the
    // newest, so after a second peer starts, counts and reads no longer see the first one's files.
    record_ = *dir_ / ("rec-" + std::to_string(++peers_));
    std::vector<std::string> argv = {"/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/smtpd.py",
                                     "--record", record_, "--tls", "starttls", "--cert", *certs_ / "smtp.crt", "--key",
                                     *certs_ / "smtp.key"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<connectors::testing::PeerProcess>(argv);
    EXPECT_TRUE(peer->ready());
    return peer;
  }

  // Host, login and certificate match what smtpd() starts; the IMAP half comes from the suite's
  // Dovecot.
  static connectors::ConnectorConfig config(std::uint16_t smtp_port, std::uint64_t smtp_timeout_ms = 10000) {
    connectors::ConnectorConfig c = config_for(kAccount, kFolder);
    c.smtp = connectors::smtp_session_config(kAccount, "127.0.0.1", smtp_port, "alice@example.org",
                                             connectors::MailCredentials::password("alice", "secret"), true);
    // The peer's certificate is self-signed, so the certificate itself has to be given as the
    // authority that vouches for it.
    c.smtp.extra_ca_pem = connectors::testing::read_file(*certs_ / "smtp.crt");
    c.smtp.timeout_ms = smtp_timeout_ms;
    return c;
  }

  // A hub over the store file with the account connected to the given SMTP port.
  void open_hub(std::uint16_t smtp_port) {
    // Running this again on the same file stands in for a restart. It does not call the hub-open
    // repairs, so a test can look at an interrupted attempt before and after them.
    auto store = hub::hub_store_open(store_path(), store_key());
    ASSERT_TRUE(store);
    store_ = *store;
    state_ = hub_runtime_build(runtime_, "bz_local", "dev-1", hub::DeviceProfile::desktop_ac, store_);
    hub::hub_set_notifier(*state_, recorder_);
    (*hub::hub_channels_write(*state_))[kAccount] =
        Json{{"channelAccountId", kAccount}, {"kind", "email_imap"}, {"senderAddress", "alice@example.org"}};
    connect(smtp_port);
  }
  // Separate from open_hub so that a test can move the account to another SMTP peer while keeping
  // the hub, its store and its earlier attempts.
  void connect(std::uint16_t smtp_port) {
    hub::channel_connector_install(*state_, std::make_shared<connectors::EmailConnector>(config(smtp_port)));
  }

  // One sync of the folder through the connector, each parsed mail stored as ingest stores it.
  void sync_thread() {
    // The sync reads over IMAP and submits nothing, so the SMTP port given here plays no part.
    auto connector = std::make_shared<connectors::EmailConnector>(config(1));
    auto batch = runtime_.block_on(connector->sync(std::nullopt));
    ASSERT_TRUE(batch) << batch.error().display();
    ASSERT_EQ(batch->messages.size(), kThreadSize + 2);
    for (const auto& m : batch->messages) ASSERT_TRUE(hub::store_message_upsert(*store_, testing::canonical_of_fetched(m)));
  }

  std::string draft_on(const std::string& thread_id) {
    // The thread key is the account id, a colon and the thread's root id without angle brackets,
    // even though that root mail is not stored.
    auto r = runtime_.block_on(hub::draft_add_part(state_, {{"threadKey", std::string(kAccount) + ":" + thread_id},
                                                       {"text", "Friday works for me."}}));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? (*r)["draft"]["draftId"].get<std::string>() : std::string();
  }

  Json send(Json args) {
    // Success and failure both become JSON, so tests read fields such as error_code and lockKept
    // from one value.
    auto r = runtime_.block_on(hub::draft_send(state_, std::move(args)));
    return r ? *r : core::command_failure_json(r.error());
  }

  std::optional<hub::MessageMeta> meta_of(const std::string& id) {
    // A store error and a missing row both come back as none, so a caller that dereferences the
    // result is also asserting that the row exists.
    auto meta = hub::store_message_meta_get(*store_, id);
    return meta ? *meta : std::nullopt;
  }
  std::vector<std::string> steps_of(const std::string& id) {
    std::vector<std::string> out;
    if (auto meta = meta_of(id))
      for (const auto& e : meta->delivery_trace) out.push_back(hub::delivery_trace_entry_to_json(e)["step"]);
    return out;
  }
  // Rows beyond the synced thread mail (whose ids share the "om_" form).
  std::int64_t outgoing_rows() {
    auto db = store_->exec();
    auto st = db->prepare("SELECT COUNT(*) FROM messages");
    if (!st || !st->step()) return -1;
    // The 14 synced mails are subtracted, so 15 rows in the table mean one outgoing message. A
    // statement that fails gives -1, which no expected count equals.
    return st->column_int64(0) - (kThreadSize + 2);
  }

  static inline bool have_smtpd_ = false;
  static inline connectors::testing::TempDir* certs_ = nullptr;
  std::unique_ptr<connectors::testing::TempDir> dir_;
  // Declared before the store and state, so it is destroyed after them.
  core::Runtime runtime_{core::Runtime::Options{2, 4}};
  std::shared_ptr<hub::SqliteHubStore> store_;
  HubStateHandle state_;
  std::shared_ptr<hub::mail_test::RecordingNotifier> recorder_ = std::make_shared<mail_test::RecordingNotifier>();
  std::string record_;
  int peers_ = 0;
};

TEST_F(DraftSendPeer, ReplyOnAStoredThreadGoesOutOnceAndIsFiledSeen) {
  auto peer = smtpd();
  open_hub(peer->port());
  sync_thread();
  const std::string draft_id = draft_on("root1@example.net");

  Json answer = send({{"draftId", draft_id}, {"dispatchLock", "reply-1"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["dispatch_lock"], "reply-1");
  // The Message-ID is the dispatch lock joined to the sender's domain, which ties the mail on the
  // wire to its attempt.
  EXPECT_EQ(answer["external_message_id"], "<reply-1@example.org>");
  EXPECT_EQ(answer["sentCopy"], "stored");
  EXPECT_EQ(answer["message"]["sendState"], "sent");

  ASSERT_EQ(count_files(record_, ".eml"), 1);
  const std::string sent = connectors::testing::read_file(record_ + "/msg-1.eml");
  EXPECT_EQ(header_of(sent, "Message-ID"), "<reply-1@example.org>");
  EXPECT_EQ(header_of(sent, "In-Reply-To"), "<m12@example.net>");
  // The newest mail's chain plus its own id would be 13 ids, root1 and m1 to m12. The reply keeps
  // the first two and the last nine, leaving out m2 and m3.
  std::string refs = "<root1@example.net> <m1@example.net>";
  for (int i = 4; i <= 12; ++i) refs += fmt::format(" <m{}@example.net>", i);
  EXPECT_EQ(header_of(sent, "References"), refs);
  EXPECT_EQ(header_of(sent, "Subject"), "Re: Plans");
  EXPECT_EQ(header_of(sent, "To"), "ann@example.net");

  // The submitted bytes are the builder's: the same mail built again differs only in its Date.
  connectors::OutgoingEmail again;
  again.channel_account_id = kAccount;
  again.key = "reply-1";
  again.to = "ann@example.net";
  again.text = "Friday works for me.";
  again.subject = "Re: Plans";
  again.in_reply_to = "m12@example.net";
  // Ids are given both with and without angle brackets; the byte comparison below holds only if
  // the builder writes both forms alike.
  again.references = {"<root1@example.net>", "m1@example.net"};
  for (int i = 4; i <= 12; ++i) again.references.push_back(fmt::format("m{}@example.net", i));
  auto built = connectors::build_outgoing_message(again, config(peer->port()).smtp);
  ASSERT_TRUE(built);
  const auto without_date = [](std::string bytes) {
    // Cuts from the line break before Date up to the one that ends it; the search starts at + 2 so
    // that it does not find the break it began with. It needs a Date header that is not the first
    // line.
    const auto at = bytes.find("\r\nDate: ");
    return bytes.erase(at, bytes.find("\r\n", at + 2) - at);
  };
  EXPECT_EQ(without_date(sent), without_date(built->bytes));

  const auto copies = connectors::testing::run_coro(sent_folder(config(peer->port()).imap));
  int filed = 0;
  for (const auto& c : copies) {
    // The Sent folder outlives a single test, so copies filed by others are skipped by Message-ID.
    if (header_of(c.bytes, "Message-ID") != "<reply-1@example.org>") continue;
    ++filed;
    EXPECT_EQ(c.bytes, sent);
    EXPECT_TRUE(c.seen);
  }
  EXPECT_EQ(filed, 1);

  EXPECT_EQ(outgoing_rows(), 1);
  const std::string id = answer["message"]["id"];
  EXPECT_EQ(meta_of(id)->send_state, hub::SendState::sent);
  EXPECT_EQ(steps_of(id), (std::vector<std::string>{"composed", "threading_headers_set", "smtp_accepted",
                                                    "sent_copy_stored"}));
  // A sent draft is removed, while its message row stays as the record of the send.
  EXPECT_FALSE(*hub::store_draft_get(*store_, draft_id));
  EXPECT_EQ(recorder_->send_states(), (std::vector<std::string>{"queued", "sent"}));
}

TEST_F(DraftSendPeer, HostileNewestMessageGivesOneLineSubjectOneRecipientValidIds) {
  auto peer = smtpd();
  open_hub(peer->port());
  sync_thread();
  const std::string draft_id = draft_on("root2@example.net");
  // The parsed Subject really holds the line break the reply must not carry.
  const auto kept = (*hub::store_draft_get(*store_, draft_id))->subject;
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find('\n'), std::string::npos) << *kept;

  Json answer = send({{"draftId", draft_id}, {"dispatchLock", "hostile-1"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const std::string sent = connectors::testing::read_file(record_ + "/msg-1.eml");
  const std::string head = sent.substr(0, sent.find("\r\n\r\n"));
  // The decoded line break is gone: the Bcc text stays inside the one Subject line.
  const std::string subject = header_of(sent, "Subject");
  // Only the two ends are compared, leaving open what takes the place of the removed line break.
  EXPECT_TRUE(subject.starts_with("Re: Lunch") && subject.ends_with("Bcc: x@evil.test")) << subject;
  EXPECT_EQ(subject.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
  // The newest mail has no usable id: the reply answers the one before it.
  EXPECT_EQ(header_of(sent, "In-Reply-To"), "<t1@example.net>");
  EXPECT_EQ(header_of(sent, "References"), "<root2@example.net> <t1@example.net>") << head;
  // The envelope is checked apart from the headers because it decides who receives the mail: a
  // smuggled recipient would show here even with no Bcc line.
  const Json envelope = Json::parse(connectors::testing::read_file(record_ + "/msg-1.json"));
  EXPECT_EQ(envelope["rcpt_tos"].dump(), R"(["ann@example.net"])") << envelope.dump();
}

TEST_F(DraftSendPeer, RefusedRecipientReleasesTheLockADropAfterDataKeepsIt) {
  // The refusal comes at the recipient step, before any message text is handed over, so the hub
  // knows that nothing was sent and can release the lock.
  auto refusing = smtpd({"--rcpt-reply", "ann@example.net=550 5.1.1 no such user"});
  open_hub(refusing->port());
  sync_thread();
  const std::string draft_id = draft_on("root1@example.net");

  Json refused = send({{"draftId", draft_id}, {"dispatchLock", "try-1"}});
  EXPECT_EQ(refused["lockKept"], false) << refused.dump();
  EXPECT_EQ(refused["sendState"], "failed");
  EXPECT_EQ(refused["smtpStatus"], 550);
  const std::string first = refused["messageId"];
  auto meta = meta_of(first);
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->delivery_trace.back().step, hub::DeliveryTraceStep::smtp_refused);
  EXPECT_EQ(meta->delivery_trace.back().providerCode, "550");

  // No confirmation after a released lock; the drop after the text keeps the new one.
  auto dropping = smtpd({"--drop-after-data"});
  connect(dropping->port());
  // No confirmResend is passed: the refused attempt released its lock, so a new try may go ahead
  // at once. This peer takes the text and then drops the connection, so the hub cannot tell
  // whether the mail was accepted and keeps the lock.
  Json dropped = send({{"draftId", draft_id}, {"dispatchLock", "try-2"}});
  EXPECT_EQ(dropped["lockKept"], true) << dropped.dump();
  const std::string second = dropped["messageId"];
  EXPECT_NE(first, second);
  // The new attempt replaces the failed one's row instead of adding to it, which is why one
  // outgoing row remains at the end.
  EXPECT_FALSE(*hub::store_message_get(*store_, first));
  ASSERT_EQ(count_files(record_, ".eml"), 1);

  // A new lock name does not get round an attempt whose fate is unknown; the answer names that
  // attempt and its error so the user can decide.
  Json ask = send({{"draftId", draft_id}, {"dispatchLock", "try-3"}});
  EXPECT_EQ(ask["error_code"], "resend_needs_confirmation");
  EXPECT_EQ(ask["messageId"], second);
  EXPECT_EQ(ask["lastErrorCode"], dropped["error_code"]);

  const auto before = meta_of(second);
  const std::string events_before = connectors::testing::read_file(record_ + "/events.log");
  // Confirmation permits a new attempt, not the reuse of a taken lock. The unchanged event log
  // shows that the peer was not even contacted, and the earlier attempt's record is left as it
  // was.
  Json duplicate = send({{"draftId", draft_id}, {"dispatchLock", "try-2"}, {"confirmResend", true}});
  EXPECT_EQ(duplicate["error_code"], "duplicate_dispatch");
  EXPECT_EQ(duplicate["lockKept"], true);
  EXPECT_EQ(connectors::testing::read_file(record_ + "/events.log"), events_before);
  EXPECT_EQ(meta_of(second), before);
  EXPECT_EQ(outgoing_rows(), 1);
}

// Run only as the child of the test below: sends one draft and is killed while it waits.
TEST(DraftSendKillDriver, DISABLED_SendsUntilKilled) {
  const char* dir = std::getenv("PELLACREST_SEND_DRIVER_DIR");
  ASSERT_NE(dir, nullptr);
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(std::getenv("PELLACREST_SEND_DRIVER_PORT")));
  core::Runtime runtime{core::Runtime::Options{2, 4}};
  auto store = hub::hub_store_open(std::string(dir) + "/pellacrest-hub.sqlite", store_key());
  ASSERT_TRUE(store);
  auto state = hub_runtime_build(runtime, "bz_local", "dev-1", hub::DeviceProfile::desktop_ac, *store);
  (*hub_channels_write(*state))[kAccount] =
      Json{{"channelAccountId", kAccount}, {"kind", "email_imap"}, {"senderAddress", "alice@example.org"}};
  // The driver runs outside the fixture, so its config is written out here; account, sender and
  // login must match what the fixture and its peer use.
  connectors::ConnectorConfig c;
  c.smtp = connectors::smtp_session_config(kAccount, "127.0.0.1", port, "alice@example.org",
                                           connectors::MailCredentials::password("alice", "secret"), true);
  c.smtp.extra_ca_pem = connectors::testing::read_file(std::getenv("PELLACREST_SEND_DRIVER_CA"));
  // Longer than the parent's 60 second wait, so the driver's own timeout does not end the attempt
  // before the kill.
  c.smtp.timeout_ms = 120000;
  c.imap = connectors::imap_session_config(kAccount, "127.0.0.1", 1, connectors::MailCredentials::password("a", "b"),
                                           connectors::ImapSecurity::implicit_tls);
  channel_connector_install(*state, std::make_shared<connectors::EmailConnector>(c));
  (void)runtime.block_on(draft_send(state, {{"draftId", std::getenv("PELLACREST_SEND_DRIVER_DRAFT")},
                                            {"dispatchLock", "killed-1"}}));
  runtime.stop();
}

TEST_F(DraftSendPeer, SendKilledWhileTheServerHoldsTheTextStaysOneSend) {
  auto hanging = smtpd({"--hang-after-data"});
  open_hub(hanging->port());
  sync_thread();
  const std::string draft_id = draft_on("root1@example.net");
  // State and store are both let go so that this process no longer holds the hub open while the
  // driver works on the same file.
  state_.reset();
  store_.reset();

  std::vector<std::string> env_text = {"PELLACREST_SEND_DRIVER_DIR=" + dir_->path(),
                                       "PELLACREST_SEND_DRIVER_PORT=" + std::to_string(hanging->port()),
                                       "PELLACREST_SEND_DRIVER_DRAFT=" + draft_id,
                                       "PELLACREST_SEND_DRIVER_CA=" + (*certs_ / "smtp.crt")};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  // Pointers are taken only once env_text is complete, since a later insertion could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child is this same test binary, narrowed by the filter to the driver; the extra flag is
  // needed because a DISABLED_ test is otherwise passed over.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DraftSendKillDriver.DISABLED_SendsUntilKilled";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so 0 means that the child was created.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  // The recorded .eml is the signal that the peer has the whole text and is withholding its reply,
  // which is the moment when the outcome is unknown.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (count_files(record_, ".eml") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(count_files(record_, ".eml"), 1) << "the driver never reached the message text";
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Confirms that the driver died from the signal; had it exited by itself, the attempt might
  // already have been settled. Waiting first also ensures that it is gone before the store is
  // reopened.
  ASSERT_TRUE(WIFSIGNALED(status));

  // After the restart the attempt is still queued with its lock taken; hub open's repairs fail
  // it as interrupted with the lock kept, and keep the draft (its attempt was not sent).
  open_hub(hanging->port());
  auto draft = hub::store_draft_get(*store_, draft_id);
  ASSERT_TRUE(draft && *draft && (*draft)->last_attempt_message_id);
  const std::string attempt = *(*draft)->last_attempt_message_id;
  EXPECT_EQ(meta_of(attempt)->send_state, hub::SendState::queued);
  // The passed time, 1234, comes back as updated_at_ms, showing that this repair wrote the row. It
  // runs before the draft clean-up, which must then leave a draft whose attempt failed.
  hub_open_fail_interrupted_sends(*store_, 1234);
  hub_open_drop_sent_drafts(*store_);
  EXPECT_EQ(meta_of(attempt)->send_state, hub::SendState::failed);
  EXPECT_EQ(meta_of(attempt)->error_code, "interrupted");
  EXPECT_TRUE(meta_of(attempt)->lock_kept);
  EXPECT_EQ(meta_of(attempt)->updated_at_ms, 1234u);
  ASSERT_TRUE(hub::store_draft_get(*store_, draft_id).value().has_value());
  // The kept lock outlives the crash: the old name is refused even with confirmation, and a new
  // name without it has to ask first.
  Json same = send({{"draftId", draft_id}, {"dispatchLock", "killed-1"}, {"confirmResend", true}});
  EXPECT_EQ(same["error_code"], "duplicate_dispatch");
  EXPECT_EQ(same["lockKept"], true);
  Json fresh = send({{"draftId", draft_id}, {"dispatchLock", "killed-2"}});
  EXPECT_EQ(fresh["error_code"], "resend_needs_confirmation");
  EXPECT_EQ(fresh["messageId"], attempt);
  // The same peer has run throughout, so one recorded file means that the text was handed over
  // once across the kill, the reopening and both later tries.
  EXPECT_EQ(count_files(record_, ".eml"), 1);
  EXPECT_EQ(outgoing_rows(), 1);
}

}  // namespace
}  // namespace pellacrest::hub
