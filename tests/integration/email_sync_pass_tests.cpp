// The sync pass over an in-memory hub and a scripted connector: which skipped row a pass retries
// and how its cursor window is set, what a pass stores, marks and announces, its failures and
// its limits, its order behind another pass, and the disconnect of an account with everything
// stored for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hub/email/channel_status.hpp"
#include "hub/email/email_sync.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/email/sync_skipped.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "hub/tests/store_test_support.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/imap/sync_cursor.hpp"
#include "core/async_mutex.hpp"
#include "email-parser/stage1/stage1.hpp"
#include "hub/orchestrator/ingest_batch.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "hub/vault/vault.hpp"
#include "tests/support/fetched_message.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/small_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub {
namespace {

using mail_test::HubFixture;
using mail_test::Json;

// Every helper and pass below works on this account; the second id is the neighbour whose data
// must survive when this one is disconnected.
constexpr const char* kAccount = "ch_01JSYNCPASS000000000000000";
constexpr const char* kOther = "ch_01JSYNCOTHER00000000000000";
// The retry rules take the time as an argument, so the tests hand them this fixed clock in
// milliseconds. It is large enough that the oldest row used, five spacings back at 7,000,000,
// stays positive when `row` casts it to an unsigned value.
constexpr std::int64_t kNow = 10'000'000;
// A failed row counts as due once its age reaches this many milliseconds, which is ten minutes.
constexpr std::int64_t kSpacing = 600'000;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty text, so a check
// that some id is absent proves nothing alone; the caller pairs it with a check that another id is
// present.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a skipped entry without an envelope. The key stays unset unless given, and the JSON test
// relies on telling an unset key from a set one.
connectors::SkippedMessage skipped(std::string uid, std::string reason, std::optional<std::string> key = std::nullopt) {
  connectors::SkippedMessage s;
  s.id = std::move(uid);
  s.reason = std::move(reason);
  s.delivered_key = std::move(key);
  return s;
}

// Sets up the inputs of the retry rules one by one: a connector, a stored cursor and skipped rows.
// The helpers go through `store` and `state` on each call, so they follow when a test replaces
// both.
class SyncRules : public HubFixture {
 protected:
  // Installs a real `EmailConnector`, because the retry pick wants a connected account. The tests
  // that call this do not start a sync pass, so no mail is read through it.
  void connect() {
    connectors::ConnectorConfig c;
    c.imap = connectors::imap_session_config(kAccount, "127.0.0.1", 1, connectors::MailCredentials::password("a", "b"),
                                             connectors::ImapSecurity::implicit_tls);
    hub::channel_connector_install(*state, std::make_shared<connectors::EmailConnector>(c));
  }
  // A fatal assertion inside a helper leaves the helper but not the test, so a failed write here
  // is reported and the test still goes on to its next line.
  void cursor(const std::string& text) { ASSERT_TRUE(hub::store_sync_cursor_put(*store, kAccount, text, 1)); }
  // Folds an account without a cursor into an empty text, so that "no cursor before" and "no
  // cursor after" compare as equal.
  std::string cursor_now() { return hub::store_sync_cursor_get(*store, kAccount).value().value_or(""); }
  // Only `fetch_failed` is recorded as worth another try; with any other reason the row is final
  // from its first record. `at` is the time of that record in milliseconds, and the age of the row
  // is measured from it.
  void row(const std::string& uid, const std::string& reason, std::int64_t at) {
    ASSERT_TRUE(hub::store_skipped_record(*store, kAccount, uid, reason, reason == "fetch_failed", 3,
                                          static_cast<std::uint64_t>(at)));
  }
  std::vector<hub::SkippedRow> rows() { return hub::store_skipped_list(*store, kAccount).value(); }
};

TEST_F(SyncRules, RetryPickTakesTheOldestDueRowAndOpensItsWindow) {
  connect();
  cursor("uidvalidity=7;last_uid=50");
  // With the clock at 10,000,000 this row is 599,999 ms old and must wait, while the next one, at
  // 600,000 ms, is due. Row 9 is by far the oldest, so a pick by age alone would wrongly return
  // it; being final takes it out of the choice.
  row("12", "fetch_failed", kNow - kSpacing + 1);  // one millisecond short of the spacing
  row("30", "fetch_failed", kNow - kSpacing);      // exactly due
  row("9", "too_large", kNow - 5 * kSpacing);      // final at once
  EXPECT_EQ(hub::sync_retry_pick(*state, kAccount, kNow), "30");
  // The window covers a single UID: the floor is the UID itself and `below` is one past it.
  // `last_uid` keeps its 50, so fetching an old message again does not move the account's normal
  // progress back.
  EXPECT_EQ(cursor_now(), "uidvalidity=7;last_uid=50;backfill_floor=30;backfill_below=31");

  // The window is taken: no second retry until the pass consumed it.
  EXPECT_EQ(hub::sync_retry_pick(*state, kAccount, kNow + kSpacing), std::nullopt);
}

TEST_F(SyncRules, RetryPickTieGoesToTheFirstListedRow) {
  connect();
  cursor("uidvalidity=7;last_uid=50");
  // The three rows are equally old, so only the tie rule decides. As text the order is "10", "20",
  // "8"; comparing numbers, or taking the row recorded first, would give "8" instead.
  row("8", "fetch_failed", kNow - kSpacing);
  row("20", "fetch_failed", kNow - kSpacing);
  row("10", "fetch_failed", kNow - kSpacing);
  // Same first and last times: the list order is the provider id as text.
  EXPECT_EQ(hub::sync_retry_pick(*state, kAccount, kNow), "10");
}

// Runs one row per case, due in each of them, so that a refusal can only come from the connector,
// the cursor or the UID text.
TEST_F(SyncRules, RetryPickNeedsAConnectorAUsableCursorAndANumber) {
  struct Case {
    const char* what;
    bool connected;
    std::optional<std::string> cursor;
    std::string uid;
    bool picked;
  };
  // The limits sit side by side: a UID equal to `last_uid` may be retried, while UID 40 with
  // `last_uid` 39 may not, since normal syncing has not reached it yet. 4294967296 is one more
  // than a 32-bit UID can hold. A cursor that already carries a window or a `retry_uid` has a
  // retry under way and must not get another.
  const std::vector<Case> cases = {
      {"ready", true, "uidvalidity=7;last_uid=50", "40", true},
      {"UID at last_uid", true, "uidvalidity=7;last_uid=40", "40", true},
      {"not connected", false, "uidvalidity=7;last_uid=50", "40", false},
      {"no cursor", true, std::nullopt, "40", false},
      {"unreadable cursor", true, "uidvalidity=7", "40", false},
      {"window already open", true, "uidvalidity=7;last_uid=50;backfill_floor=1;backfill_below=5", "40", false},
      {"retry uid pending", true, "uidvalidity=7;last_uid=50;retry_uid=3", "40", false},
      {"above last_uid", true, "uidvalidity=7;last_uid=39", "40", false},
      {"uid zero", true, "uidvalidity=7;last_uid=50", "0", false},
      {"not a number", true, "uidvalidity=7;last_uid=50", "4x", false},
      {"too big", true, "uidvalidity=7;last_uid=50", "4294967296", false},
  };
  for (const auto& c : cases) {
    // Each case needs its own store and state. A successful pick leaves a window in the cursor,
    // and an installed connector would stay, so a shared state would make "not connected" and
    // later cases depend on the ones before them.
    auto fresh = hub::hub_store_open_in_memory();
    ASSERT_TRUE(fresh);
    store = *fresh;
    state = hub_runtime_build(runtime, "bz_test", "dev-test", hub::DeviceProfile::desktop_ac, store);
    if (c.connected) connect();
    if (c.cursor) cursor(*c.cursor);
    row(c.uid, "fetch_failed", kNow - kSpacing);
    const auto before = cursor_now();
    const auto picked = hub::sync_retry_pick(*state, kAccount, kNow);
    EXPECT_EQ(picked.has_value(), c.picked) << c.what;
    // A refusal must also leave the stored cursor exactly as it was; a half-opened window would
    // block the retries that follow.
    if (!c.picked) {
      EXPECT_EQ(cursor_now(), before) << c.what;
    }
  }
}

TEST_F(SyncRules, RetryPickAtTheLargestUidKeepsTheWindowInRange) {
  connect();
  // The usual `below` of UID plus one does not fit here: 4294967295 + 1 would wrap to 0 in 32
  // bits. It stays at the largest value instead, so floor and `below` are equal, and the cursor
  // parser has to accept that.
  cursor("uidvalidity=7;last_uid=4294967295");
  row("4294967295", "fetch_failed", kNow - kSpacing);
  EXPECT_EQ(hub::sync_retry_pick(*state, kAccount, kNow), "4294967295");
  auto parsed = connectors::sync_cursor_parse(cursor_now());
  ASSERT_TRUE(parsed && parsed->backfill);
  EXPECT_EQ(parsed->backfill->floor, 4294967295u);
  EXPECT_EQ(parsed->backfill->below, 4294967295u);
}

TEST(SyncSkippedJson, EnvelopeMembersAreNullWhenAbsentAndTheKeyOnlyWhenSet) {
  auto bare = skipped("3", "fetch_failed");
  // Comparing the dumped text fixes the member order as well as the names. It also shows the two
  // kinds of absence: an unset envelope or key leaves its member out, while an unset field inside
  // a present envelope is written as null.
  EXPECT_EQ(hub::skipped_item_json(bare).dump(), R"({"id":"3","reason":"fetch_failed"})");
  auto full = skipped("4", "unparsable", "k1");
  full.envelope = connectors::SkippedEnvelope{"a@b", std::nullopt, "Hi", 5, std::nullopt};
  EXPECT_EQ(hub::skipped_item_json(full).dump(),
            R"({"id":"4","reason":"unparsable","envelope":{"from":"a@b","from_name":null,"subject":"Hi",)"
            R"("date_ms":5,"message_id":null},"delivered_key":"k1"})");
}

// Adds the two places outside the store where an account leaves data, the vault and the channels
// file, so that a disconnect has both to clean.
class SyncDisconnect : public SyncRules {
 protected:
  void SetUp() override {
    // The path lies in the temporary directory, where the test can read the file back after the
    // disconnect has rewritten it.
    state->channels_path = dir_.path() / "channels.json";
    auto vault = hub::vault_open(dir_.path() / "vault.db", core::SecretBytes(core::Bytes(32, 5)));
    ASSERT_TRUE(vault);
    state->vault.lock_ignoring_poison()->emplace(std::move(*vault));
  }
  // `dir_` belongs to this class and is destroyed before the base fixture's `state`. Without this
  // reset the vault would still be open when its directory goes.
  void TearDown() override { state->vault.lock_ignoring_poison()->reset(); }

