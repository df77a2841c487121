// Ingest batches on a real store file: stored once per idempotency key, one fetched/parsed/
// triaged trace per message, skipped rows, delivery reports, the cursor committed only with
// the rows it covers, and the decision stand-in's verdicts and failures.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/provider/translators.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "ai/tests/recorded_requests.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/hub_config.hpp"
#include "hub/orchestrator/ingest_batch.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/store/hub_store_port.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/store_txn.hpp"
#include "hub/tests/store_test_support.hpp"
#include "tests/support/fetched_message.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::hub {
namespace {

using ai::RouteDestination;
using ai::TriageVerdict;
using connectors::testing::PeerProcess;

// The connector reports this id as its own and each request names it. That match is how the hub
// finds the connector; a hub without one answers "no connector registered for acct-1".
constexpr std::string_view kAccount = "acct-1";
// A fixed clock in milliseconds, passed as each batch's time, so trace and row times can be
// compared exactly.
constexpr std::int64_t kNow = 1'700'000'000'000;

std::string mail(std::string_view id, std::string_view subject, std::string_view body, std::string_view extra = "") {
  return "From: Ana <ana@example.org>\r\nTo: me@example.com\r\nSubject: " + std::string(subject) + "\r\nMessage-ID: <" +
         std::string(id) + "@example.org>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n" + std::string(extra) +
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body) + "\r\n";
}

// The three list headers give the triage its evidence for a newsletter without any model. The body
// holds exactly one link, which the tests find again as a restored-link count of 1.
std::string newsletter(std::string_view id) {
  return mail(id, "Weekly digest", "Here is what happened this week: https://example.org/a",
              "List-Id: <digest.example.org>\r\nList-Unsubscribe: <https://example.org/u>\r\nPrecedence: bulk\r\n");
}

// Two Message-IDs are in play: the report's own (b1) in the top headers and the failed mail's
// (sent-9) in the last part. The report is expected in a thread built from b1, and its recipient
// comes from Final-Recipient in the middle part.
std::string delivery_report() {
  return "From: MAILER-DAEMON@example.com\r\nTo: me@example.com\r\nSubject: Undelivered Mail\r\n"
         "Message-ID: <b1@example.com>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nYour message could not be delivered.\r\n"
         "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; example.com\r\n\r\n"
         "Final-Recipient: rfc822; bob@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n"
         "--b\r\nContent-Type: message/rfc822-headers\r\n\r\nMessage-ID: <sent-9@example.com>\r\n\r\n--b--\r\n";
}

// Account and clock are fixed here, so messages differ just by raw text and uid. Tests give each
// message its own uid and then use it to tell which one a report item or part belongs to.
connectors::FetchedMessage fetched(const std::string& raw, std::uint32_t uid) {
  return pellacrest::test::fetched_message(raw, uid, kAccount, kNow);
}

// Answers the scripted batches in turn (the last one again once they run out) and keeps the
// cursors it was asked with.
class ScriptedConnector final : public connectors::ChannelConnector {
 public:
  // Filled by a test before it runs a batch. Left empty, each fetch fails with a transport error.
  std::vector<connectors::SyncBatch> batches;
  // One entry per fetch, and its length also picks the batch to answer with: clearing it restarts
  // the script at the first batch.
  std::vector<std::optional<std::string>> cursors;
  // Atomic because a test polls it from inside a store transaction while the next pass may be
  // starting on another thread.
  std::atomic<int> passes{0};  // begun; readable while a pass runs
  std::atomic<int> handed{0};  // chunks the taker took

  std::uint32_t channel_kind() const override { return 0; }
  std::string channel_account_id() const override { return std::string(kAccount); }
  core::Task<std::expected<connectors::CheckReport, connectors::ConnectorError>> check() override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("test"));
  }
  // Counts the pass first, so a test waiting for `passes` sees a fetch as soon as it begins.
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> sync(std::optional<std::string> cursor) override {
    ++passes;
    // Recorded before the empty-script failure below, so a failed fetch still shows up as a fetch.
    cursors.push_back(cursor);
    if (batches.empty()) co_return std::unexpected(connectors::ConnectorError::transport("connection reset"));
    // Call number capped at the script's length. With three batches, calls 1, 2, 3 answer indexes
    // 0, 1, 2 and call 5 gives min(5, 3) - 1 = 2, the last batch again. The empty check above
    // keeps this from wrapping below zero.
    const std::size_t i = std::min(cursors.size(), batches.size()) - 1;
    co_return batches[i];
  }
  // Leaves the cutting into chunks to the base class and just puts a counter around the sink, so
  // the tests run the connector interface's own chunking.
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> sync_chunked(
      std::optional<std::string> cursor, connectors::SyncChunkSink take) override {
    // A plain lambda that calls a coroutine, not a coroutine itself. The sink and chunk are passed
    // by value and so live in the coroutine's frame; captures of a coroutine lambda would be lost
    // if the lambda object went away during a suspension.
    connectors::SyncChunkSink counted = [this, take = std::move(take)](std::vector<connectors::FetchedMessage> chunk) {
      return counted_take(take, handed, std::move(chunk));
    };
    return ChannelConnector::sync_chunked(std::move(cursor), std::move(counted));
  }
  core::Task<std::expected<connectors::SendReceipt, connectors::ConnectorError>> send(connectors::OutgoingEmail) override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("test"));
  }

 private:
  // Static, with all it needs as parameters. `handed` is a reference to the connector's member, so
  // the connector must outlive each pass.
  static boost::asio::awaitable<bool> counted_take(connectors::SyncChunkSink take, std::atomic<int>& handed,
                                                   std::vector<connectors::FetchedMessage> chunk) {
    const bool taken = co_await take(std::move(chunk));
    // Counted after the wait, so a chunk still waiting for the taker to accept it is not in the
    // number.
    ++handed;
    co_return taken;
  }
};

