// Dispatch over a real hub state on a store file in a temporary data folder: the refusals
// before the lock, the lock kept or released by what the connector answered, the lock row seen
// committed from another connection while the send runs, the queued row ending "sent"; send
// states and their event; the connector failure answer; bounce reports; the outgoing record.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "hub/email/connector_answers.hpp"
#include "hub/email/delivery_trace.hpp"
#include "hub/email/email_dispatch.hpp"
#include "hub/email/outgoing_record.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/smtp/smtp_outcome.hpp"
#include "core/clock.hpp"
#include "email-parser/threading/threading.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub {
namespace {

using mail_test::Json;
using connectors::ConnectorError;
using connectors::SmtpOutcome;

// Serves as the key of both the saved channel entry and the connector, and as the first half of
// the thread keys in the expected events, such as "ch_DISPATCH:t-1".
constexpr const char* kAccount = "ch_DISPATCH";

// A connector of the connector table whose send answers what the test scripted.
class ScriptedConnector final : public connectors::ChannelConnector {
 public:
  using Send = std::function<std::expected<connectors::SendReceipt, ConnectorError>(const connectors::OutgoingEmail&)>;
  explicit ScriptedConnector(Send send) : send_(std::move(send)) {}
  std::uint32_t channel_kind() const override { return 0; }
  std::string channel_account_id() const override { return kAccount; }
  core::Task<std::expected<connectors::CheckReport, ConnectorError>> check() override {
    // Dispatch needs only send, so check and sync answer a fixed protocol error to satisfy the
    // interface.
    co_return std::unexpected(ConnectorError::protocol("test", "unused"));
  }
  core::Task<std::expected<connectors::SyncBatch, ConnectorError>> sync(std::optional<std::string>) override {
    co_return std::unexpected(ConnectorError::protocol("test", "unused"));
  }
  core::Task<std::expected<connectors::SendReceipt, ConnectorError>> send(connectors::OutgoingEmail email) override {
    // Counted before the script runs, so a send that fails or throws still counts as an attempt.
    ++calls;
    co_return send_(email);
  }
  // Atomic because send may run on a runtime thread while the test reads the number from its own.
  std::atomic<int> calls{0};

 private:
  Send send_;
};

// Reads the store file through a connection of its own, as another process would after a crash.
class SideReader {
 public:
  // A separate read-only connection cannot see what another connection has not yet committed. That
  // makes it a fair witness for whether the lock row would survive the process.
  explicit SideReader(const std::string& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr); }
  ~SideReader() { sqlite3_close(db_); }
  SideReader(const SideReader&) = delete;
  SideReader& operator=(const SideReader&) = delete;
  // -1: no row; 0: unbound; 1: bound.
  int lock_row(const std::string& lock_id, std::string* bound_to = nullptr) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT external_message_id FROM dispatch_locks WHERE dispatch_lock_id = ?1", -1, &st,
                       nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the id, so the binding does not depend on
    // how long the caller's string lives.
    sqlite3_bind_text(st, 1, lock_id.c_str(), -1, SQLITE_TRANSIENT);
    // Stays at -1 unless a row is read, so a missing row and a failed step look the same to the
    // caller.
    int answer = -1;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st, 0);
      answer = text == nullptr ? 0 : 1;
      // The text belongs to the statement and is gone after finalize, so it is copied out first.
      if (text != nullptr && bound_to != nullptr) *bound_to = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(st);
    return answer;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Builds a complete hub state over a new store file for each test, with one saved channel but no
