// Read state over a real in-memory store: the two mark commands with their event, eligibility,
// marks of newly synced mail, a mark that fails part-way, and the skipped list's account check.
#include <gtest/gtest.h>

#include <thread>

#include "hub/email/delivery_trace.hpp"
#include "hub/email/mail_lists.hpp"
#include "hub/email/read_state.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/store/mail_store.hpp"

namespace pellacrest::hub {
namespace {

using mail_test::Json;
using mail_test::message;

// Seven messages in one thread of ch_A, of which only m1, m2 and m7 can count as unread: m3 was
// sent by the hub, m4 is routed to spam, m5 is a delivery status report and m6 carries a bounce
// reference. The expected counts in the tests follow from those three.
class ReadState : public mail_test::HubFixture {
 protected:
  void SetUp() override {
    add_channel("ch_A");
    add_channel("ch_B");
    // Thread t: m1 < m2 < m3 (outgoing) < m4 (spam) < m5 (status report) < m6 (bounce ref) < m7.
    for (int i = 1; i <= 7; ++i) {
      auto m = message("m" + std::to_string(i), "ch_A", "t", 100 * i);
      if (i == 3) m.body.sent_by_hub = true;
      if (i == 4) m.route = ai::RouteDecision{ai::RouteDestination::quarantine_spam, true};
      if (i == 5) m.triage = hub::triage_record_dsn().first;
      put(m);
    }
    // The bounce reference lives in the message's meta, not in the message, so m6 gets it in a
    // separate write once its row is stored.
    hub::MessageMeta bounce;
    bounce.bounce_of = hub::BounceOf{"om_x", "gone", std::nullopt, std::nullopt};
    ASSERT_TRUE(hub::store_message_meta_put(*store, "m6", "ch_A", bounce));
  }