// Gives each test its own store file, a two-and-two runtime and one scripted connector shared by
// all hubs the test builds. Members are destroyed in reverse order, so the directory, declared
// first, is removed after the fixture has let go of the store.
class IngestBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto key = store_test::key_of(7);
    // A failed assertion here is fatal in SetUp, and gtest then skips the test body, so tests may
    // use `store_` and `port_` without checking them.
    auto opened = hub_store_open((dir_.path() / "hub.sqlite").string(), KeyView(key));
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
    port_ = std::make_shared<SqliteHubStorePort>(store_);
  }

  // A hub with the default AI settings, or with the decision slot on the stand-in in `mode`.
  std::shared_ptr<Hub> hub(std::optional<std::string> mode = std::nullopt) {
    // Each call builds a new hub on the same port and connector, so a second hub sees the rows and
    // cursor the first one left.
    ai::AiRuntimeConfig config = ai::ai_runtime_default();
    if (mode) {
      config.decision = ai::RuntimeDecision{ai::DecisionKind::talsk,
                                            "http://127.0.0.1:" + std::to_string(decision_->port()) + "/" + *mode, "m-7",
                                            ai::make_shared_secret("k")};
    }
    auto engines = ai::build_ai_engines(config, rt_, ai::ai_endpoints_published());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the hub is built with a null engine set.
    EXPECT_TRUE(engines);
    return hub_builder_build(hub_builder_add_connector(
        hub_builder_with_ai(hub_builder_new(core::HubConfig::create("bz_local", "dev-1", 1), port_),
                            engines ? *engines : nullptr),
        connector_));
  }

  void start_decision_stand_in() {
    // Runs the interpreter once with the import the peer needs, so a machine without it is told
    // the package's name instead of seeing a peer that does not start.
    REQUIRE_PEER(connectors::testing::run_command({"/usr/bin/python3", "-c", "import http.server"}) == 0,
                 "/usr/bin/python3 (package python3)");
    // Requests are recorded in a file inside the test's directory, and decision_requests() reads
    // that same file back.
    decision_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/ai_decision.py", "--record",
        dir_.path() / "decision.jsonl"});
    ASSERT_TRUE(decision_->ready());
  }
  std::size_t decision_requests() const {
    return ai::testing::read_recorded_requests(dir_.path() / "decision.jsonl").size();
  }

  // Blocks the test's thread until the whole batch has ended, so a test can look at the store
  // right after it. Without `writes` the batch adds no rows of the caller's.
  std::expected<IngestBatchResult, HubError> run(const std::shared_ptr<Hub>& h, IngestFinalWrites writes = {}) {
    return rt_.block_on(ingest_batch(h, IngestBatchRequest{std::string(kAccount), kNow, std::move(writes)}));
  }

  // For queries that yield one row with a number first, such as COUNT(*). No row and a failed step
  // both fail the expectation.
  std::int64_t count(const char* sql) {
    auto db = store_->exec();
    auto st = db->prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int64(0);
  }
  // Reduces the stored trace to its step kinds, in stored order. A message without a metadata row
  // gives an empty list, so comparing with the expected triple also catches a trace that was not
  // written.
  std::vector<DeliveryTraceStep> trace_of(const std::string& id) {
    std::vector<DeliveryTraceStep> steps;
    auto meta = store_message_meta_get(*store_, id);
    EXPECT_TRUE(meta);
    if (meta && *meta) {
      for (const auto& e : (*meta)->delivery_trace) steps.push_back(e.step);
    }
    return steps;
  }
  // No stored cursor and a failed read both come back as nullopt.
  std::optional<std::string> cursor() { return store_sync_cursor_get(*store_, kAccount).value_or(std::nullopt); }

  store_test::TempDir dir_;
  core::Runtime rt_{core::Runtime::Options{2, 2}};
  std::shared_ptr<SqliteHubStore> store_;
  std::shared_ptr<SqliteHubStorePort> port_;
  std::shared_ptr<ScriptedConnector> connector_ = std::make_shared<ScriptedConnector>();
  std::unique_ptr<PeerProcess> decision_;
};

// Compared as a whole list, so order and length count: a message traced twice would hold six steps
// and fail.
const std::vector<DeliveryTraceStep> kTriple{DeliveryTraceStep::fetched, DeliveryTraceStep::parsed,
                                             DeliveryTraceStep::triaged};

// A key says the message was also handed on among the batch's messages; without one it was just
// skipped. The batch treats the two differently when it records rows.
connectors::SkippedMessage skipped(std::string id, std::string reason, std::optional<std::string> key = std::nullopt) {
  connectors::SkippedMessage s;
  s.id = std::move(id);
  s.reason = std::move(reason);
  s.delivered_key = std::move(key);
  return s;
}