// connector. A test calls install() to script the send, dispatch() to run it to its end, and then
// reads the store, the side connection or the recorded events. Several suites share it under alias
// names.
class DispatchFixture : public ::testing::Test {
 protected:
  DispatchFixture() : runtime(core::Runtime::Options{2, 4}) {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    store_path = dir.file("pellacrest-hub.sqlite");
    auto opened = hub::hub_store_open(store_path, key);
    // Fatal gtest checks cannot be used in a constructor, so a store that does not open ends the
    // run here before anything uses it.
    if (!opened) std::abort();
    store = *opened;
    state = hub_runtime_build(runtime, "bz_test", "dev-test", hub::DeviceProfile::desktop_ac, store);
    state->data_dir = dir.path();
    state->channels_path = dir.path() / "channels.json";
    // The recording notifier replaces delivery to a real client; send_events() reads back what it
    // collected.
    hub_set_notifier(*state, notifier);
    (*hub_channels_write(*state))[kAccount] =
        Json{{"channelAccountId", kAccount}, {"kind", "email_imap"}, {"senderAddress", "alice@example.org"}};
  }

  static connectors::OutgoingEmail mail(std::string lock = "lock-1") {
    connectors::OutgoingEmail e;
    e.channel_account_id = kAccount;
    e.key = std::move(lock);
    e.to = "bob@example.net";
    e.subject = "Re: plans";
    e.text = "Fine by me.\n";
    return e;
  }

  // Installing again replaces the connector of the same account, which lets a loop give each case
  // its own script. The returned pointer keeps the connector alive, so its call count can be read
  // even after the table is cleared.
  std::shared_ptr<ScriptedConnector> install(ScriptedConnector::Send send) {
    auto connector = std::make_shared<ScriptedConnector>(std::move(send));
    (*hub_connectors_write(*state))[kAccount] = connector;
    return connector;
  }

  DispatchOutcome dispatch(connectors::OutgoingEmail email) {
    return runtime.block_on(dispatch_email(state, std::move(email), core::now_unix_ms()));
  }

  // Keeps the order of arrival and drops events of other names, so tests can index the result
  // directly.
  std::vector<Json> send_events() {
    std::vector<Json> out;
    for (auto& [name, payload] : notifier->events())
      if (name == kSendStateEvent) out.push_back(payload);
    return out;
  }

  // A store error and a missing meta both come back as empty.
  std::optional<hub::MessageMeta> meta_of(const std::string& id) {
    auto meta = hub::store_message_meta_get(*store, id);
    return meta ? *meta : std::nullopt;
  }

  static connectors::SendReceipt receipt_for(const connectors::OutgoingEmail& e) {
    connectors::SendReceipt r;
    r.channel_account_id = e.channel_account_id;
    r.key = e.key;
    r.message_id = "<" + e.key + "@example.org>";
    r.reply_code = "250";
    r.accepted_at_ms = 5000;
    return r;
  }

  // Declared first and so destroyed last, after the store, state and runtime members that work on
  // files inside this folder.
  pellacrest::test::TempDir dir{"pellacrest-dispatch"};
  std::string store_path;
  core::Runtime runtime;
  std::shared_ptr<hub::SqliteHubStore> store;
  HubStateHandle state;
  std::shared_ptr<mail_test::RecordingNotifier> notifier = std::make_shared<mail_test::RecordingNotifier>();
};

using MailDispatch = DispatchFixture;

TEST_F(MailDispatch, RefusalsBeforeTheLockLeaveNoRowAndReportItReleased) {
  auto connector = install([](const auto& e) { return receipt_for(e); });
  struct Case {
    const char* name;
    // Each case starts from the same valid mail and spoils one field, so the refusal can be traced
    // to that field.
    std::function<void(connectors::OutgoingEmail&)> change;
    const char* code;
    // Null means the wording is not checked, only the code.
    const char* message;
  };
  const std::vector<Case> cases = {
      {"blank lock", [](auto& e) { e.key = " \t "; }, "invalid_request", "dispatch lock is required"},
      {"unknown account", [](auto& e) { e.channel_account_id = "ch_NOBODY"; }, "unknown_channel", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto email = mail();
    c.change(email);
    auto r = dispatch(email);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().error.code, c.code);
    if (c.message) {
      EXPECT_EQ(r.error().error.message, c.message);
    }
    EXPECT_FALSE(r.error().lock_kept);
  }
  // A saved account whose connector is gone.
  hub_connectors_write(*state)->clear();
  auto r = dispatch(mail());
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().error.code, "not_connected");
  EXPECT_FALSE(r.error().lock_kept);
  EXPECT_EQ(connector->calls, 0);
  // The last refusal used a valid lock id, so the missing row shows that the connector is looked
  // up before the lock is taken.
  EXPECT_EQ(SideReader(store_path).lock_row("lock-1"), -1);
}