  void put_secret(const std::string& id) {
    std::string secret = R"({"oauth":{"provider":"microsoft","refreshToken":"r-1","username":"u@example.org"}})";
    ASSERT_TRUE(hub::channel_secret_put_json(vault(), id, secret));
  }
  // The lock is held only until the reference is returned, so use it after `SetUp` has filled the
  // vault and while no hub task is working on it.
  hub::Vault& vault() { return **state->vault.lock_ignoring_poison(); }
  bool has_secret(const std::string& id) { return hub::channel_secret_get(vault(), id).value().has_value(); }

  test::TempDir dir_{"pellacrest-disconnect"};
};

TEST_F(SyncDisconnect, RemovesEveryTraceOfTheAccountAndKeepsOthers) {
  // Both accounts get the same five traces: channel, secret, message, cursor and skipped row. If
  // the disconnect deleted more widely than by account id, the checks on the other account's
  // secret, message and file entry would show it.
  for (const char* id : {kAccount, kOther}) {
    add_channel(id);
    put_secret(id);
    put(mail_test::message(std::string("m-") + id, id, "t", 5));
    ASSERT_TRUE(hub::store_sync_cursor_put(*store, id, "uidvalidity=1;last_uid=3", 1));
    ASSERT_TRUE(hub::store_skipped_record(*store, id, "2", "too_large", false, 3, 1));
  }
  connect();
  // The cached token and the sync status live in the hub's state and not in the store, so they
  // need their own removal and their own checks.
  hub::ms_token_cache_put(*state, kAccount, hub::OAuthTokenEntry{"at", "rt", 99});
  hub::hub_channel_status_write(*state)->insert_or_assign(kAccount, hub::ChannelSyncStatus{5, "auth_failed", "error"});

  auto answer = run(hub::disconnect_channel(state, kAccount));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->dump(), R"({"ok":true})");