TEST_F(IngestBatch, StoresTracesAndMovesTheCursorOnceAndDedupesTheRefetch) {
  connectors::SyncBatch batch;
  batch.messages = {fetched(mail("m1", "Lunch on Friday?", "Are you free for lunch on Friday?"), 11),
                    fetched(newsletter("n1"), 12)};
  // An oversized message that was not handed on but whose envelope is known. The envelope must
  // reach the stored row, so that what was left out can still be shown.
  connectors::SkippedMessage big = skipped("13", "too_large");
  big.envelope = connectors::SkippedEnvelope{"big@example.org", "Big", "Huge file", kNow - 5000, "<big@example.org>"};
  batch.skipped = {big};
  batch.cursor = "cursor-1";
  batch.more = true;
  connector_->batches = {batch};
  auto h = hub();

  auto first = run(h);
  ASSERT_TRUE(first) << first.error().display();
  // The store is new, so the first fetch has no cursor to start from.
  EXPECT_EQ(connector_->cursors.front(), std::nullopt);
  ASSERT_EQ(first->stored.size(), 2u);
  ASSERT_EQ(first->report_items.size(), 2u);
  EXPECT_TRUE(first->has_more);
  EXPECT_TRUE(first->delivery_reports.empty());
  EXPECT_EQ(first->skipped, batch.skipped);
  // Equal to the full list because the one skipped entry has no delivered key; entries that were
  // handed on and stored are left out of this list.
  EXPECT_EQ(first->skipped_recorded, batch.skipped);

  // Default settings: the heuristic triage and the gate's route, no request anywhere.
  const CanonicalMessage& human = first->stored[0];
  const CanonicalMessage& digest = first->stored[1];
  // The id is derived from the thread key, so a refetch of the same message arrives at the same
  // id.
  EXPECT_EQ(human.id, vadu_message_id(batch.messages[0].thread_key));
  EXPECT_EQ(human.thread_id, "m1@example.org");
  ASSERT_TRUE(human.triage && human.route && digest.triage && digest.route);
  EXPECT_EQ(human.triage->engine, ai::TriageEngine::heuristic);
  EXPECT_EQ(human.route->destination, RouteDestination::human_inbox);
  EXPECT_EQ(digest.triage->verdict, TriageVerdict::newsletter);
  EXPECT_EQ(digest.route->destination, RouteDestination::folder_newsletter);

  // Report items stand in the same order as the stored records: index 1 is the newsletter in both.
  const IngestReportItem& item = first->report_items[1];
  EXPECT_EQ(item.message_id, digest.id);
  ASSERT_TRUE(item.fetch);
  EXPECT_EQ(item.fetch->uid, 12u);
  EXPECT_EQ(item.links_restored, 1u);
  EXPECT_EQ(item.destination, RouteDestination::folder_newsletter);
  EXPECT_TRUE(item.triaged_at_ms);

  EXPECT_EQ(trace_of(human.id), kTriple);
  auto meta = store_message_meta_get(*store_, digest.id);
  ASSERT_TRUE(meta && *meta);
  const auto& trace = (*meta)->delivery_trace;
  ASSERT_EQ(trace.size(), 3u);
  // The fetched step keeps the message's own time, 20 ms before the batch's clock, rather than the
  // batch's `now`.
  EXPECT_EQ(trace[0].at, static_cast<std::uint64_t>(kNow - 20));
  EXPECT_EQ(trace[0].deviceId, "dev-1");
  EXPECT_EQ(trace[0].facts->folder, "INBOX");
  EXPECT_EQ(trace[0].facts->uid, 12u);
  EXPECT_EQ(trace[1].facts->linksRestored, 1u);
  EXPECT_EQ(trace[2].facts->destination, "folder_newsletter");
  EXPECT_EQ(trace[2].facts->engine, "heuristic");

  EXPECT_EQ(cursor(), "cursor-1");
  auto rows = store_skipped_list(*store_, kAccount);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].provider_id, "13");
  // An oversized message is final on its first attempt, unlike a failed fetch, which stays open
  // for another try.
  EXPECT_TRUE((*rows)[0].final);
  ASSERT_TRUE((*rows)[0].envelope);
  EXPECT_EQ((*rows)[0].envelope->subject, "Huge file");
  // One broadcast per stored message; the skipped one adds none.
  EXPECT_EQ(hub_broadcast_len(*h), 2u);

  // The same batch again: nothing new is stored, reported or traced.
  auto again = run(h);
  ASSERT_TRUE(again) << again.error().display();
  // The second fetch starts from the cursor the first batch committed. The script has just one
  // batch, so the same messages come back and have to be recognised by their keys.
  EXPECT_EQ(connector_->cursors.back(), "cursor-1");
  EXPECT_TRUE(again->stored.empty());
  EXPECT_TRUE(again->report_items.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(trace_of(human.id), kTriple);
  EXPECT_EQ(hub_broadcast_len(*h), 2u);
  // The skipped row is found again and its attempts go from 1 to 2; no second row is added.
  EXPECT_EQ(store_skipped_list(*store_, kAccount)->at(0).attempts, 2u);
}

TEST_F(IngestBatch, FailedCursorWriteRollsTheFinalTransactionBackAndTheRetryTriagesOnce) {
  connectors::SyncBatch batch;
  batch.messages = {fetched(mail("m1", "Lunch on Friday?", "Are you free?"), 21),
                    fetched(mail("m2", "Plans", "See you at ten."), 22)};
  batch.skipped = {skipped("23", "fetch_failed")};
  batch.cursor = "cursor-2";
  connector_->batches = {batch};
  // The trigger below fires on UPDATE, so a cursor row has to exist first. On an empty table the
  // put would have nothing to update and could succeed.
  ASSERT_TRUE(store_sync_cursor_put(*store_, kAccount, "cursor-1", kNow - 60000));
  {
    auto db = store_->exec();
    // A TEMP trigger belongs to the connection that made it, so this goes through the store's own
    // handle. RAISE(ABORT) undoes just the failing statement and leaves the transaction open; that
    // the earlier writes vanish too is the store transaction's doing, which is what this test
    // checks.
    ASSERT_TRUE(db->execute_batch(
        "CREATE TEMP TRIGGER fail_cursor BEFORE UPDATE ON sync_cursors BEGIN SELECT RAISE(ABORT, 'disk said no'); END"));
  }
  auto h = hub();
  // The caller's own rows share the transaction: an unread mark here must vanish with it.
  IngestFinalWrites mark_unread = [](StoreTxn& txn, const IngestBatchResult& result) -> std::expected<void, HubError> {
    for (const auto& m : result.stored) (void)txn.set_unread(m.id, m.channel_account_id, true, 5);
    return {};
  };

  auto failed = run(h, mark_unread);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), HubErrorKind::Storage);
  // The trigger's text must come through in the error, which also proves that the batch failed at
  // the planned place.
  EXPECT_NE(failed.error().display().find("disk said no"), std::string::npos) << failed.error().display();
  EXPECT_EQ(cursor(), "cursor-1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_meta"), 0) << "no trace, no unread mark";
  EXPECT_EQ(count("SELECT COUNT(*) FROM skipped_messages"), 0);
  // Subscribers hear of messages after the commit, so a rolled-back batch announces nothing.
  EXPECT_EQ(hub_broadcast_len(*h), 0u);
  // Triage asks no model, so the batch's one chunk was written in the final transaction: its
  // rows went with it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  const std::string id = vadu_message_id(batch.messages[0].thread_key);

  {
    auto db = store_->exec();
    ASSERT_TRUE(db->execute_batch("DROP TRIGGER fail_cursor"));
  }
  // The cursor is still cursor-1 and the script repeats its batch, so the retry gets the same two
  // messages and the same skipped entry.
  auto retried = run(h, mark_unread);
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(retried->stored.size(), 2u);
  EXPECT_EQ(cursor(), "cursor-2");
  EXPECT_EQ(trace_of(id), kTriple);
  auto stored = store_message_get(*store_, id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->triage);
  EXPECT_EQ(store_thread_unread_count(*store_, kAccount, "m1@example.org").value_or(0), 1u);
  auto rows = store_skipped_list(*store_, kAccount);
  ASSERT_EQ(rows->size(), 1u);
  // The failed run's row was rolled back with the rest, so this counts as the first attempt, not
  // the second.
  EXPECT_EQ((*rows)[0].attempts, 1u);
  EXPECT_FALSE((*rows)[0].final);
}