TEST_F(MailDispatch, TakenLockAnswersDuplicateWithoutSending) {
  auto connector = install([](const auto& e) { return receipt_for(e); });
  // Stands for an earlier dispatch that took the lock and never bound it.
  ASSERT_TRUE(hub::store_dispatch_lock_acquire(*store, "lock-1", kAccount, 1));
  // The padded id must be trimmed before the lookup. Untrimmed, "  lock-1 " would be a different
  // key, and the mail would go out a second time.
  auto r = dispatch(mail("  lock-1 "));
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().error.code, "duplicate_dispatch");
  EXPECT_NE(r.error().error.message.find("duplicate dispatch lock: lock-1"), std::string::npos);
  // Kept is the right report here: the row belongs to the earlier dispatch, and this refusal must
  // not release it.
  EXPECT_TRUE(r.error().lock_kept);
  EXPECT_EQ(connector->calls, 0);
}

// The rule is to release the lock only when the mail surely did not leave. A refused recipient or
// a refused connection allows another try; a drop after the text or a broken pipe while writing
// leaves the result unknown, so the row stays and blocks a second send.
TEST_F(MailDispatch, FailedSendKeepsTheLockOnlyWhenTheMailMayBeOut) {
  struct Case {
    const char* name;
    ConnectorError error;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"dropped after the text", connectors::smtp_outcome_to_connector_error(SmtpOutcome::may_have_been_sent()), true},
      {"550 at RCPT",
       connectors::smtp_outcome_to_connector_error(SmtpOutcome::recipient_refused("bob@example.net", 550, "5.1.1")),
       false},
      {"connection refused", ConnectorError::transport("connect: Connection refused"), false},
      {"broken pipe", ConnectorError::transport("write: Broken pipe"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock = "lock-" + std::to_string(++n);
    // Differs from each value lock_row() can return, so a script that never ran cannot pass for a
    // row that was seen.
    int seen_during_send = -2;
    // Capturing by reference is fine because dispatch() blocks until the send has ended, within
    // the life of these locals.
    install([&](const auto&) -> std::expected<connectors::SendReceipt, ConnectorError> {
      // The lock row must already be on disk when the first byte would leave.
      seen_during_send = SideReader(store_path).lock_row(lock);
      return std::unexpected(c.error);
    });
    auto r = dispatch(mail(lock));
    ASSERT_FALSE(r);
    // Zero means that the row was present and not yet bound while the send was running.
    EXPECT_EQ(seen_during_send, 0);
    EXPECT_EQ(r.error().lock_kept, c.kept);
    EXPECT_STREQ(r.error().error.code, connector_error_code(c.error));
    // A kept row stays unbound, as no server accepted the mail under a Message-ID. A released one
    // is gone from the file and not merely marked.
    EXPECT_EQ(SideReader(store_path).lock_row(lock), c.kept ? 0 : -1);
  }
  // A throw once the lock is taken: nobody knows how far the mail got.
  install([](const auto&) -> std::expected<connectors::SendReceipt, ConnectorError> {
    throw std::runtime_error("connector bug");
  });
  auto thrown = dispatch(mail("lock-throw"));
  ASSERT_FALSE(thrown);
  EXPECT_STREQ(thrown.error().error.code, "internal_error");
  // An exception is treated like an unknown result: the caller gets an internal error, and the
  // lock still guards against a repeat.
  EXPECT_TRUE(thrown.error().lock_kept);
  EXPECT_EQ(SideReader(store_path).lock_row("lock-throw"), 0);

  // The synchronous setting belongs to a connection, so it is read through the store's own one.
  // Asking the side reader would tell nothing about how the lock row is written.
  auto db = store->exec();
  auto sync = db->prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync);
  auto row = sync->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sync->column_int64(0), 2) << "commits of the lock row are flushed (FULL)";
}