  EXPECT_FALSE(hub::channel_known(*state, kAccount));
  EXPECT_FALSE(hub::ms_token_cache_get(*state, kAccount));
  EXPECT_FALSE(hub::hub_channel_status_read(*state)->contains(kAccount));
  EXPECT_FALSE(has_secret(kAccount));
  EXPECT_TRUE(has_secret(kOther));
  EXPECT_FALSE(*hub::store_sync_cursor_get(*store, kAccount));
  EXPECT_TRUE(hub::store_skipped_list(*store, kAccount)->empty());
  EXPECT_FALSE(*hub::store_message_get(*store, std::string("m-") + kAccount));
  EXPECT_TRUE(*hub::store_message_get(*store, std::string("m-") + kOther));
  // The file is checked both ways: the removed id is gone and the kept one is still there, so an
  // emptied or missing file does not pass.
  const std::string file = file_text(*state->channels_path);
  EXPECT_EQ(file.find(kAccount), std::string::npos);
  EXPECT_NE(file.find(kOther), std::string::npos);

  // Nothing is left to find the second time; no event told the window about a state change.
  auto again = run(disconnect_channel(state, kAccount));
  ASSERT_FALSE(again);
  // `code` is a C string, so it is compared by content; `EXPECT_EQ` would compare the two
  // pointers.
  EXPECT_STREQ(again.error().code, "unknown_channel");
  EXPECT_EQ(again.error().message, std::string("no channel ") + kAccount + " on this desktop hub");
  for (const auto& [event, payload] : notifier->events()) EXPECT_NE(event, "vadu://channel-state");
}