// The next batch's fetch starts while a batch is stored and stands in for that batch's own
// fetch only from the cursor that batch stored; after a failed batch it is dropped and the
// stored cursor is fetched again.
TEST_F(IngestBatch, FetchAheadIsUsedOnlyFromTheStoredCursor) {
  // Three batches, each with one message and a cursor of its own, so the cursor list shows exactly
  // which fetch was made and which was reused.
  for (int i = 1; i <= 3; ++i) {
    connectors::SyncBatch batch;
    const std::string n = std::to_string(i);
    batch.messages = {fetched(mail("a" + n, "Note " + n, "Body " + n), static_cast<std::uint32_t>(40 + i))};
    batch.cursor = "cursor-" + n;
    batch.more = true;
    connector_->batches.push_back(batch);
  }
  auto h = hub();
  // Carries the early fetch from one batch to the next. The requests hold a pointer to it, so it
  // has to outlive all of them.
  IngestAhead ahead;
  auto batch = [&](bool fetch_next) {
    IngestBatchRequest request{std::string(kAccount), kNow, {}, &ahead, fetch_next};
    return rt_.block_on(ingest_batch(h, std::move(request)));
  };
  using Cursors = std::vector<std::optional<std::string>>;

  // Makes two fetches: its own with no cursor, and the next batch's from cursor-1.
  auto first = batch(true);
  ASSERT_TRUE(first) << first.error().display();
  auto second = batch(false);
  ASSERT_TRUE(second) << second.error().display();
  // Still two entries: the second batch used the waiting fetch and made none of its own.
  EXPECT_EQ(connector_->cursors, (Cursors{std::nullopt, "cursor-1"}));
  ASSERT_EQ(second->stored.size(), 1u);
  EXPECT_EQ(second->stored[0].subject, "Note 2");
  EXPECT_EQ(cursor(), "cursor-2");
  // The second batch used up the waiting fetch and was told not to start another.
  EXPECT_EQ(ahead.fetch, nullptr);

  {
    auto db = store_->exec();
    ASSERT_TRUE(db->execute_batch(
        "CREATE TEMP TRIGGER fail_cursor BEFORE UPDATE ON sync_cursors BEGIN SELECT RAISE(ABORT, 'disk said no'); END"));
  }
  // With nothing waiting, this batch fetches from cursor-2 and starts the next fetch from
  // cursor-3. Its cursor write then fails, so the store stays at cursor-2 and the waiting fetch no
  // longer matches it.
  ASSERT_FALSE(batch(true));
  EXPECT_EQ(cursor(), "cursor-2");
  {
    auto db = store_->exec();
    ASSERT_TRUE(db->execute_batch("DROP TRIGGER fail_cursor"));
  }
  auto retried = batch(false);
  ASSERT_TRUE(retried) << retried.error().display();
  // The fourth entry is the early fetch that was thrown away, the fifth the retry's own. As the
  // fifth call, the retry gets min(5, 3) - 1 = 2, the third batch again, which is why its message
  // is stored after all.
  EXPECT_EQ(connector_->cursors, (Cursors{std::nullopt, "cursor-1", "cursor-2", "cursor-3", "cursor-2"}));
  EXPECT_EQ(cursor(), "cursor-3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(trace_of(retried->stored.at(0).id), kTriple);
}

// The pass hands its chunks on while the batch commits: during the first chunk's transaction
// it has handed on two more (a pass on the batch's own strand could not go on until it ended).
// The next batch's pass begins as this one's ends, before this batch's final transaction.
TEST_F(IngestBatch, PassGoesOnWhileTheBatchCommits) {
  connectors::SyncBatch batch;
  // 200 messages make four chunks of 50, enough for the pass to run ahead of the first commit and
  // still have one left.
  for (std::uint32_t i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    batch.messages.push_back(fetched(mail("w" + n, "Note " + n, "Body " + n), 300 + i));
  }
  batch.cursor = "cursor-200";
  batch.more = true;
  connector_->batches = {batch};
  // SQLite passes a function just one untyped pointer, so the counter to watch and the place for
  // the answer travel together.
  struct Seen {
    std::atomic<int>* handed;
    // Stays -1 if the SQL function did not run at all, which is then told apart from a count of 0.
    int during_commit = -1;
  } seen{&connector_->handed};
  {
    auto db = store_->exec();
    // Captures nothing, as it must turn into the plain function pointer SQLite takes; its state
    // comes through the user-data pointer.
    auto wait = [](sqlite3_context* context, int, sqlite3_value**) {
      auto* s = static_cast<Seen*>(sqlite3_user_data(context));
      // Holds the first insert, and with it the transaction, until three chunks are handed on. It
      // gives up after 500 waits of 10 ms, about 5 seconds, so a pass that is blocked by the
      // commit fails the test instead of hanging it.
      for (int i = 0; i < 500 && s->handed->load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s->during_commit = s->handed->load();
      sqlite3_result_null(context);
    };
    ASSERT_EQ(sqlite3_create_function(db->handle(), "wait_for_pass", 0, SQLITE_UTF8, &seen, wait, nullptr, nullptr), SQLITE_OK);
    // The condition holds for the very first row alone: from the second insert on, the table is no
    // longer empty.
    ASSERT_TRUE(db->execute_batch("CREATE TEMP TRIGGER first_insert BEFORE INSERT ON messages WHEN "
                                  "(SELECT COUNT(*) FROM messages) = 0 BEGIN SELECT wait_for_pass(); END"));
  }
  auto h = hub();
  IngestAhead ahead;
  bool next_begun = false;
  // Runs inside the final transaction, so seeing a second pass here proves that the next fetch did
  // not wait for the commit. The wait is bounded in the same way as the one above.
  IngestFinalWrites look = [&](StoreTxn&, const IngestBatchResult&) -> std::expected<void, HubError> {
    for (int i = 0; i < 500 && connector_->passes.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    next_begun = connector_->passes.load() == 2;
    return {};
  };
  auto done = rt_.block_on(ingest_batch(h, IngestBatchRequest{std::string(kAccount), kNow, look, &ahead, true}));
  ASSERT_TRUE(done) << done.error().display();
  // Three, not four: the chunk being written and two more. The fourth is still held back while the
  // first commits.
  EXPECT_EQ(seen.during_commit, 3) << "chunks handed on while the first chunk's transaction ran";
  EXPECT_TRUE(next_begun);
  EXPECT_EQ(done->stored.size(), 200u);
  EXPECT_EQ(cursor(), "cursor-200");
  {
    // The trigger's function points at the local `seen`, so the trigger goes before that variable
    // does.
    auto db = store_->exec();
    ASSERT_TRUE(db->execute_batch("DROP TRIGGER first_insert"));
  }
}

// A pass larger than a chunk comes in chunks, each written as it comes (the last one, as triage
// asks no model, in the final transaction); the batch answers its records without their long
// texts (on disk), and the cursor moves once, with the final transaction. A failure part-way,
// in a chunk's first writes or in the final transaction, leaves the old cursor, and the batch
// fetched again stores each message once with one trace.
TEST_F(IngestBatch, PassLargerThanAChunkStoresEachMessageOnce) {
  // Cut into chunks of 50, 50 and 20, so that there is a middle chunk and a short last one.
  constexpr std::uint32_t kCount = 120;
  connectors::SyncBatch batch;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    batch.messages.push_back(fetched(mail("c" + n, "Question " + n, "Body text " + n), 100 + i));
  }
  batch.cursor = "cursor-120";
  connector_->batches = {batch};
  struct Case {
    const char* name;
    const char* trigger;
    std::int64_t rows_left;  // first writes that stay for the re-fetch
  };
  // In the first case the 51st insert is refused, after chunk one has committed: 50 rows stay. In
  // the second, chunks one and two have committed and the last 20 rows roll back with the cursor:
  // 100 stay.
  const Case cases[] = {
      {"second chunk's first writes", "BEFORE INSERT ON messages WHEN (SELECT COUNT(*) FROM messages) >= 50", 50},
      {"final transaction", "BEFORE UPDATE ON sync_cursors", 100},
  };
  auto h = hub();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the cursor back for each case, as the case before it ended at cursor-120, and again
    // provides the row the UPDATE trigger needs.
    ASSERT_TRUE(store_sync_cursor_put(*store_, kAccount, "cursor-0", kNow - 60000));
    {
      auto db = store_->exec();
      // Messages left from the case before would pass for already stored ones. Removed before the
      // trigger is made, since its condition counts rows.
      ASSERT_TRUE(db->execute_batch("DELETE FROM messages; DELETE FROM message_meta;"));
      ASSERT_TRUE(db->execute_batch(std::string("CREATE TEMP TRIGGER fail_here ") + c.trigger +
                                    " BEGIN SELECT RAISE(ABORT, 'disk said no'); END"));
    }
    connector_->cursors.clear();
    auto failed = run(h);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), HubErrorKind::Storage);
    EXPECT_EQ(cursor(), "cursor-0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), c.rows_left);
    // Rows from the committed chunks are there without a trace: traces wait for the final
    // transaction. This is how the retry can tell that these messages are not finished.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_meta"), 0) << "no trace";
    {
      auto db = store_->exec();
      ASSERT_TRUE(db->execute_batch("DROP TRIGGER fail_here"));
    }

    auto retried = run(h);
    ASSERT_TRUE(retried) << retried.error().display();
    EXPECT_EQ(connector_->cursors, (std::vector<std::optional<std::string>>{"cursor-0", "cursor-0"}));
    EXPECT_EQ(cursor(), "cursor-120");
    // All 120, including the 50 or 100 whose rows were already on disk: a row that was not triaged
    // still belongs to the batch that finishes it.
    ASSERT_EQ(retried->stored.size(), kCount);
    ASSERT_EQ(retried->report_items.size(), kCount);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), kCount);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_meta"), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
      // Records keep the fetch order across chunk borders, so index i here is message i of the
      // batch.
      const CanonicalMessage& m = retried->stored[i];
      EXPECT_EQ(m.id, vadu_message_id(batch.messages[i].thread_key));
      EXPECT_EQ(retried->report_items[i].fetch->uid, 100 + i);
      EXPECT_TRUE(m.triage && m.route);
      EXPECT_TRUE(m.original_text.empty()) << "the batch keeps no long text";
      EXPECT_EQ(trace_of(m.id), kTriple) << m.id;
      auto stored = store_message_get(*store_, m.id);
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ((*stored)->triage, m.triage) << "the final write landed";
      EXPECT_EQ((*stored)->original_text, batch.messages[i].new_text);
    }
    // The read-back fills the records in place, so it works on a copy and the originals stay for
    // the comparison.
    std::vector<CanonicalMessage> whole = retried->stored;
    ingest_texts_read_back(*port_, whole);
    EXPECT_EQ(whole.back().original_text, batch.messages.back().new_text);
    // Reading the texts back leaves the verdict as it was.
    EXPECT_EQ(whole.back().triage, retried->stored.back().triage);
  }
}