TEST_F(MailDispatch, AcceptedSendBindsTheLockAndTheQueuedRowEndsSent) {
  auto connector = install([](const auto& e) { return receipt_for(e); });
  // The queued row as the drafts code stores it before dispatch.
  auto queued = outgoing_message_record(*state, mail(), "<lock-1@example.org>", 1000, hub::ChannelKind::email_imap);
  ASSERT_TRUE(queued);
  ASSERT_TRUE(hub::store_message_insert(*store, *queued));
  // Writes the first of the two events expected below; the second comes from the dispatch.
  ASSERT_TRUE(message_send_state_set(*state, *queued, hub::SendState::queued, std::nullopt));

  auto r = dispatch(mail());
  ASSERT_TRUE(r) << r.error().error.message;
  EXPECT_EQ(r->external_message_id, "<lock-1@example.org>");
  EXPECT_EQ(sent_copy_answer(r->sent_copy), "skipped");
  ASSERT_TRUE(r->message);
  EXPECT_EQ(*r->message, *queued) << "one Message-ID, one row";
  auto meta = meta_of(queued->id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->send_state, hub::SendState::sent);
  EXPECT_TRUE(meta->delivery_trace.empty()) << "a registered connector's send writes no trace";
  std::string bound;
  // The same row that was unbound during the send now carries the Message-ID.
  EXPECT_EQ(SideReader(store_path).lock_row("lock-1", &bound), 1);
  EXPECT_EQ(bound, "<lock-1@example.org>");
  auto events = send_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["sendState"], "queued");
  EXPECT_EQ(events[1]["sendState"], "sent");
  // The same lock again: refused, nothing sent twice.
  auto again = dispatch(mail());
  ASSERT_FALSE(again);
  EXPECT_STREQ(again.error().error.code, "duplicate_dispatch");
  // The second dispatch stopped at the bound lock, so the count is still that of the first send.
  EXPECT_EQ(connector->calls, 1);
}

using SendStates = DispatchFixture;

TEST_F(SendStates, EventsFollowTheWrittenMeta) {
  auto m = mail_test::message("om_1", kAccount, "t-1", 10);
  m.body.sent_by_hub = true;
  ASSERT_TRUE(hub::store_message_insert(*store, m));
  // The seeded unread flag and trace entry have nothing to do with sending. They must survive both
  // writes below, which shows that a state change edits the stored meta and does not replace it.
  hub::MessageMeta seeded;
  seeded.unread = true;
  seeded.delivery_trace.push_back(hub::delivery_trace_entry_new(hub::DeliveryTraceStep::composed, 1, "dev"));
  ASSERT_TRUE(hub::store_message_meta_put(*store, m.id, kAccount, seeded));

  ASSERT_TRUE(message_send_state_set(*state, m, hub::SendState::queued, std::nullopt));
  // The last argument says that the lock was kept. It ends up in the meta and, as "lockKept", in
  // the event.
  ASSERT_TRUE(message_send_failed_record(*state, m, "may_have_been_sent", true));
  auto meta = meta_of(m.id);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->send_state, hub::SendState::failed);
  EXPECT_EQ(meta->error_code, "may_have_been_sent");
  EXPECT_TRUE(meta->lock_kept);
  EXPECT_TRUE(meta->unread);
  EXPECT_EQ(meta->delivery_trace, seeded.delivery_trace);

  auto events = send_events();
  ASSERT_EQ(events.size(), 2u) << "one event per write";
  // Comparing the dumped text also pins the order of the members and the absence of empty ones:
  // the queued event has no error code and no lock member.
  EXPECT_EQ(events[0].dump(),
            R"({"messageId":"om_1","threadKey":"ch_DISPATCH:t-1","channelAccountId":"ch_DISPATCH","sendState":"queued"})");
  EXPECT_EQ(events[1].dump(),
            R"({"messageId":"om_1","threadKey":"ch_DISPATCH:t-1","channelAccountId":"ch_DISPATCH","sendState":"failed",)"
            R"("errorCode":"may_have_been_sent","lockKept":true})");

  // Leaving "bounced" clears the bounce members; a meta without a state gives no event.
  hub::MessageMeta bounced;
  bounced.send_state = hub::SendState::bounced;
  bounced.bounce_reason = "mailbox_full";
  bounced.bounced_recipient = "bob@example.net";
  ASSERT_TRUE(hub::store_message_meta_put(*store, m.id, kAccount, bounced));
  // Moving from bounced to sent must drop the old reason and recipient, or the message would carry
  // bounce details beside a sent state.
  ASSERT_TRUE(message_send_state_set(*state, m, hub::SendState::sent, std::nullopt));
  meta = meta_of(m.id);
  EXPECT_EQ(meta->bounce_reason, std::nullopt);
  EXPECT_EQ(meta->bounced_recipient, std::nullopt);
  EXPECT_FALSE(send_state_event_json(m, hub::MessageMeta{}));
}