TEST_F(SyncDisconnect, GateFailureAndUnknownIdChangeNothing) {
  add_channel(kOther);
  auto unknown = run(hub::disconnect_channel(state, kAccount));
  ASSERT_FALSE(unknown);
  EXPECT_STREQ(unknown.error().code, "unknown_channel");
  EXPECT_TRUE(hub::hub_channels_read(*state)->contains(kOther));

  // This channel is known, so the refusal below can only come from the pending reset and not from
  // the lookup. The channel must still be registered afterwards.
  state->reset_pending = true;
  auto gated = run(disconnect_channel(state, kOther));
  ASSERT_FALSE(gated);
  EXPECT_STREQ(gated.error().code, "restart_required");
  EXPECT_TRUE(hub::hub_channels_read(*state)->contains(kOther));
}


// ---- The pass over a scripted connector ----

std::string mail(const std::string& id, const std::string& body) {
  // The id goes into both the Subject and the Message-ID, and no References header is written, so
  // mails with different ids start separate threads. The tests count on that when they expect one
  // read-state event per message.
  return "From: Ana <ana@example.org>\r\nTo: me@example.com\r\nSubject: Plans " + id + "\r\nMessage-ID: <" + id +
         "@example.org>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         body + "\r\n";
}

connectors::FetchedMessage fetched(const std::string& raw, std::uint32_t uid) {
  return pellacrest::test::fetched_message(raw, uid, kAccount, kNow);
}

connectors::SyncBatch batch(std::vector<connectors::FetchedMessage> messages, std::string cursor, bool more,
                            std::vector<connectors::SkippedMessage> skips = {}) {
  return connectors::SyncBatch{std::move(messages), std::move(skips), std::move(cursor), more};
}

// Answers the scripted batches in turn (the last one again once they run out), or fails when
// there are none; keeps the cursors it was asked with.
class ScriptedConnector final : public connectors::ChannelConnector {
 public:
  // Filled by a test after `SetUp`; left empty, each call to `sync` answers with a transport
  // error.
  std::vector<connectors::SyncBatch> batches;
  // One entry per call, in order. An empty optional means the pass had no stored cursor to offer.
  std::vector<std::optional<std::string>> cursors;

  std::uint32_t channel_kind() const override { return 0; }
  std::string channel_account_id() const override { return kAccount; }
  core::Task<std::expected<connectors::CheckReport, connectors::ConnectorError>> check() override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("test"));
  }
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> sync(
      std::optional<std::string> cursor) override {
    // The cursor is noted before the failure check, so failed calls are counted too. The count
    // also picks the batch: with two batches, calls 1, 2 and 3 answer index 0, 1 and again 1,
    // because min(3, 2) - 1 is 1. Clearing `cursors` therefore starts the script from its first
    // batch.
    cursors.push_back(cursor);
    if (batches.empty()) co_return std::unexpected(connectors::ConnectorError::transport("connection reset"));
    co_return batches[std::min(cursors.size(), batches.size()) - 1];
  }
  core::Task<std::expected<connectors::SendReceipt, connectors::ConnectorError>> send(connectors::OutgoingEmail) override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("test"));
  }
};