// Taken in parts, a pass larger than a chunk commits each chunk whole (rows, triage, trace and
// the caller's rows) before handing it on, the last one with the skipped rows and the cursor,
// so the batch holds no record of a part once it is handed on. A failure part-way keeps the
// parts committed before it and the old cursor; the batch fetched again hands on only what
// they did not store, each message once with one trace.
TEST_F(IngestBatch, PartsAreHandedOnOnceTheirRowsCommitted) {
  constexpr std::uint32_t kCount = 120;
  connectors::SyncBatch batch;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    batch.messages.push_back(fetched(mail("p" + n, "Question " + n, "Body text " + n), 500 + i));
  }
  batch.skipped = {skipped("700", "fetch_failed")};
  batch.cursor = "cursor-120";
  connector_->batches = {batch};
  ASSERT_TRUE(store_sync_cursor_put(*store_, kAccount, "cursor-0", kNow - 60000));
  auto h = hub();

  // What each part saw of the store when it was handed on.
  struct Part {
    std::size_t messages;
    std::uint32_t first_uid;
    std::int64_t noted;  // messages with a trace and an unread mark, committed by then
    bool triaged;        // the stored copy of its last message
    std::optional<std::string> cursor;
  };
  std::vector<Part> parts;
  // One entry per run of the caller's writes, including runs in a transaction that had no new
  // messages.
  std::vector<std::size_t> own_rows;  // the caller's rows, per transaction
  // Each call builds a new request on the same hub. The callbacks refer to the locals above, which
  // is sound because block_on returns after the batch has finished with them.
  auto take = [&]() -> std::expected<IngestBatchResult, HubError> {
    IngestBatchRequest request;
    request.channel_account_id = kAccount;
    request.now_ms = kNow;
    // In this mode it runs once for each chunk's transaction, with that chunk's records, rather
    // than once for the whole batch.
    request.final_writes = [&](StoreTxn& txn, const IngestBatchResult& part) -> std::expected<void, HubError> {
      for (const auto& m : part.stored) (void)txn.set_unread(m.id, m.channel_account_id, true, 5);
      own_rows.push_back(part.stored.size());
      return {};
    };
    // Looks at the store from outside the transaction, so what it finds is already committed.
    // Taking the last and first elements relies on an empty part not being handed on.
    request.parts = [&](IngestBatchResult part) -> core::Task<void> {
      EXPECT_EQ(part.stored.size(), part.report_items.size());
      auto last = store_message_get(*store_, part.stored.back().id);
      parts.push_back(Part{part.stored.size(), part.report_items.at(0).fetch->uid, count("SELECT COUNT(*) FROM message_meta"),
                           last && *last && (*last)->triage, cursor()});
      co_return;
    };
    return rt_.block_on(ingest_batch(h, std::move(request)));
  };

  {
    auto db = store_->exec();
    ASSERT_TRUE(db->execute_batch("CREATE TEMP TRIGGER fail_here BEFORE INSERT ON messages WHEN "
                                  "(SELECT COUNT(*) FROM messages) >= 50 BEGIN SELECT RAISE(ABORT, 'disk said no'); END"));
  }
  auto failed = take();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), HubErrorKind::Storage);
  // Chunk two failed on its first insert, so chunk one is the sole part that was handed on.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].messages, 50u);
  EXPECT_EQ(parts[0].noted, 50);
  EXPECT_TRUE(parts[0].triaged);
  EXPECT_EQ(cursor(), "cursor-0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 50);
  // Skipped rows are written with the last chunk, which this run did not reach.
  EXPECT_EQ(count("SELECT COUNT(*) FROM skipped_messages"), 0);
  EXPECT_EQ(store_thread_unread_count(*store_, kAccount, "p0@example.org").value_or(0), 1u);
  {
    auto db = store_->exec();
    ASSERT_TRUE(db->execute_batch("DROP TRIGGER fail_here"));
  }

  // Cleared so that the numbers below describe the retry alone.
  parts.clear();
  own_rows.clear();
  auto retried = take();
  ASSERT_TRUE(retried) << retried.error().display();
  // The first chunk was stored and triaged before: nothing of it is handed on again.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].messages, 50u);
  // uid 500 + 50: the retry's first part starts at the second chunk.
  EXPECT_EQ(parts[0].first_uid, 550u);
  // 50 metadata rows from the failed run plus the 50 of this part.
  EXPECT_EQ(parts[0].noted, 100);
  EXPECT_TRUE(parts[0].triaged);
  EXPECT_EQ(parts[0].cursor, "cursor-0") << "the cursor waits for the last part";
  EXPECT_EQ(parts[1].messages, 20u);
  EXPECT_EQ(parts[1].first_uid, 600u);
  EXPECT_EQ(parts[1].noted, 120);
  EXPECT_TRUE(parts[1].triaged);
  EXPECT_EQ(parts[1].cursor, "cursor-120");
  // The first chunk still had its transaction, with no new rows, but no part was made of it. The
  // other two have 50 and 20.
  EXPECT_EQ(own_rows, (std::vector<std::size_t>{0, 50, 20}));
  EXPECT_TRUE(retried->stored.empty()) << "the parts went to the caller";
  EXPECT_TRUE(retried->report_items.empty());
  EXPECT_EQ(retried->skipped_recorded, batch.skipped);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), kCount);
  // Steps of 7 run from 0 to 119 (17 * 7), so the sample reaches into all three chunks and
  // includes the last message.
  for (std::uint32_t i = 0; i < kCount; i += 7) {
    const std::string id = vadu_message_id(batch.messages[i].thread_key);
    EXPECT_EQ(trace_of(id), kTriple) << i;
    auto stored = store_message_get(*store_, id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE((*stored)->triage) << i;
  }
  EXPECT_EQ(store_thread_unread_count(*store_, kAccount, "p0@example.org").value_or(0), 1u) << "marked once";
  EXPECT_EQ(store_thread_unread_count(*store_, kAccount, "p119@example.org").value_or(0), 1u);
  EXPECT_EQ(store_skipped_list(*store_, kAccount)->size(), 1u);
}