// Checks how a connector error becomes the answer given to the client: the code depends on both
// the error and the side it came from, so a failed sign-in is "smtp_auth_failed" on one side and
// "auth_failed" on the other.
TEST(DispatchFailure, CodesSideDetailsAndRedaction) {
  const std::vector<std::string> secrets{"imap-pw", "", "tok-9"};
  struct Case {
    const char* name;
    ConnectorError error;
    bool smtp;
    const char* code;
    std::string extra;
  };
  // Transport errors carry just text, so the code follows from the wording: "read timed out" gives
  // "timeout" and "Connection refused" gives "host_unreachable". Only the refused recipient adds
  // status and address to the side.
  const std::vector<Case> cases = {
      {"refused recipient",
       connectors::smtp_outcome_to_connector_error(SmtpOutcome::recipient_refused("bob@example.net", 550, "5.1.1")),
       true, "recipient_refused",
       R"({"side":"smtp","smtpStatus":550,"enhancedStatus":"5.1.1","recipient":"bob@example.net"})"},
      {"timed out before connecting",
       connectors::smtp_outcome_to_connector_error(SmtpOutcome::host_unreachable(true)), true, "timeout",
       R"({"side":"smtp"})"},
      {"smtp sign-in", ConnectorError::auth_failed("smtp"), true, "smtp_auth_failed", R"({"side":"smtp"})"},
      {"imap sign-in", ConnectorError::auth_failed("imap"), false, "auth_failed", R"({"side":"imap"})"},
      {"imap TLS", ConnectorError::transport("TLS handshake failed"), false, "tls_failed", R"({"side":"imap"})"},
      {"imap time-out", ConnectorError::transport("read timed out"), false, "timeout", R"({"side":"imap"})"},
      {"imap refused", ConnectorError::transport("Connection refused"), false, "host_unreachable",
       R"({"side":"imap"})"},
      {"missing folder", connectors::folder_not_found_error(), false, "folder_not_found", R"({"side":"imap"})"},
      {"other protocol", ConnectorError::protocol("imap", "BAD reply"), false, "protocol_error", R"({"side":"imap"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = connector_failure_reply(c.error, c.smtp ? ConnectorSide::smtp : ConnectorSide::imap, secrets);
    EXPECT_STREQ(e.code, c.code);
    ASSERT_TRUE(e.extra);
    EXPECT_EQ(e.extra->dump(), c.extra);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the side's name.
    EXPECT_EQ(e.message.rfind(c.smtp ? "smtp: " : "imap: ", 0), 0u) << e.message;
  }
  // One secret occurs twice and another once. Each occurrence has to be replaced, not just the
  // first, while the words around them stay readable.
  auto leaked = connector_failure_reply(ConnectorError::protocol("imap", "LOGIN imap-pw failed; again imap-pw and tok-9"),
                                        ConnectorSide::imap, secrets);
  EXPECT_EQ(leaked.message.find("imap-pw"), std::string::npos) << leaked.message;
  EXPECT_EQ(leaked.message.find("tok-9"), std::string::npos) << leaked.message;
  EXPECT_NE(leaked.message.find("LOGIN [redacted] failed; again [redacted] and [redacted]"), std::string::npos)
      << leaked.message;
}

using BounceReports = DispatchFixture;

// A report bounces a message only if it names mail sent by the hub and the recipient of that mail.
// Each of the three reports gets a bounce link in its own meta, but only the matching one has a
// message id in it.
TEST_F(BounceReports, OnlyAMatchingRecipientBouncesAndEveryReportIsLinked) {
  auto sent = mail_test::message("om_sent", kAccount, "t-1", 10);
  sent.external_message_id = "<b1@example.org>";
  sent.recipient_handle = "bob@far.test";
  sent.body.sent_by_hub = true;
  // Has the same recipient as the sent mail but lacks the sent_by_hub flag, so that flag is what
  // keeps the third report from marking it.
  auto incoming = mail_test::message("in_1", kAccount, "t-2", 20);
  incoming.external_message_id = "<in1@far.test>";
  incoming.recipient_handle = "bob@far.test";
  for (const auto& m : {sent, incoming}) ASSERT_TRUE(hub::store_message_insert(*store, m));
  // The error code "stale" is planted so that the check below can show that a bounce clears it.
  ASSERT_TRUE(message_send_state_set(*state, sent, hub::SendState::sent, "stale"));
  // The reports' own metas already hold what the sync pass traced.
  hub::MessageMeta traced;
  traced.delivery_trace = {hub::delivery_trace_entry_new(hub::DeliveryTraceStep::fetched, 1, "dev"),
                           hub::delivery_trace_entry_new(hub::DeliveryTraceStep::parsed, 2, "dev")};
  for (const char* id : {"dsn-1", "dsn-2", "dsn-3"}) ASSERT_TRUE(hub::store_message_meta_put(*store, id, kAccount, traced));

  using email_parser::BounceCategory;
  // The first report matches although its Message-ID is padded and lacks brackets, and its
  // recipient has a display name and capitals. The second names the right mail but another
  // recipient, and the third names incoming mail.
  bounce_reports_apply(*state, {
      {"dsn-1", kAccount, BounceCategory::mailbox_not_found, " b1@example.org ", "Bob <BOB@far.test>", "mx.far.test"},
      {"dsn-2", kAccount, BounceCategory::rejected, "<b1@example.org>", "carol@far.test", "mx.far.test"},
      {"dsn-3", kAccount, BounceCategory::other, "<in1@far.test>", "bob@far.test", std::nullopt},
  });

  auto meta = meta_of("om_sent");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->send_state, hub::SendState::bounced);
  EXPECT_EQ(meta->error_code, std::nullopt);
  EXPECT_EQ(meta->bounce_reason, "mailbox_not_found");
  // Matching ignores the display name and case, but the address is stored as the report gave it.
  EXPECT_EQ(meta->bounced_recipient, "Bob <BOB@far.test>");
  EXPECT_EQ(meta->bounce_reported_by, "mx.far.test");
  EXPECT_EQ(meta_of("in_1"), std::nullopt) << "incoming mail is never marked";

  const std::vector<std::optional<std::string>> linked = {"om_sent", std::nullopt, std::nullopt};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto report = meta_of("dsn-" + std::to_string(i + 1));
    ASSERT_TRUE(report && report->bounce_of);
    EXPECT_EQ(report->bounce_of->message_id, linked[i]);
    // The link is added to the meta that the sync pass already wrote, so its trace entries must
    // still be there.
    EXPECT_EQ(report->delivery_trace, traced.delivery_trace);
  }
  auto events = send_events();
  // One event comes from setting the sent state and one from the first report. The other two
  // reports change no message and give no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].dump(),
            R"({"messageId":"om_sent","threadKey":"ch_DISPATCH:t-1","channelAccountId":"ch_DISPATCH",)"
            R"("sendState":"bounced","bounceReason":"mailbox_not_found","bouncedRecipient":"Bob <BOB@far.test>",)"
            R"("bounceReportedBy":"mx.far.test"})");
}