class SyncPass : public SyncRules {
 protected:
  // Registers the account and its connector first and rebuilds the pipeline last, when both are in
  // place.
  void SetUp() override {
    add_channel(kAccount);
    hub::hub_runtime_write_lock(*state)->insert_or_assign(kAccount, connector);
    hub::hub_rebuild_pipeline(*state);
  }
  // Blocks until the pass is over, so a test can read the store, the status and the events
  // directly afterwards without waiting.
  std::expected<hub::SyncPassResult, core::AppError> now() { return runtime.block_on(sync_channel_now(state, kAccount)); }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& [event, payload] : notifier->events()) {
      if (event == "vadu://channel-state") {
        out.push_back(event + (payload["syncing"] == true ? " syncing " : " ") +
                      payload["health"].get<std::string>());
      } else {
        out.push_back(event);
      }
    }
    return out;
  }
  // The names of the delivery steps of a message, oldest entry as stored first. An unknown id
  // gives an empty list, which then fails the comparison in the test.
  std::vector<std::string> steps(const std::string& id) {
    std::vector<std::string> out;
    auto meta = hub::store_message_meta_get(*store, id).value();
    if (meta)
      for (const auto& e : meta->delivery_trace) out.push_back(hub::delivery_trace_entry_to_json(e)["step"]);
    return out;
  }

  // Shared with the hub state, so batches scripted here after `SetUp` are the ones the pass
  // receives.
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>();
};

TEST_F(SyncPass, BatchesStoreMarkAndAnnounceThenTheDoneNotice) {
  // The first batch says there is more, which makes the pass ask again; the second says there is
  // not, which ends it. The second question must carry the cursor of the first batch, and the
  // first question none, as nothing was stored before.
  connector->batches = {batch({fetched(mail("a1", "Hello there"), 1), fetched(mail("a2", "Again"), 2)},
                              "uidvalidity=7;last_uid=2", true),
                        batch({}, "uidvalidity=7;last_uid=3", false, {skipped("3", "too_large")})};
  auto pass = now();
  ASSERT_TRUE(pass) << pass.error().message;
  EXPECT_EQ(pass->new_count, 2u);
  ASSERT_EQ(pass->messages.size(), 2u);
  ASSERT_EQ(pass->skipped.size(), 1u);
  EXPECT_EQ(pass->skipped[0].id, "3");
  EXPECT_FALSE(pass->has_more);
  EXPECT_EQ(cursor_now(), "uidvalidity=7;last_uid=3");
  EXPECT_EQ(connector->cursors, (std::vector<std::optional<std::string>>{std::nullopt, "uidvalidity=7;last_uid=2"}));
  // The batch hands its records on without their texts; the pass shows them as stored.
  EXPECT_EQ(pass->messages[0].original_text, "Hello there");

  for (const auto& m : pass->messages) {
    auto meta = hub::store_message_meta_get(*store, m.id).value();
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->unread) << m.id;
    EXPECT_EQ(steps(m.id), (std::vector<std::string>{"fetched", "parsed", "triaged", "translation_skipped"}));
  }
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_TRUE(rows()[0].final);

  // One messages event for the batch with mail, none for the empty one; the read state of each
  // thread whose mark changed; started and done notices around it all.
  const auto seen = events();
  // Guards `front` and `back` below, which must not be called on an empty vector.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front(), "vadu://channel-state syncing ok");
  EXPECT_EQ(seen.back(), "vadu://channel-state ok");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "vadu://messages"), 1);
  // The two mails form two threads, and each thread announces its own mark.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "vadu://read-state"), 2);
  for (const auto& [event, payload] : notifier->events()) {
    if (event != "vadu://messages") continue;
    EXPECT_EQ(payload["channelAccountId"], kAccount);
    EXPECT_EQ(payload["messages"].size(), 2u);
    EXPECT_EQ(payload["messages"][1]["original_text"], "Again");
  }
  EXPECT_EQ(hub::channel_status_current(*state, kAccount).last_sync_at_ms, pass->synced_at_ms);

  // The same mail again is neither stored, marked nor announced a second time.
  connector->batches = {batch({fetched(mail("a1", "Hello there"), 1)}, "uidvalidity=7;last_uid=3", false)};
  connector->cursors.clear();
  // The notifier keeps the events of the first pass. `events()` returns one text per event, so
  // this count is also the position where the second pass begins in `later`.
  const std::size_t before = notifier->events().size();
  auto again = now();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->new_count, 0u);
  const auto later = events();
  EXPECT_EQ(std::count(later.begin() + static_cast<std::ptrdiff_t>(before), later.end(), "vadu://messages"), 0);
}