  // Collects the payloads of one event name in the order they were sent. The list keeps growing
  // through a test, so callers compare sizes or look at the last entry.
  std::vector<Json> read_events() {
    std::vector<Json> out;
    for (auto& [name, payload] : notifier->events())
      if (name == "vadu://read-state") out.push_back(payload);
    return out;
  }
};

TEST_F(ReadState, UnreadMarksTheMessageAndLaterEligibleOnes) {
  // Starting at m2 (time 200) marks m2 and m7, hence changed 2. m1 is older and stays read; m3 to
  // m6 are passed over.
  auto r = run(mark_message_unread(state, {{"channelAccountId", "ch_A"}, {"messageId", "m2"}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"channelAccountId":"ch_A","threadKey":"ch_A:t","unreadCount":2,"channelUnreadCount":2,)"
                       R"("ok":true,"changed":2})");
  // A message may have no meta at all, which counts as read just like a cleared flag.
  for (const char* id : {"m1", "m3", "m4", "m5", "m6"}) {
    auto meta = hub::store_message_meta_get(*store, id).value();
    EXPECT_FALSE(meta && meta->unread) << id;
  }
  auto events = read_events();
  ASSERT_EQ(events.size(), 1u);
  // The event has the same members as the answer, without ok and changed.
  EXPECT_EQ(events[0].dump(), R"({"channelAccountId":"ch_A","threadKey":"ch_A:t","unreadCount":2,"channelUnreadCount":2})");
  // Already unread: not counted again.
  EXPECT_EQ((*run(mark_message_unread(state, {{"channelAccountId", "ch_A"}, {"messageId", "m7"}})))["changed"], 0);

  // Read up to m2's time leaves m7 unread.
  auto read = run(mark_thread_read(state, {{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}, {"upToMs", 200}}));
  ASSERT_TRUE(read);
  // The limit is inclusive: m2, received at exactly 200, is the one message changed.
  EXPECT_EQ((*read)["changed"], 1);
  EXPECT_EQ((*read)["unreadCount"], 1);
  // A null upToMs sets no limit, so m7 at 700 becomes read as well.
  read = run(mark_thread_read(state, {{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}, {"upToMs", nullptr}}));
  EXPECT_EQ((*read)["changed"], 1);
  EXPECT_EQ((*read)["channelUnreadCount"], 0);
  read = run(mark_thread_read(state, {{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}, {"upToMs", 5}}));
  EXPECT_EQ((*read)["changed"], 0);
  // Five successful commands, five events: the two marks that changed nothing announced the counts
  // too.
  EXPECT_EQ(read_events().size(), 5u);
}

TEST_F(ReadState, ArgumentAndLookupFailures) {
  struct Case {
    Json args;
    // Picks the command: true runs mark_message_unread, false runs mark_thread_read.
    bool unread;
    // Code and message joined as "code: message". The rows also pin the order of checks: a
    // threadKey of another channel is refused as not belonging to this one, while "ch_A:none" gets
    // as far as the store lookup.
    std::string expected;
  } cases[] = {
      {Json::object(), false, "invalid_request: channelAccountId is required"},
      {{{"channelAccountId", "ch_Z"}, {"threadKey", "ch_Z:t"}}, false, "unknown_channel: no channel ch_Z on this desktop hub"},
      {{{"channelAccountId", "ch_A"}}, false, "invalid_request: threadKey is required"},
      {{{"channelAccountId", "ch_B"}, {"threadKey", "ch_A:t"}}, false, "invalid_request: threadKey is not a thread of this channel"},
      {{{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}, {"upToMs", 1.5}}, false,
       "invalid_request: upToMs must be a whole number of milliseconds"},
      {{{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}, {"upToMs", -1}}, false,
       "invalid_request: upToMs must be a whole number of milliseconds"},
      {{{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}, {"upToMs", "5"}}, false,
       "invalid_request: upToMs must be a whole number of milliseconds"},
      {{{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:none"}}, false, "unknown_thread: no such thread in the store"},
      {{{"channelAccountId", "ch_A"}}, true, "invalid_request: messageId is required"},
      {{{"channelAccountId", "ch_A"}, {"messageId", "nope"}}, true, "unknown_message: no such message in this channel"},
      {{{"channelAccountId", "ch_B"}, {"messageId", "m1"}}, true, "unknown_message: no such message in this channel"},
  };
  for (const auto& c : cases) {
    auto r = run(c.unread ? mark_message_unread(state, c.args) : mark_thread_read(state, c.args));
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(std::string(r.error().code) + ": " + r.error().message, c.expected) << c.args.dump();
  }
  // A refused command changes nothing, so it must not announce counts either.
  EXPECT_TRUE(read_events().empty());
}

TEST_F(ReadState, SyncMarksEligibleNewMailPerThreadOnce) {
  auto u1 = message("u1", "ch_B", "x", 10);
  auto u2 = message("u2", "ch_B", "y", 11);
  auto u3 = message("u3", "ch_B", "x", 12);
  auto spam = message("u4", "ch_B", "z", 13);
  spam.route = ai::RouteDecision{ai::RouteDestination::quarantine_spam, true};
  for (const auto& m : {u1, u2, u3, spam}) put(m);
  // Thread x has two new messages but is returned once; z is left out because its only message is
  // spam. The pairs hold the bare thread id, whereas the event's threadKey has the channel in
  // front.
  auto pairs = sync_mark_new_unread(*state, {u1, u2, u3, spam});
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"ch_B", "x"}, {"ch_B", "y"}}));
  // u1 is already unread from the call before, so no thread is reported as changed.
  EXPECT_TRUE(sync_mark_new_unread(*state, {u1}).empty());
  read_state_emit(*state, "ch_B", "x");
  // x counts u1 and u3; u2 in thread y brings the channel to 3.
  EXPECT_EQ(read_events().back().dump(),
            R"({"channelAccountId":"ch_B","threadKey":"ch_B:x","unreadCount":2,"channelUnreadCount":3})");
}

TEST_F(ReadState, AMarkFailingPartWayStillAnnouncesTheCounts) {
  // Marks m1, m2 and m7, so the count stands at 3 before the failure.
  ASSERT_TRUE(run(mark_message_unread(state, {{"channelAccountId", "ch_A"}, {"messageId", "m1"}})));
  {
    auto db = store->exec();
    ASSERT_TRUE(db->execute_batch("UPDATE message_meta SET payload_ct = x'00112233' WHERE message_id = 'm2'"));
  }
  const std::size_t before = read_events().size();
  auto r = run(mark_thread_read(state, {{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}}));
  ASSERT_FALSE(r);
  auto events = read_events();
  ASSERT_EQ(events.size(), before + 1);
  // m1 became read; m2 could not be changed and still counts as unread.
  EXPECT_EQ(events.back()["unreadCount"], 2);
}

// Appends and marks both rewrite the meta of m7. If either wrote back a copy read before the
// other's change, a trace entry would vanish or a mark would be undone.
TEST_F(ReadState, ConcurrentTraceAppendsAndMarksLoseNothing) {
  std::thread appender([&] {
    for (std::uint64_t i = 0; i < 40; ++i) {
      EXPECT_TRUE(delivery_trace_append(*store, "m7", "ch_A",
                                        {hub::delivery_trace_entry_new(hub::DeliveryTraceStep::parsed, i, "dev")}));
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(run(mark_message_unread(state, {{"channelAccountId", "ch_A"}, {"messageId", "m7"}})));
    ASSERT_TRUE(run(mark_thread_read(state, {{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}})));
  }
  appender.join();
  // The loop ends on a read mark, so this last one, made with no other writer running, fixes the
  // flag checked below.
  ASSERT_TRUE(run(mark_message_unread(state, {{"channelAccountId", "ch_A"}, {"messageId", "m7"}})));
  auto meta = hub::store_message_meta_get(*store, "m7").value();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->delivery_trace.size(), 40u);
  EXPECT_TRUE(meta->unread);
}

TEST_F(ReadState, SkippedListNeedsAKnownAccount) {
  // The rows exist, but ch_L was not added as a channel, so the first call is refused all the
  // same. The fifth argument decides final here: true leaves row 17 open, false makes row 9 final
  // at its first attempt.
  ASSERT_TRUE(hub::store_skipped_record(*store, "ch_L", "17", "fetch_failed", true, 3, 500));
  // Only row 17 gets an envelope; row 9 is therefore listed without from, subject and dateMs.
  ASSERT_TRUE(hub::store_skipped_envelope_put(*store, "ch_L", "17",
                                              hub::SkipEnvelope{"a@b", std::nullopt, "Big", 123}));
  ASSERT_TRUE(hub::store_skipped_record(*store, "ch_L", "9", "too_large", false, 3, 600));
  auto unknown = run(list_skipped_messages(state, {{"channelAccountId", "ch_L"}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no channel ch_L");
  EXPECT_EQ(run(list_skipped_messages(state, Json::object())).error().message, "channelAccountId is required");
  // Served only by a leased connector: answered with the rows this hub holds.
  hub_connectors_write(*state)->insert_or_assign("ch_L", nullptr);
  // The key in the connector map is enough, even with a null connector. Blanks around the id are
  // trimmed, and the answer repeats the trimmed form.
  auto listed = run(list_skipped_messages(state, {{"channelAccountId", " ch_L "}}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(),
            R"({"ok":true,"channelAccountId":"ch_L","skipped":[)"
            R"({"id":"17","reason":"fetch_failed","firstAtMs":500,"lastAtMs":500,"attempts":1,"final":false,)"
            R"("from":"a@b","subject":"Big","dateMs":123},)"
            R"({"id":"9","reason":"too_large","firstAtMs":600,"lastAtMs":600,"attempts":1,"final":true}]})");
}

}  // namespace
}  // namespace pellacrest::hub