TEST_F(IngestBatch, DeliveryReportsAndUnparsableMessagesStoredAfterAll) {
  connectors::SyncBatch batch;
  // The second message declares base64 but its body is "x", which is not valid base64. It is
  // stored all the same.
  batch.messages = {fetched(delivery_report(), 31),
                    fetched(mail("u1", "Broken", "x",
                                 "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n"),
                            32)};
  // The unreadable one was handed on with its key; an earlier row of it goes.
  const std::string unreadable_key = batch.messages[1].thread_key;
  // Same reason, different outcome: 32 carries the key of a message in this batch, so storing that
  // message settles it, while 33 has nothing but its skipped row.
  batch.skipped = {skipped("32", "unparsable", unreadable_key), skipped("33", "unparsable")};
  batch.cursor = "cursor-3";
  connector_->batches = {batch};
  // Stands for an earlier run that could not deliver message 32. The batch has to remove this row
  // once the message is stored.
  ASSERT_TRUE(store_skipped_record(*store_, kAccount, "32", "unparsable", false, 3, kNow - 1));

  auto result = run(hub());
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->stored.size(), 2u);
  const CanonicalMessage& report = result->stored[0];
  // Built from the report's own Message-ID, not from that of the mail that failed.
  EXPECT_EQ(report.thread_id, "dsn:b1@example.com");
  EXPECT_EQ(report.route->destination, RouteDestination::folder_transactional);
  ASSERT_EQ(result->delivery_reports.size(), 1u);
  EXPECT_EQ(result->delivery_reports[0].message_id, report.id);
  EXPECT_EQ(result->delivery_reports[0].channel_account_id, kAccount);
  EXPECT_EQ(result->delivery_reports[0].report.recipient, "bob@example.net");
  EXPECT_EQ(result->report_items[0].reason_code, "delivery_status_notification");

  // 32 was stored, so it is not reported as skipped; the table below shows the same, with its old
  // row gone.
  ASSERT_EQ(result->skipped_recorded.size(), 1u);
  EXPECT_EQ(result->skipped_recorded[0].id, "33");
  auto rows = store_skipped_list(*store_, kAccount);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].provider_id, "33");
}