// A batch larger than a chunk is announced a part at a time as each part commits: its
// messages with their texts, then the read state of its own threads.
TEST_F(SyncPass, LongBatchIsAnnouncedPartByPart) {
  std::vector<connectors::FetchedMessage> many;
  // The number in the body equals the UID, so the texts checked below tell which message opens
  // each part.
  for (std::uint32_t i = 1; i <= 120; ++i) many.push_back(fetched(mail("p" + std::to_string(i), "Body " + std::to_string(i)), i));
  connector->batches = {batch(std::move(many), "uidvalidity=7;last_uid=120", false)};
  auto pass = now();
  ASSERT_TRUE(pass) << pass.error().message;
  EXPECT_EQ(pass->new_count, 120u);
  ASSERT_EQ(pass->messages.size(), 120u);
  EXPECT_EQ(pass->messages[119].original_text, "Body 120");
  EXPECT_EQ(cursor_now(), "uidvalidity=7;last_uid=120");

  // Each part: its messages event, then one read-state event per thread it marked.
  std::vector<std::pair<std::size_t, std::size_t>> parts;  // messages, read states after them
  std::vector<std::string> first_texts;
  // A messages event opens a new part, and the read states that follow are counted to it. Read
  // states before the first messages event are left out, since there is no part to add them to.
  for (const auto& [event, payload] : notifier->events()) {
    if (event == "vadu://messages") {
      parts.emplace_back(payload["messages"].size(), 0);
      first_texts.push_back(payload["messages"][0]["original_text"]);
    } else if (event == "vadu://read-state" && !parts.empty()) {
      ++parts.back().second;
    }
  }
  // 120 messages split into 50, 50 and 20, and as each is a thread of its own, each part has as
  // many read states as messages. The opening texts, Body 1, 51 and 101, show that the parts
  // neither overlap nor leave a gap.
  EXPECT_EQ(parts, (std::vector<std::pair<std::size_t, std::size_t>>{{50, 50}, {50, 50}, {20, 20}}));
  EXPECT_EQ(first_texts, (std::vector<std::string>{"Body 1", "Body 51", "Body 101"}));
}

// A pass killed between its two transactions leaves its first writes untriaged under the old
// cursor. The hub holds the default engines without being told, so the re-fetch triages and
// traces each copy once before the cursor moves past it.
TEST_F(SyncPass, StoredUntriagedCopyIsTriagedAndTracedOnceWhenFetchedAgain) {
  const connectors::FetchedMessage left = fetched(mail("k1", "Still here"), 4);
  // Writes the record straight to the store without triage, just as the killed pass would have
  // left it. The cursor still says 3, so UID 4 lies ahead of it and is fetched again.
  ASSERT_TRUE(hub::store_message_upsert(*store, hub::ingest_record_of(left)));
  ASSERT_TRUE(hub::store_sync_cursor_put(*store, kAccount, "uidvalidity=7;last_uid=3", kNow));
  connector->batches = {batch({left, fetched(mail("k2", "New one"), 5)}, "uidvalidity=7;last_uid=5", false)};

  auto pass = now();
  ASSERT_TRUE(pass) << pass.error().message;
  EXPECT_EQ(connector->cursors, (std::vector<std::optional<std::string>>{"uidvalidity=7;last_uid=3"}));
  EXPECT_EQ(cursor_now(), "uidvalidity=7;last_uid=5");
  // The copy that was already stored is reported together with the new mail, because this pass is
  // the one that finished it.
  ASSERT_EQ(pass->messages.size(), 2u);
  for (const auto& m : pass->messages) {
    auto stored = hub::store_message_get(*store, m.id).value();
    ASSERT_TRUE(stored) << m.id;
    EXPECT_TRUE(stored->triage) << m.id;
    EXPECT_EQ(steps(m.id), (std::vector<std::string>{"fetched", "parsed", "triaged", "translation_skipped"})) << m.id;
  }

  // Triaged now, the copy is left alone by the next fetch.
  connector->cursors.clear();
  // The script answers with the same two mails although the cursor is now at 5, so an empty result
  // comes from the hub recognising them. An unchanged step list shows that nothing was traced
  // twice.
  auto again = now();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->messages.empty());
  EXPECT_EQ(steps(hub::vadu_message_id(left.thread_key)),
            (std::vector<std::string>{"fetched", "parsed", "triaged", "translation_skipped"}));
}

