// The hub window's status, search, health, mailbox, read-state and reset commands through the
// real dispatcher over a hub opened on a temporary data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

#include "hub/email/local_reset.hpp"
#include "hub/setup_tools/setup_proposals.hpp"
#include "app/tests/hub_command_rig.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "hub/tests/store_test_support.hpp"
#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::app {
namespace {

using namespace std::chrono_literals;
using testing::failure_json;
using testing::HubCommandRig;
using testing::Json;

// A fixed time in milliseconds, so that answers carrying the current time can be compared exactly.
// The status test expects it wherever the payload gives no usable now_ms, and the health test
// expects it as checkedAtMs.
constexpr std::int64_t kPinnedMs = 1718000000000;

// Pins the clock source for as long as the object lives. The source is set through a free function
// and not per hub, so the destructor has to take it out again or later tests of the program would
// see the pinned time. As a scoped object it does so even when an ASSERT leaves the test early.
class ClockPin {
 public:
  ClockPin() { core::set_clock_source_for_testing([] { return kPinnedMs; }); }
  ~ClockPin() { core::set_clock_source_for_testing(nullptr); }
};

// A connector this desktop would hold for another device: only its check matters here.
class LeasedConnector final : public connectors::ChannelConnector {
 public:
  LeasedConnector(std::string id, connectors::CheckReport report) : id_(std::move(id)), report_(std::move(report)) {}
  std::uint32_t channel_kind() const override { return 0; }
  std::string channel_account_id() const override { return id_; }
  // Answers the stored report as a successful result, never as a ConnectorError. A sick mailbox is
  // thus a check that ran and said false, and the health command itself has to turn that into a
  // connector_error with the report's text.
  core::Task<std::expected<connectors::CheckReport, connectors::ConnectorError>> check() override { co_return report_; }
  // Not a coroutine, as the body has no co_return: the exception leaves at the call and not when
  // the task is awaited. A command that reached for sync or send in these tests would fail loudly
  // instead of passing on an empty result.
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> sync(std::optional<std::string>) override {
    throw std::logic_error("not used");
  }
  core::Task<std::expected<connectors::SendReceipt, connectors::ConnectorError>> send(connectors::OutgoingEmail) override {
    throw std::logic_error("not used");
  }

 private:
  std::string id_;
  connectors::CheckReport report_;
};

// Reads the whole file in binary, so line ends are compared as written. A file that cannot be
// opened gives an empty string, which a comparison with expected content then reports.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture for a hub that opened well. GoogleTest builds a new fixture for each test, so each
// gets its own rig, data folder and event log. Tests that must damage files before the hub opens
// use a bare HubCommandRig instead.
class HubCommands : public ::testing::Test {
 protected:
  // The hub is opened here and not in a constructor because the ASSERTs in open() need a void
  // function. They return from open() only; the wrapper notes the fatal failure, and GoogleTest
  // then skips the test body, which would use a null state.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(rig.open()); }

  // Writes only the registry record, with no connector beside it, so the commands see the account
  // as saved but not connected. Unlike the rig's own helper it sets no senderAddress.
  void add_channel(const std::string& id) {
    (*hub::hub_channels_write(*rig.state))[id] = Json{{"channelAccountId", id}, {"kind", "email_imap"}, {"label", id}};
  }
  // A failed insert returns from this helper only. When called during SetUp it still keeps the
  // test body from running, since GoogleTest checks for fatal failures before it starts the body.
  void put(const hub::CanonicalMessage& m) { ASSERT_TRUE(hub::store_message_insert(*rig.state->store, m)); }
  // A named sync task that only ends when aborted.
  void start_sync_task(const std::string& id) {
    // The id goes into the hub's task table and the task itself runs under "hub/" plus the same
    // id. The two must agree: the reset tests ask the runtime for "hub/ch_A" to see whether the
    // sync was stopped.
    hub::hub_runtime_lock_tasks(*rig.state)->insert_or_assign(id, 1);
    // The lambda is called at once and captures nothing, so the coroutine does not depend on the
    // lambda object, which is gone after this statement. The hour is far longer than a test, so an
    // ended task means an aborted one.
    rig.runtime.spawn_named("hub/" + id, []() -> core::Task<void> { co_await core::sleep_for(std::chrono::hours(1)); }());
  }