TEST_F(IngestBatch, RefusalsBeforeAnyFetch) {
  // Another device of the hub with a higher priority leads.
  auto config = core::HubConfig::create("bz_local", "dev-1", 1);
  config.presence.put("k", core::PresenceRecord{"bz_local", "dev-0", static_cast<std::uint64_t>(kNow) + 60000,
                                                static_cast<std::uint64_t>(kNow), 9, 255});
  // The presence entry is in the configuration handed over here, so dev-1 finds dev-0 leading when
  // its batch starts.
  auto not_leader = hub_builder_build(hub_builder_add_connector(hub_builder_new(std::move(config), port_), connector_));
  auto no_connector = hub_builder_build(hub_builder_new(core::HubConfig::create("bz_local", "dev-1", 1), port_));

  auto refused = run(not_leader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), HubErrorKind::NotLeader);
  EXPECT_EQ(refused.error().leader_device_id(), "dev-0");

  auto missing = run(no_connector);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "invalid hub configuration: no connector registered for acct-1");

  // A failing fetch is the batch's Connector failure.
  auto fetch_failed = run(hub());
  ASSERT_FALSE(fetch_failed);
  EXPECT_EQ(fetch_failed.error().kind(), HubErrorKind::Connector);
  // The two hubs before share the same connector or have none, so a single entry shows that
  // neither refusal reached a fetch.
  EXPECT_EQ(connector_->cursors.size(), 1u) << "only the last hub fetched";
}

TEST_F(IngestBatch, OtherKeyCopyOfAStoredMessageIsSkipped) {
  connectors::FetchedMessage m = fetched(mail("m1", "Lunch", "Hello"), 41);
  // The same mail, stored earlier under a key made from its Message-ID instead of its thread key.
  // Key and id therefore differ from those the batch works out, and a lookup by key alone would
  // store it twice.
  CanonicalMessage earlier = ingest_record_of(m);
  earlier.idempotency_key = ingest_key_hash(kAccount, m.message_id);
  earlier.id = vadu_message_id(earlier.idempotency_key);
  // Leading space and capitals on purpose: the copy must be recognised although the sender is
  // written differently.
  earlier.sender_handle = " ANA@example.org";
  ASSERT_TRUE(store_message_insert(*store_, earlier));
  connectors::SyncBatch batch;
  batch.messages = {m};
  batch.cursor = "cursor-4";
  connector_->batches = {batch};

  auto result = run(hub());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->stored.empty());
  EXPECT_TRUE(result->report_items.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  // The cursor moves although nothing was stored; otherwise the same duplicate would be fetched
  // again on each run.
  EXPECT_EQ(cursor(), "cursor-4");
}