TEST_F(SyncPass, ConnectorFailureIsTheImapAnswerAndTheErrorStatus) {
  // Starts from a healthy status with a last sync at 77, to show that a failed pass changes the
  // health and the code but keeps the time of the last success. No batch is scripted, so the
  // connector fails.
  hub::hub_channel_status_write(*state)->insert_or_assign(kAccount, hub::ChannelSyncStatus{77, std::nullopt, "ok"});
  auto pass = now();
  ASSERT_FALSE(pass);
  EXPECT_STREQ(pass.error().code, "host_unreachable");
  EXPECT_EQ(pass.error().message, "imap: network/transport error: connection reset");
  ASSERT_TRUE(pass.error().extra);
  EXPECT_EQ((*pass.error().extra)["side"], "imap");
  const ChannelSyncStatus status = channel_status_current(*state, kAccount);
  EXPECT_EQ(status.health, "error");
  EXPECT_EQ(status.last_error_code, "host_unreachable");
  EXPECT_EQ(status.last_sync_at_ms, 77);
  EXPECT_EQ(events(), (std::vector<std::string>{"vadu://channel-state syncing ok", "vadu://channel-state error"}));
}

TEST_F(SyncPass, MicrosoftSignInBlockStopsBeforeTheNetworkPasswordAccountsPass) {
  connector->batches = {batch({}, "uidvalidity=7;last_uid=0", false)};
  // The block needs two things at once: this status code and an entry in the token cache. A batch
  // is scripted and would be answered, so the empty cursor list proves that the connector was not
  // asked, and the pass does not even send a started notice.
  hub::hub_channel_status_write(*state)->insert_or_assign(kAccount, hub::ChannelSyncStatus{5, "reauth_required", "error"});
  hub::ms_token_cache_put(*state, kAccount, hub::OAuthTokenEntry{"", "rt", 0});
  auto blocked = now();
  ASSERT_FALSE(blocked);
  EXPECT_STREQ(blocked.error().code, "reauth_required");
  EXPECT_EQ(blocked.error().message, "sign in with Microsoft again");
  EXPECT_TRUE(connector->cursors.empty());
  EXPECT_TRUE(notifier->events().empty());

  // Without a token cache entry the same code does not stop the pass, and success clears it.
  hub::ms_token_cache_remove(*state, kAccount);
  auto ran = now();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(connector->cursors.size(), 1u);
  EXPECT_EQ(hub::channel_status_current(*state, kAccount), (ChannelSyncStatus{ran->synced_at_ms, std::nullopt, "ok"}));
}