using OutgoingRecord = DispatchFixture;

// The thread comes from the stored message that In-Reply-To names, whether or not either side has
// angle brackets. If that message is unknown, the named id without brackets starts the thread; if
// there is no usable id, the mail's own Message-ID does.
TEST_F(OutgoingRecord, JoinsTheRepliedThreadInEitherBracketForm) {
  auto stored_bracketed = mail_test::message("in_a", kAccount, "thread-a", 10);
  stored_bracketed.external_message_id = "<a@far.test>";
  stored_bracketed.subject = "Quote";
  auto stored_bare = mail_test::message("in_b", kAccount, "thread-b", 20);
  stored_bare.external_message_id = "b@far.test";
  for (const auto& m : {stored_bracketed, stored_bare}) ASSERT_TRUE(hub::store_message_insert(*store, m));

  struct Case {
    const char* name;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> subject;
    const char* thread;
    std::optional<std::string> want_subject;
  };
  const std::vector<Case> cases = {
      {"bare names bracketed", " a@far.test ", std::nullopt, "thread-a", "Quote"},
      {"bracketed names bare", "<b@far.test>", "Re: x", "thread-b", "Re: x"},
      {"never stored", "<new@far.test>", std::nullopt, "new@far.test", std::nullopt},
      {"empty core", "<>", std::nullopt, "m1@example.org", std::nullopt},
      {"new mail", std::nullopt, "Hello", "m1@example.org", "Hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto email = mail();
    email.in_reply_to = c.in_reply_to;
    email.subject = c.subject;
    auto r = outgoing_message_record(*state, email, "<m1@example.org>", 777, hub::ChannelKind::email_imap);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->thread_id, c.thread);
    EXPECT_EQ(r->subject, c.want_subject);
    // The key is derived from account and Message-ID alone, so the same mail always gives the same
    // row id. That is what lets the queued row and the finished send meet in one row.
    EXPECT_EQ(r->idempotency_key, email_parser::thread_key_of(kAccount, "<m1@example.org>"));
    EXPECT_EQ(r->id, "om_" + r->idempotency_key.substr(0, 26));
    EXPECT_EQ(r->external_message_id, "<m1@example.org>");
    EXPECT_EQ(r->sender_handle, "alice@example.org");
    EXPECT_EQ(r->recipient_handle, "bob@example.net");
    EXPECT_EQ(r->received_at_ms, 777u);
    EXPECT_TRUE(r->body.sent_by_hub);
  }

  (*hub_channels_write(*state))["ch_OTHER"] = Json{{"senderAddress", "alice@example.org"}};
  // Both mails share Message-ID and sender address and differ only in the account. Their ids must
  // differ, or one account's row would stand for the other's.
  auto other = mail();
  other.channel_account_id = "ch_OTHER";
  auto mine = outgoing_message_record(*state, mail(), "<m1@example.org>", 1, hub::ChannelKind::email_imap);
  auto theirs = outgoing_message_record(*state, other, "<m1@example.org>", 1, hub::ChannelKind::email_imap);
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(mine->id, theirs->id);

  (*hub_channels_write(*state))["ch_NOSENDER"] = Json{{"senderAddress", 5}};
  // This channel's senderAddress is a number and not text. No record may be built from it, since
  // the sender handle would have no valid value.
  auto nosender = mail();
  nosender.channel_account_id = "ch_NOSENDER";
  EXPECT_FALSE(outgoing_message_record(*state, nosender, "<m1@example.org>", 1, hub::ChannelKind::email_imap));
}

}  // namespace
}  // namespace pellacrest::hub