TEST_F(IngestBatch, LookAlikeSubjectsCountFromTheFirstMessageOfTheBatch) {
  // Same text each time, with subjects that differ just in the number: Order 1000, 1001, 1002,
  // 1003.
  auto question = [](int n) {
    return mail("q" + std::to_string(n), "Order " + std::to_string(1000 + n), "Can you confirm my order, please?");
  };
  connectors::SyncBatch single;
  single.messages = {fetched(question(0), 60)};
  single.cursor = "cursor-60";
  connectors::SyncBatch three;
  three.messages = {fetched(question(1), 61), fetched(question(2), 62), fetched(question(3), 63)};
  three.cursor = "cursor-63";
  connector_->batches = {single, three};
  auto h = hub();

  auto alone = run(h);
  ASSERT_TRUE(alone);
  ASSERT_EQ(alone->stored.size(), 1u);
  // The control: a single such question does expect a reply. Without this, the missing replies
  // below could come from the text itself and would prove nothing about look-alikes.
  ASSERT_TRUE(alone->stored[0].triage->replyExpected) << "the control expects a reply";

  auto batch = run(h);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->stored.size(), 3u);
  // Covers the first of the three as well: the look-alikes weigh on it too, not just on those that
  // come after it.
  for (const auto& m : batch->stored) EXPECT_FALSE(m.triage->replyExpected) << m.subject.value_or("");
}

TEST_F(IngestBatch, DecisionStandInVerdictAndFailure) {
  start_decision_stand_in();
  // Leaving the helper early does not end the test, so a missing peer shows here as a null
  // `decision_`.
  if (!decision_) return;
  struct Case {
    const char* mode;
    TriageVerdict verdict;
    RouteDestination destination;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"verdict-human-0.95", TriageVerdict::human, RouteDestination::human_inbox, std::nullopt},
      {"500", TriageVerdict::human, RouteDestination::human_inbox, "ai_fallback"},
  };
  // Goes into the Message-ID (d50, then d51). The cases share one store, and an equal id would
  // make the second case's message a duplicate.
  std::uint32_t uid = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    connectors::SyncBatch batch;
    batch.messages = {fetched(mail(std::string("d") + std::to_string(uid), "Lunch on Friday?", "Are you free?"), uid)};
    // The increment is on this line, after the message has used the number: message 50 goes with
    // cursor-50, and the next case starts at 51.
    batch.cursor = "cursor-" + std::to_string(uid++);
    connector_->batches = {batch};
    connector_->cursors.clear();
    auto h = hub(std::string(c.mode));
    const std::size_t before = decision_requests();

    auto result = run(h);
    ASSERT_TRUE(result) << "no AI failure fails a batch: " << result.error().display();
    ASSERT_EQ(result->stored.size(), 1u);
    const auto& triage = result->stored[0].triage;
    ASSERT_TRUE(triage);
    EXPECT_EQ(triage->verdict, c.verdict);
    EXPECT_EQ(result->stored[0].route->destination, c.destination);
    if (c.reason) {
      EXPECT_EQ(triage->reasonCodes.back(), *c.reason);
    }
    // One request in the failing case too: the failure is not retried within the batch.
    EXPECT_EQ(decision_requests() - before, 1u);
    EXPECT_EQ(trace_of(result->stored[0].id), kTriple);
    EXPECT_EQ(cursor(), batch.cursor);

    // The triaged copy, fetched again, costs no request.
    auto again = run(h);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->stored.empty());
    // The stored copy already has its verdict, so the refetch is dropped before the decision is
    // asked.
    EXPECT_EQ(decision_requests() - before, 1u);
  }
}

// Uses the transaction directly, without a hub: both ways of leaving it early, by a returned error
// and by an exception, must undo its writes.
TEST(StoreTransaction, WorkFailureOrThrowLeavesNothing) {
  store_test::TempDir dir;
  const auto key = store_test::key_of(3);
  auto store = hub_store_open((dir.path() / "hub.sqlite").string(), KeyView(key));
  ASSERT_TRUE(store);
  CanonicalMessage m = store_test::message("om_1", "a", "t", 10);

  auto failed = store_transaction(**store, [&](StoreTxn& txn) -> std::expected<void, HubError> {
    EXPECT_TRUE(txn.message_upsert(m).value_or(false));
    EXPECT_TRUE(txn.set_unread(m.id, "a", true, 1).value_or(false));
    EXPECT_TRUE(txn.sync_cursor_put("a", "c", 1));
    // Reads inside see the transaction's own writes.
    EXPECT_TRUE(txn.message_get(m.id).value_or(std::nullopt));
    // The three writes above succeeded, so it is this returned error alone that makes the
    // transaction roll back.
    return std::unexpected(HubError::invalid_config("stop"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "stop");
  EXPECT_THROW((void)store_transaction(**store,
                                       [&](StoreTxn& txn) -> std::expected<void, HubError> {
                                         (void)txn.message_upsert(m);
                                         // The exception has to reach the caller unchanged, after
                                         // the upsert before it has been undone.
                                         throw std::runtime_error("boom");
                                       }),
               std::runtime_error);
  // Checked after both failures; the message, cursor and metadata reads cover each kind of write
  // made above.
  EXPECT_FALSE(store_message_get(**store, m.id).value_or(std::nullopt));
  EXPECT_FALSE(store_sync_cursor_get(**store, "a").value_or(std::nullopt));
  EXPECT_FALSE(store_message_meta_get(**store, m.id).value_or(std::nullopt));

  // A commit right after the throw shows that no transaction was left open on the connection, and
  // that the same cursor write does last when the work succeeds.
  auto committed = store_transaction(**store, [&](StoreTxn& txn) { return txn.sync_cursor_put("a", "c", 1); });
  EXPECT_TRUE(committed);
  EXPECT_EQ(store_sync_cursor_get(**store, "a").value_or(std::nullopt), "c");
}

}  // namespace
}  // namespace pellacrest::hub