TEST_F(SyncPass, CycleLimitEndsAPassWithMoreWaitingAndKeepsTheRetryRow) {
  // The scripted batch says there is more each time and repeats its cursor, so nothing but this
  // limit ends the pass. Three calls are made, and `has_more` stays true to report the rest.
  state->sync.cycle_limit = 3;
  cursor("uidvalidity=7;last_uid=50");
  row("12", "fetch_failed", kNow - kSpacing);
  connector->batches = {batch({}, "uidvalidity=7;last_uid=50;backfill_floor=12;backfill_below=13", true)};
  auto pass = now();
  ASSERT_TRUE(pass) << pass.error().message;
  EXPECT_TRUE(pass->has_more);
  EXPECT_EQ(connector->cursors.size(), 3u);
  // The pass opened the retry window for row 12 before its first question. The returned cursors
  // still hold that window, so the retry is not finished and the row must stay.
  EXPECT_EQ(connector->cursors.front(), "uidvalidity=7;last_uid=50;backfill_floor=12;backfill_below=13");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(hub::channel_status_current(*state, kAccount).last_sync_at_ms, pass->synced_at_ms);

  // A stored 0 counts as one batch; the retried message came in, so its row goes.
  state->sync.cycle_limit = 0;
  // Puts back a cursor without a window, as the first half left one open and that would prevent a
  // new retry. The mail that comes in has UID 12, the id of the waiting row.
  cursor("uidvalidity=7;last_uid=50");
  connector->cursors.clear();
  connector->batches = {batch({fetched(mail("r12", "Retried"), 12)}, "uidvalidity=7;last_uid=50", false)};
  ASSERT_TRUE(now());
  EXPECT_EQ(connector->cursors.size(), 1u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(SyncPass, SyncNowQueuesBehindAPassHoldingTheLock) {
  connector->batches = {batch({}, "uidvalidity=7;last_uid=0", false)};
  auto lock = hub::hub_channel_sync_lock(*state, kAccount);
  // The guard is kept outside the coroutine that takes it, so the lock stays held after that
  // coroutine ends and the test can release it when it chooses.
  auto held = std::make_shared<std::optional<core::AsyncMutex::Guard>>();
  runtime.block_on([](std::shared_ptr<core::AsyncMutex> l,
                      std::shared_ptr<std::optional<core::AsyncMutex::Guard>> out) -> core::Task<void> {
    out->emplace(co_await l->lock());
  }(lock, held));
  std::promise<bool> answered;
  auto answer = answered.get_future();
  // State and promise are parameters and not captures: the closure is gone after this statement,
  // while parameters live on in the coroutine's own frame. The promise is passed by reference, so
  // the test has to wait for the answer before it returns.
  runtime.spawn_detached([](HubStateHandle s, std::promise<bool>& done) -> core::Task<void> {
    auto pass = co_await hub::sync_channel_now(s, kAccount);
    done.set_value(pass.has_value());
  }(state, answered));
  // No answer within 300 ms, and no question to the connector, shows that the pass is waiting for
  // the lock. After the release it must finish, with ten seconds as a generous limit.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(connector->cursors.empty());
  held->reset();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(connector->cursors.size(), 1u);
}

TEST_F(SyncPass, GateFailureLeavesTheStatusAlone) {
  // No batch is scripted either, so a pass that got past the gate would end with
  // `host_unreachable`; the code below shows it stopped earlier.
  state->reset_pending = true;
  auto pass = now();
  ASSERT_FALSE(pass);
  EXPECT_STREQ(pass.error().code, "restart_required");
  EXPECT_TRUE(connector->cursors.empty());
  EXPECT_TRUE(notifier->events().empty());
}


// A pass whose store has no room left says so in the hub's own words, as start-up does, and
// not in SQLite's "database or disk is full"; the cursor stays where it was.
TEST_F(SyncPass, FullDiskIsSaidInTheHubsOwnWords) {
  // A real, small file system is needed, because the fixture's store lives in memory and cannot
  // run out of disk. Mounting it takes root, hence the requirement on the next line.
  pellacrest::testing::SmallTmpfs disk(2 * 1024 * 1024);
  REQUIRE_PEER(disk.ok(), "a tmpfs mount (run as root)");
  const auto key = store_test::key_of(5);
  auto opened = hub::hub_store_open((disk.dir() / "hub.sqlite").string(), hub::KeyView(key));
  ASSERT_TRUE(opened) << opened.error().display();
  // A second hub over the store on that disk, prepared with the same steps as `SetUp`: channel,
  // connector, then pipeline.
  HubStateHandle full = hub_runtime_build(runtime, "bz_test", "dev-test", hub::DeviceProfile::desktop_ac, *opened);
  (*hub_channels_write(*full))[kAccount] = Json{{"channelAccountId", kAccount}, {"kind", "email_imap"}};
  hub::hub_runtime_write_lock(*full)->insert_or_assign(kAccount, connector);
  hub::hub_rebuild_pipeline(*full);
  ASSERT_TRUE(hub::store_sync_cursor_put(**opened, kAccount, "uidvalidity=7;last_uid=0", kNow));
  std::vector<connectors::FetchedMessage> many;
  // Forty bodies of 20,000 bytes make 800,000 bytes to write, so the batch cannot fit once the
  // disk is filled.
  for (std::uint32_t uid = 1; uid <= 40; ++uid)
    many.push_back(fetched(mail("f" + std::to_string(uid), std::string(20000, 'w')), uid));
  connector->batches = {batch(std::move(many), "uidvalidity=7;last_uid=40", false)};
  // Filled last: opening the store and writing the starting cursor both need room.
  ASSERT_TRUE(disk.fill());

  auto pass = runtime.block_on(sync_channel_now(full, kAccount));
  ASSERT_FALSE(pass);
  EXPECT_STREQ(pass.error().code, "storage_error");
  EXPECT_EQ(pass.error().message, "the disk is full: the hub store cannot be written; free some space and start again");
  EXPECT_EQ(hub::channel_status_current(*full, kAccount).last_error_code, "storage_error");
  // Gives the space back before the store is read again. The cursor must still be at 0 and not at
  // the batch's 40, so the next pass fetches the same mails.
  disk.drain();
  EXPECT_EQ(hub::store_sync_cursor_get(**opened, kAccount).value(), "uidvalidity=7;last_uid=0");
}

}  // namespace
}  // namespace pellacrest::hub