  HubCommandRig rig;
};

// The connectors go in as B then A while the answer lists A before B, which shows that the status
// sorts them. Neither has a registry record, so the channel list follows the connectors.
TEST_F(HubCommands, StatusTimeFromThePayloadOrTheClock) {
  ClockPin pin;
  for (const char* id : {"ch_B", "ch_A"})
    (*hub::hub_connectors_write(*rig.state))[id] = std::make_shared<LeasedConnector>(id, connectors::CheckReport{true, ""});

  // The opened hub's decision slot holds the engine of the stored (default) settings; emptied, it shows.
  hub::hub_ai_write(*rig.state)->reset();
  // Zero is a time like any other: it must come back as 0 and not be taken for a missing value,
  // which would give the pinned clock.
  auto zero = rig.hub("hub_status", Json{{"payload", {{"now_ms", 0}}}});
  ASSERT_TRUE(zero.resolved);
  // The dumped text is compared, not the parsed value, so the order of the fields is checked too.
  EXPECT_EQ(zero.value.dump(),
            R"({"workspace_id":"bz_local","device_id":"dv_desk","role":"desktop_ac","priority":80,"is_leader":true,)"
            R"("leader_device_id":"dv_desk","channels":["ch_A","ch_B"],"ai_configured":false,"sorting_rules":false,)"
            R"("search_configured":false,"crypto_suite":1,"broadcast_queue":0,"single_node":true,"startup_error":null,)"
            R"("now_ms":0})");
  // The status is lenient about its payload: a string, a negative number, a fraction, a payload
  // that is no object and no payload at all resolve with the clock's time. The last case is the
  // largest unsigned 64-bit value, about twice what a signed one holds, so passing it through
  // signed arithmetic would change it.
  struct Case {
    Json payload;
    std::uint64_t now;
  } cases[] = {
      {Json{{"payload", {{"now_ms", "5"}}}}, kPinnedMs},
      {Json{{"payload", {{"now_ms", -1}}}}, kPinnedMs},
      {Json{{"payload", {{"now_ms", 2.5}}}}, kPinnedMs},
      {Json{{"payload", 5}}, kPinnedMs},
      {Json::object(), kPinnedMs},
      {Json{{"payload", {{"now_ms", 18446744073709551615ULL}}}}, 18446744073709551615ULL},
  };
  for (const auto& c : cases) {
    auto out = rig.hub("hub_status", c.payload);
    ASSERT_TRUE(out.resolved) << c.payload.dump();
    EXPECT_EQ(out.value["now_ms"], c.now) << c.payload.dump();
  }
}

TEST_F(HubCommands, SearchChecksInOrderAndHasNoEngineHere) {
  // Tells counting scalars from counting bytes. A query of 1000 of these is 4000 bytes long and
  // still accepted, while one more, 1001 scalars, is too long.
  const std::string face = "\xF0\x9F\x98\x80";  // one scalar, four bytes
  std::string q1000;
  for (int i = 0; i < 1000; ++i) q1000 += face;
  // One id repeated 101 times: the length of the list counts, not the number of different accounts
  // in it.
  const std::vector<std::string> many(101, "ch_A");
  const Json not_configured = failure_json("search_not_configured", "search is not available in this desktop build");
  const Json too_long = failure_json("invalid_request", "query or channel list too long");
  // The third case breaks two rules at once, a blank query and 101 ids, and gets the answer for
  // the blank one, so that check comes first; the ideographic space counts as blank. An id of 64
  // characters passes and one of 65 does not. A request that passes these checks reaches the
  // answer that search is not configured.
  struct Case {
    Json payload;
    Json answer;
  } cases[] = {
      {Json{{"query", q1000}}, not_configured},
      {Json{{"query", q1000 + face}}, too_long},
      {Json{{"query", " \t\u3000"}, {"channelAccountIds", many}}, failure_json("invalid_request", "query is required")},
      {Json{{"query", "x"}, {"channelAccountIds", many}}, too_long},
      {Json{{"query", "x"}, {"channelAccountIds", {std::string(65, 'a')}}}, too_long},
      {Json{{"query", "x"}, {"channelAccountIds", {std::string(64, 'a')}}}, not_configured},
  };
  for (const auto& c : cases) {
    auto out = rig.hub("vadu_search", c.payload);
    ASSERT_TRUE(out.resolved);
    EXPECT_EQ(out.value, c.answer) << c.payload.dump().substr(0, 80);
  }
}

// Opens the rig's hub folder once and closes it, leaving the key and a good store behind
// (with what `fill` puts in it).
void first_run(HubCommandRig& rig, void (*fill)(hub::SqliteHubStore&) = nullptr) {
  // A runtime of its own, not the rig's, so nothing of this first hub runs on after the function
  // returns and the callers can overwrite its files. The state is declared after the runtime and
  // is therefore released before it.
  core::Runtime runtime(core::Runtime::Options{1, 1});
  hub::HubStartParams params;
  // The ids and the key source are those that the rig's open() uses, so the second open meets a
  // folder written by the same workspace and device.
  params.workspace_id = "bz_local";
  params.device_id = "dv_desk";
  auto first = hub::hub_open(runtime, rig.data_dir, *rig.keys, params);
  ASSERT_FALSE(first->start_failure) << first->start_failure->message;
  // Runs while the first hub is still open, on its live store. What it writes is what the later
  // damage falls on.
  if (fill) fill(*first->store);
}

TEST(HubCommandsFailedStore, StatusStillAnswersWhileSearchAnswersTheFailure) {
  HubCommandRig rig;
  // A first run makes the key and the store; then the store file is ruined.
  ASSERT_NO_FATAL_FAILURE(first_run(rig));
  // Truncating first replaces the store entirely, so no valid database header is left and the
  // damage shows at open. The file of the key is untouched, which keeps the failure one of the
  // store.
  std::ofstream(rig.data_dir / hub::hub_store_file_name, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
  ASSERT_NO_FATAL_FAILURE(rig.open());
  // A broken store does not make hub_open return null: open() has passed its null check, and the
  // reason is kept in the state, where the commands find it.
  ASSERT_TRUE(rig.state->start_failure);
  const std::string code = rig.state->start_failure->code;
  auto& second = rig;

  auto status = second.hub("hub_status");
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(status.value["startup_error"], code);
  auto search = second.hub("vadu_search", Json{{"query", "x"}});
  ASSERT_TRUE(search.resolved);
  // Search returns the start failure as its whole answer, while the status reports only the code
  // and otherwise answers as usual. The expected value is built from the state, so the test does
  // not fix the wording of the storage error.
  EXPECT_EQ(search.value, core::command_failure_json(*second.state->start_failure));
  EXPECT_EQ(search.value["error_code"], code);
}

// Damage that the whole-file check beside the first pages finds shows as damage found at open
// does: its code in the status, its failure from search and from every gated command.
TEST(HubCommandsFailedStore, DamageFoundBesideTheFirstPagesIsTheStatusStartupError) {
  HubCommandRig rig;
  // The store needs enough content for its middle to lie away from the pages read at open. The
  // lambda captures nothing because first_run takes a plain function pointer.
  ASSERT_NO_FATAL_FAILURE(first_run(rig, [](hub::SqliteHubStore& store) { hub::store_test::fill_for_damage(store, "ch_A"); }));
  ASSERT_NO_FATAL_FAILURE(hub::store_test::garbage_block_in_the_middle((rig.data_dir / hub::hub_store_file_name).string()));
  ASSERT_NO_FATAL_FAILURE(rig.open());
  // The open itself succeeds here, unlike with the ruined file above; the damage is left for the
  // check that runs beside it.
  ASSERT_FALSE(rig.state->start_failure);
  // Waits for that check to end. Without it the commands below could answer before the damage is
  // known, and the result would depend on timing.
  rig.store->check_join();

  auto counts = rig.hub("vadu_folder_counts");
  ASSERT_TRUE(counts.resolved);
  EXPECT_EQ(counts.value["error_code"], "storage_error") << counts.value.dump();
  EXPECT_NE(counts.value["message"].get<std::string>().find("the hub store is damaged"), std::string::npos)
      << counts.value.dump();
  auto status = rig.hub("hub_status");
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(status.value["startup_error"], "storage_error") << status.value.dump();
  auto search = rig.hub("vadu_search", Json{{"query", "x"}});
  ASSERT_TRUE(search.resolved);
  // Search and the gated command must give the same failure, message included, so the page can
  // show one reason whichever command it calls first.
  EXPECT_EQ(search.value, counts.value);
}

TEST(HubCommandsDamagedChannels, StatusSaysTheAccountsWereLostWhileTheHubRuns) {
  HubCommandRig rig;
  ASSERT_NO_FATAL_FAILURE(first_run(rig));
  // Only the channel list is damaged. The store stays good, so this must end as a notice beside a
  // null startup_error and not as a failed start.
  std::ofstream(rig.data_dir / "channels.json", std::ios::binary | std::ios::trunc) << "not json";
  ASSERT_NO_FATAL_FAILURE(rig.open());
  auto status = rig.hub("hub_status");
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(status.value["startup_error"], nullptr);
  ASSERT_TRUE(status.value.contains("startup_notice")) << status.value.dump();
  EXPECT_EQ(status.value["startup_notice"]["code"], "channels_unreadable");
  // Only the start of the message is compared, as the name of the kept copy goes on after
  // "damaged-" with a part that this test does not fix.
  EXPECT_TRUE(status.value["startup_notice"]["message"].get<std::string>().starts_with(
      "the saved channel list was damaged and is kept as \"channels.json.damaged-"))
      << status.value.dump();
}

// The refusal is the same with and without an envelope, so the answer does not depend on the
// argument.
TEST_F(HubCommands, CredApplyIsTheFixedRefusal) {
  const Json refusal =
      failure_json("not_supported", "credential sync between devices is not supported by this desktop build");
  EXPECT_EQ(rig.hub("vadu_cred_apply").value, refusal);
  EXPECT_EQ(rig.hub("vadu_cred_apply", Json{{"envelope", {{"v", 1}}}}).value, refusal);
}

TEST_F(HubCommands, HealthOfALeasedConnectorAndOfMissingAccounts) {
  ClockPin pin;
  add_channel("ch_saved");
  (*hub::hub_connectors_write(*rig.state))["ch_ok"] =
      std::make_shared<LeasedConnector>("ch_ok", connectors::CheckReport{true, "imap ok"});
  (*hub::hub_connectors_write(*rig.state))["ch_sick"] =
      std::make_shared<LeasedConnector>("ch_sick", connectors::CheckReport{false, "mailbox is read-only"});
  // The four ids cover the ways an account can stand: a connector that reports well, one that
  // reports a fault, a registry record without a connector, and neither. The first two have no
  // registry record, so a connector alone is enough for a check.
  struct Case {
    const char* id;
    Json answer;
  } cases[] = {
      {"ch_ok", Json{{"ok", true}, {"checkedAtMs", kPinnedMs}}},
      {"ch_sick", failure_json("connector_error", "mailbox is read-only")},
      {"ch_saved", failure_json("not_connected", "channel ch_saved is saved but not connected (connect the account again)")},
      {"ch_none", failure_json("unknown_channel", "no channel ch_none on this desktop hub")},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.hub("vadu_health_check", Json{{"channelAccountId", c.id}}).value, c.answer) << c.id;
  EXPECT_TRUE(rig.emitted("vadu://channel-state").empty()) << "a leased connector's check changes no status";
}

class Mailbox : public HubCommands {
 protected:
  // The base opens the hub first, since the registry and the store written to below belong to its
  // state. By newest message the threads of ch_A stand as w (7000), u (5000), t (3000); the page
  // tests rely on this order.
  void SetUp() override {
    HubCommands::SetUp();
    add_channel("ch_A");
    add_channel("ch_B");
    // Thread t: m1 < m2 < m3; threads u and w with one message each; one message of ch_B.
    for (int i = 1; i <= 3; ++i) put(hub::mail_test::message("m" + std::to_string(i), "ch_A", "t", 1000 * i));
    put(hub::mail_test::message("u1", "ch_A", "u", 5000));
    put(hub::mail_test::message("w1", "ch_A", "w", 7000));
    put(hub::mail_test::message("b1", "ch_B", "x", 6000));
  }
};

TEST_F(Mailbox, ThreadAndMessagePagesCountsAndTheirErrors) {
  // With three threads and a limit of 2, the first page holds w and u, says there is more, and
  // gives the cursor that leads to t.
  auto first = rig.hub("vadu_list_threads", Json{{"channelAccountId", "ch_A"}, {"limit", 2}});
  ASSERT_TRUE(first.resolved);
  EXPECT_FALSE(first.value.contains("ok"));
  ASSERT_EQ(first.value["threads"].size(), 2u);
  EXPECT_EQ(first.value["threads"][0]["threadId"], "ch_A:w");
  EXPECT_EQ(first.value["threads"][1]["threadId"], "ch_A:u");
  EXPECT_EQ(first.value["hasMore"], true);
  ASSERT_TRUE(first.value["cursor"].is_string());
  // The folder counts cover the whole account, 3 threads, not the 2 on this page. The two folders
  // are added up so that the test does not depend on which of them the messages were sorted into.
  EXPECT_EQ(first.value["folders"]["human_inbox"]["threads"].get<int>() +
                first.value["folders"]["needs_review"]["threads"].get<int>(),
            3);
  // The cursor wins over beforeMs.
  auto second = rig.hub("vadu_list_threads",
                        Json{{"channelAccountId", "ch_A"}, {"limit", 2}, {"cursor", first.value["cursor"]}, {"beforeMs", 1}});
  // A beforeMs of 1 lies before every stored message, so had it been applied thread t would be
  // missing from this page.
  ASSERT_EQ(second.value["threads"].size(), 1u);
  EXPECT_EQ(second.value["threads"][0]["threadId"], "ch_A:t");
  EXPECT_EQ(second.value["threads"][0]["messageCount"], 3);
  EXPECT_EQ(second.value["hasMore"], false);
  EXPECT_TRUE(second.value["cursor"].is_null());
  EXPECT_EQ(rig.hub("vadu_list_threads").value["threads"].size(), 4u) << "all accounts";

  auto page = rig.hub("vadu_list_messages", Json{{"threadId", "ch_A:t"}, {"limit", 2}});
  ASSERT_TRUE(page.resolved);
  EXPECT_FALSE(page.value.contains("ok"));
  ASSERT_EQ(page.value["messages"].size(), 2u);
  EXPECT_EQ(page.value["hasMore"], true);
  auto rest = rig.hub("vadu_list_messages", Json{{"threadId", "ch_A:t"}, {"cursor", page.value["cursor"]}});
  ASSERT_EQ(rest.value["messages"].size(), 1u);
  EXPECT_EQ(rest.value["hasMore"], false);

  // The spaces around the id are trimmed before the lookup; the single thread counted below is the
  // one of ch_B.
  auto counts = rig.hub("vadu_folder_counts", Json{{"channelAccountId", " ch_B "}});
  ASSERT_TRUE(counts.resolved);
  EXPECT_EQ(counts.value["ok"], true);
  std::vector<std::string> folders;
  int threads = 0;
  // The JSON type keeps the order in which fields were added, so this also checks the order of the
  // folders. All five are listed although only one thread exists, so empty folders are not left
  // out.
  for (const auto& [name, count] : counts.value["folders"].items()) {
    folders.push_back(name);
    threads += count["threads"].get<int>();
  }
  EXPECT_EQ(folders, (std::vector<std::string>{"human_inbox", "needs_review", "folder_newsletter", "folder_transactional",
                                               "quarantine_spam"}));
  EXPECT_EQ(threads, 1);

  // Some cases break two rules to fix the order of the checks: a bad destination is reported
  // before a limit of 0, and a limit of 201 before a malformed threadId. A cursor made by the
  // message list is refused by the thread list, so cursors cannot be swapped between the two.
  struct Case {
    const char* command;
    Json payload;
    Json answer;
  } errors[] = {
      {"vadu_list_threads", Json{{"limit", 0}}, failure_json("invalid_request", "limit must be 1..100")},
      {"vadu_list_threads", Json{{"limit", 101}}, failure_json("invalid_request", "limit must be 1..100")},
      {"vadu_list_threads", Json{{"destination", "inbox"}, {"limit", 0}},
       failure_json("invalid_request", "destination must be human_inbox, needs_review, folder_newsletter, "
                                       "folder_transactional or quarantine_spam")},
      {"vadu_list_threads", Json{{"cursor", page.value["cursor"]}},
       failure_json("invalid_request", "cursor is not a cursor of this list")},
      {"vadu_list_messages", Json{{"threadId", "abc"}, {"limit", 201}}, failure_json("invalid_request", "limit must be 1..200")},
      {"vadu_list_messages", Json{{"threadId", "abc"}}, failure_json("invalid_request", "threadId is not a thread of this hub")},
      {"vadu_list_skipped", Json{{"channelAccountId", "   "}}, failure_json("invalid_request", "channelAccountId is required")},
      {"vadu_list_skipped", Json{{"channelAccountId", "ch_Z"}}, failure_json("unknown_channel", "no channel ch_Z")},
  };
  for (const auto& c : errors) EXPECT_EQ(rig.hub(c.command, c.payload).value, c.answer) << c.command << " " << c.payload.dump();
  EXPECT_EQ(rig.hub("vadu_list_skipped", Json{{"channelAccountId", "ch_A"}}).value.dump(),
            R"({"ok":true,"channelAccountId":"ch_A","skipped":[]})");
}

TEST_F(Mailbox, MarksAnnounceTheReadStateBeforeTheyAnswer) {
  // Marking m1 unread takes the later messages of the thread with it: m1, m2 and m3 change, which
  // gives 3. Threads u and w stay read, so the channel's count is 3 as well. The answer is the
  // event's fields followed by ok and changed.
  auto unread = rig.hub("vadu_mark_unread", Json{{"channelAccountId", "ch_A"}, {"messageId", "m1"}});
  ASSERT_TRUE(unread.resolved);
  EXPECT_EQ(unread.value.dump(), R"({"channelAccountId":"ch_A","threadKey":"ch_A:t","unreadCount":3,)"
                                 R"("channelUnreadCount":3,"ok":true,"changed":3})");
  ASSERT_EQ(rig.emitted("vadu://read-state").size(), 1u) << "emitted before the answer was out";

  // The second round finds nothing left to mark and answers 0, yet announces the state again. With
  // the one event from the unread mark that makes 1 + 2 = 3.
  for (std::uint64_t changed : {3u, 0u}) {
    auto read = rig.hub("vadu_mark_read", Json{{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}});
    ASSERT_TRUE(read.resolved);
    EXPECT_EQ(read.value["changed"], changed);
    EXPECT_EQ(read.value["unreadCount"], 0);
    const auto events = rig.emitted("vadu://read-state");
    EXPECT_EQ(events.back().dump(), R"({"channelAccountId":"ch_A","threadKey":"ch_A:t","unreadCount":0,"channelUnreadCount":0})");
  }
  EXPECT_EQ(rig.emitted("vadu://read-state").size(), 3u);
  EXPECT_EQ(rig.delivered("vadu://read-state").size(), 3u) << "the hub page got each of them";

  // The message b1 and the thread ch_B:x do exist, but in the other account, and ch_A may not
  // reach them. A key of another account is an invalid request, while a well-formed key of this
  // account with no messages behind it is an unknown thread.
  struct Case {
    const char* command;
    Json payload;
    Json answer;
  } errors[] = {
      {"vadu_mark_read", Json{{"threadKey", "ch_A:t"}}, failure_json("invalid_request", "channelAccountId is required")},
      {"vadu_mark_read", Json{{"channelAccountId", "ch_Q"}, {"threadKey", "ch_Q:t"}},
       failure_json("unknown_channel", "no channel ch_Q on this desktop hub")},
      {"vadu_mark_read", Json{{"channelAccountId", "ch_A"}}, failure_json("invalid_request", "threadKey is required")},
      {"vadu_mark_read", Json{{"channelAccountId", "ch_A"}, {"threadKey", "ch_B:x"}},
       failure_json("invalid_request", "threadKey is not a thread of this channel")},
      {"vadu_mark_read", Json{{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:nope"}},
       failure_json("unknown_thread", "no such thread in the store")},
      {"vadu_mark_unread", Json{{"channelAccountId", "ch_A"}}, failure_json("invalid_request", "messageId is required")},
      {"vadu_mark_unread", Json{{"channelAccountId", "ch_A"}, {"messageId", "b1"}},
       failure_json("unknown_message", "no such message in this channel")},
  };
  for (const auto& c : errors) EXPECT_EQ(rig.hub(c.command, c.payload).value, c.answer) << c.command << " " << c.payload.dump();
  EXPECT_EQ(rig.emitted("vadu://read-state").size(), 3u) << "a refused mark announces nothing";
}

TEST_F(Mailbox, AMarkFailingPartWayAnnouncesWhatItChangedThenFails) {
  ASSERT_TRUE(rig.hub("vadu_mark_unread", Json{{"channelAccountId", "ch_A"}, {"messageId", "m1"}}).resolved);
  {
    // The block ends the use of the database handle before the mark command needs the store
    // itself.
    auto db = rig.state->store->exec();
    // Replaces the stored payload of m2 with four bytes that the store did not write, so handling
    // m2 fails while m1 before it and m3 after it stay readable.
    ASSERT_TRUE(db->execute_batch("UPDATE message_meta SET payload_ct = x'00112233' WHERE message_id = 'm2'"));
  }
  auto read = rig.hub("vadu_mark_read", Json{{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}});
  ASSERT_TRUE(read.resolved);
  EXPECT_EQ(read.value["ok"], false);
  EXPECT_FALSE(read.value.contains("changed"));
  const auto events = rig.emitted("vadu://read-state");
  // One event from the unread mark and one from the failing read mark: a change that was made is
  // announced even though the command then answers with a failure.
  ASSERT_EQ(events.size(), 2u);
  // m1 became read before m2 failed; m2 and m3 still count.
  EXPECT_EQ(events.back()["unreadCount"], 2);
}

TEST_F(Mailbox, AnArgumentErrorRunsNoBody) {
  // Sets three messages unread first, so that a read mark whose body ran in spite of its bad
  // argument would show in the count below.
  ASSERT_TRUE(rig.hub("vadu_mark_unread", Json{{"channelAccountId", "ch_A"}, {"messageId", "m1"}}).resolved);
  const auto before = rig.emitted("vadu://read-state").size();
  auto read = rig.hub("vadu_mark_read", Json{{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}, {"upToMs", -1}});
  EXPECT_FALSE(read.resolved);
  // An argument error is a plain string in an unresolved call, unlike a command's own refusal,
  // which resolves to an object with ok false.
  EXPECT_EQ(read.value, "invalid args `upToMs` for command `vadu_mark_read`: invalid value: integer `-1`, expected u64");
  auto reset = rig.hub("vadu_reset_local_data", Json{{"confirm", 7}});
  EXPECT_FALSE(reset.resolved);
  EXPECT_EQ(reset.value, "invalid args `confirm` for command `vadu_reset_local_data`: invalid type: integer `7`, expected a string");
  auto sync = rig.hub("vadu_health_check", Json{{"channelAccountId", 5}});
  EXPECT_FALSE(sync.resolved);

  EXPECT_EQ(rig.emitted("vadu://read-state").size(), before);
  EXPECT_EQ(hub::store_thread_unread_count(*rig.state->store, "ch_A", "t").value(), 3u);
  EXPECT_FALSE(std::filesystem::exists(rig.data_dir / hub::kResetMarkerName));
  EXPECT_FALSE(rig.state->reset_pending.load());
  // A restart would be asked for only after the delay, so looking at once would prove nothing. The
  // extra 100 ms leaves room for a late timer.
  std::this_thread::sleep_for(kResetRestartDelay + 100ms);
  EXPECT_EQ(rig.app->restart_requests(), 0u);
}

TEST_F(HubCommands, ResetAsksForTheFixedWordThenRestartsOnceAMomentLater) {
  start_sync_task("ch_A");
  std::string lower(hub::kResetConfirmWord);
  // The cast parameter type matters: std::tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The word must match exactly. Neither another case nor a leading space is forgiven, although
  // account ids are trimmed elsewhere.
  for (const std::string& word : {lower, " " + std::string(hub::kResetConfirmWord)}) {
    auto out = rig.hub("vadu_reset_local_data", Json{{"confirm", word}});
    ASSERT_TRUE(out.resolved);
    EXPECT_EQ(out.value, failure_json("confirmation_required", "send confirm with the fixed word after the user confirmed"))
        << word;
  }
  EXPECT_FALSE(std::filesystem::exists(rig.data_dir / hub::kResetMarkerName));
  EXPECT_TRUE(rig.runtime.is_running("hub/ch_A"));

  auto reset = rig.hub("vadu_reset_local_data", Json{{"confirm", std::string(hub::kResetConfirmWord)}});
  // Copied now because the next call through rig.hub overwrites answered_at, and the delay is
  // measured from the reset's answer.
  const auto answered = rig.answered_at;
  ASSERT_TRUE(reset.resolved);
  EXPECT_EQ(reset.value.dump(), R"({"ok":true,"restartRequired":true})");
  EXPECT_EQ(read_file(rig.data_dir / hub::kResetMarkerName), "reset\n");
  // By the time the answer is out, the marker is on disk and the sync task has ended, so no sync
  // writes on into data that is about to be erased. Gated commands are refused from here on as
  // well.
  EXPECT_FALSE(rig.runtime.is_running("hub/ch_A"));
  EXPECT_EQ(rig.hub("vadu_folder_counts").value,
            failure_json("restart_required", "the hub's local data is erased at the next start"));
  EXPECT_EQ(rig.app->restart_requests(), 0u) << "not before the delay";

  // Polls with an end of 5 s, so a restart that never comes fails the checks below and does not
  // hang the test.
  while (rig.app->restart_requests() == 0 && std::chrono::steady_clock::now() - answered < 5s)
    std::this_thread::sleep_for(5ms);
  const auto waited = std::chrono::steady_clock::now() - answered;
  EXPECT_EQ(rig.app->restart_requests(), 1u);
  // The time is taken after the answer arrived, so the timer may already have been running for a
  // moment; the 20 ms allow for that. The second above the delay in the next check allows for a
  // busy machine.
  EXPECT_GE(waited, kResetRestartDelay - 20ms);
  EXPECT_LT(waited, kResetRestartDelay + 1000ms);
  // Waits one more full delay, so a second timer started by the same reset would have fired before
  // the count is read again.
  std::this_thread::sleep_for(kResetRestartDelay);
  EXPECT_EQ(rig.app->restart_requests(), 1u) << "one restart";
}

TEST_F(HubCommands, AResetMarkerThatCannotBeWrittenLeavesSyncRunning) {
  start_sync_task("ch_A");
  // A directory with something in it stands where the marker file belongs, so the path can be
  // neither opened as a file nor replaced by renaming one onto it.
  std::filesystem::create_directories(rig.data_dir / hub::kResetMarkerName / "inside");
  auto out = rig.hub("vadu_reset_local_data", Json{{"confirm", std::string(hub::kResetConfirmWord)}});
  ASSERT_TRUE(out.resolved);
  EXPECT_EQ(out.value["error_code"], "storage_error");
  EXPECT_TRUE(out.value["message"].get<std::string>().starts_with("the reset cannot be recorded: ")) << out.value.dump();
  // The marker has to be written before the sync tasks are stopped. When that fails, nothing else
  // of the reset may have happened: sync runs, gated commands answer, and no restart follows.
  EXPECT_TRUE(rig.runtime.is_running("hub/ch_A"));
  EXPECT_EQ(rig.hub("vadu_folder_counts").value["ok"], true);
  std::this_thread::sleep_for(kResetRestartDelay + 100ms);
  EXPECT_EQ(rig.app->restart_requests(), 0u);
}

TEST_F(HubCommands, ProposalsOfADisconnectedAccountGoWithRemovedEvents) {
  // Builds a pending proposal that differs only in id and account. An empty account is a proposal
  // tied to none, which must survive the removal for ch_A.
  auto proposal = [](std::string id, std::optional<std::string> account) {
    hub::StoredProposal p;
    p.proposal_id = std::move(id);
    p.kind = "email_disconnect";
    p.source = p.source_name = "assistant";
    p.state = "pending";
    p.channel_account_id = std::move(account);
    return p;
  };
  auto& store = *rig.state->store;
  ASSERT_TRUE(hub::store_setup_proposal_put(store, proposal("sp_1", "ch_A")));
  ASSERT_TRUE(hub::store_setup_proposal_put(store, proposal("sp_2", "ch_B")));
  ASSERT_TRUE(hub::store_setup_proposal_put(store, proposal("sp_3", "ch_A")));
  ASSERT_TRUE(hub::store_setup_proposal_put(store, proposal("sp_4", std::nullopt)));
  {
    // The removal takes the held lock as an argument, so the caller has to lock the proposals
    // first. The block releases it before the events and the store are looked at.
    auto held = hub::hub_proposals_lock(*rig.state);
    hub::setup_proposals_remove_for_channel(*rig.state, held, "ch_A");
  }
  std::vector<std::string> removed;
  for (const auto& e : rig.emitted("vadu://setup-proposal")) {
    EXPECT_EQ(e["state"], "removed");
    removed.push_back(e["id"]);
  }
  // Sorted on both sides, since the order in which proposals are removed or listed is not part of
  // what is checked.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"sp_1", "sp_3"}));
  std::vector<std::string> left;
  auto kept = hub::store_setup_proposals_list(store);
  ASSERT_TRUE(kept);
  for (const auto& p : *kept) left.push_back(p.proposal_id);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"sp_2", "sp_4"}));
}

TEST_F(HubCommands, SyncNowAndDisconnectRefusalsChangeNothing) {
  add_channel("ch_saved");
  struct Case {
    const char* command;
    const char* id;
    Json answer;
  } cases[] = {
      {"vadu_sync_now", "   ", failure_json("invalid_request", "channelAccountId is required")},
      {"vadu_sync_now", "ch_saved",
       failure_json("not_connected", "channel ch_saved is saved but not connected (connect the account again)")},
      {"vadu_sync_now", "ch_none", failure_json("unknown_channel", "no channel ch_none on this desktop hub")},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.hub(c.command, Json{{"channelAccountId", c.id}}).value, c.answer) << c.id;

  hub::StoredProposal p;
  p.proposal_id = "sp_kept";
  p.kind = "email_disconnect";
  p.source = p.source_name = "assistant";
  p.state = "pending";
  // The account has neither a record nor a connector, so the disconnect must fail. The store
  // accepts the proposal all the same, which makes it possible to see whether a failed disconnect
  // cleans up too early.
  p.channel_account_id = "ch_none";
  ASSERT_TRUE(hub::store_setup_proposal_put(*rig.state->store, p));
  auto out = rig.hub("vadu_disconnect_channel", Json{{"channelAccountId", "ch_none"}});
  ASSERT_TRUE(out.resolved);
  EXPECT_EQ(out.value["ok"], false);
  auto kept = hub::store_setup_proposals_list(*rig.state->store);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u) << "a failed disconnect keeps the account's proposals";
  EXPECT_TRUE(rig.emitted("vadu://setup-proposal").empty());
}

}  // namespace
}  // namespace pellacrest::app
