// Mail records over a real in-memory store: the delivery trace and its cap, the message view,
// the thread and message pages with their cursors, the signature choice and the local reset.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hub/drafts/drafts.hpp"
#include "hub/drafts/reply_text.hpp"
#include "hub/email/delivery_trace.hpp"
#include "hub/email/local_reset.hpp"
#include "hub/email/mail_lists.hpp"
#include "hub/email/message_view.hpp"
#include "hub/email/read_state.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {
namespace {

using mail_test::code_of;
using mail_test::Json;
using mail_test::message;

// The device id is fixed, so tests tell entries apart by step and time.
hub::DeliveryTraceEntry entry(hub::DeliveryTraceStep step, std::uint64_t at) {
  return hub::delivery_trace_entry_new(step, at, "dev-test");
}

// Times count up by one from first_at: entries(2, 100) gives entries at 100 and 101. That lets a
// test see which entries were kept and in what order.
std::vector<hub::DeliveryTraceEntry> entries(std::size_t n, std::uint64_t first_at = 1) {
  std::vector<hub::DeliveryTraceEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(entry(hub::DeliveryTraceStep::fetched, first_at + i));
  return out;
}

using DeliveryTrace = mail_test::HubFixture;

TEST_F(DeliveryTrace, AppendStopsAtSixtyFourEntries) {
  put(message("m1", "ch_A", "t", 10));
  // Appending nothing answers false and must not create a meta row as a side effect.
  EXPECT_FALSE(delivery_trace_append(*store, "m1", "ch_A", {}));
  EXPECT_FALSE(hub::store_message_meta_get(*store, "m1").value());

  // The first real append creates the meta. Everything but the trace and the update time keeps its
  // default, so the message does not turn unread or look like a sent one.
  ASSERT_TRUE(delivery_trace_append(*store, "m1", "ch_A", entries(63)));
  auto meta = hub::store_message_meta_get(*store, "m1").value();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->delivery_trace.size(), 63u);
  EXPECT_FALSE(meta->unread);
  EXPECT_FALSE(meta->send_state);
  EXPECT_GT(meta->updated_at_ms, 0u);

  // Two more: the first is kept, the second dropped.
  auto two = entries(2, 100);
  // 63 + 2 would be 65. The append fills the last place with the entry at 100, drops the one at
  // 101, and still answers true because something was written.
  ASSERT_TRUE(delivery_trace_append(*store, "m1", "ch_A", two));
  meta = hub::store_message_meta_get(*store, "m1").value();
  ASSERT_EQ(meta->delivery_trace.size(), 64u);
  EXPECT_EQ(meta->delivery_trace.back().at, 100u);
  // Kept to show that the refused append below does not even touch the update time.
  const std::uint64_t stamped = meta->updated_at_ms;

  // Full: nothing pushed, nothing written.
  EXPECT_FALSE(delivery_trace_append(*store, "m1", "ch_A", entries(1, 500)));
  EXPECT_EQ(hub::store_message_meta_get(*store, "m1").value()->updated_at_ms, stamped);
}

// A provider code is kept whole or not at all, never shortened: 32 characters pass and 33 do not.
// An empty code, a space, a colon and the two UTF-8 bytes of a non-ASCII letter are refused too.
TEST_F(DeliveryTrace, ProviderCodeRuleAndEntryForm) {
  struct Case {
    std::string code;
    bool kept;
  } cases[] = {{"250-2.0.0_OK", true}, {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
               {"has space", false}, {"a:b", false},  {"", false}, {"\xC3\xA9", false}};
  for (const auto& c : cases) {
    auto e = entry(hub::DeliveryTraceStep::smtp_accepted, 5);
    // A refused code raises no error; the entry simply stays without one.
    delivery_trace_set_provider_code(e, c.code);
    EXPECT_EQ(e.providerCode.has_value(), c.kept) << c.code;
  }
  auto e = hub::delivery_trace_entry_new(hub::DeliveryTraceStep::threading_headers_set, 7, std::string(70, 'd'));
  // The device id follows another rule than the provider code: 70 characters are cut to 64 instead
  // of being dropped.
  EXPECT_EQ(e.deviceId.size(), 64u);
  Json bare = hub::delivery_trace_entry_to_json(e);
  // Members that are not set are left out of the JSON rather than written as null.
  EXPECT_FALSE(bare.contains("facts"));
  EXPECT_FALSE(bare.contains("providerCode"));
  hub::DeliveryTraceFacts facts;
  // A fact set to false is still a fact: it must appear in the JSON, while the facts that were not
  // set stay out.
  facts.inReplyTo = false;
  e.facts = facts;
  EXPECT_EQ(hub::delivery_trace_entry_to_json(e)["facts"].dump(), R"({"inReplyTo":false})");
}

// Every writer of the meta has to read the old record first. When that record cannot be opened,
// the write must fail, because starting from an empty meta would wipe out the send state, trace
// and translation it held.
TEST_F(DeliveryTrace, UnreadableMetaIsNeverReplaced) {
  put(message("m1", "ch_A", "t", 10));
  hub::MessageMeta meta;
  // A send state gives the row a value in a column of its own, which can be compared after the
  // failed writes.
  meta.send_state = hub::SendState::failed;
  ASSERT_TRUE(hub::store_message_meta_put(*store, "m1", "ch_A", meta));
  {
    auto db = store->exec();
    ASSERT_TRUE(db->execute_batch("UPDATE message_meta SET payload_ct = x'00112233' WHERE message_id = 'm1'"));
  }
  // Three different writers are tried in turn: the trace, the translation and the unread mark.
  // Each must refuse by itself.
  EXPECT_FALSE(delivery_trace_append(*store, "m1", "ch_A", entries(1)));
  hub::StoredTranslation t{"done", "en", "de", "hello", std::nullopt, std::nullopt};
  EXPECT_FALSE(hub_update_message_meta(*state, message("m1", "ch_A", "t", 10), t));
  EXPECT_FALSE(hub::store_message_set_unread(*store, "m1", "ch_A", true, 1));
  auto db = store->exec();
  // Read with plain SQL, since the store's own getter cannot open this payload. The same four
  // bytes and the same send state prove that no writer touched the row.
  auto st = db->prepare("SELECT hex(payload_ct), send_state FROM message_meta WHERE message_id = 'm1'");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->column_text(0), "00112233");
  EXPECT_EQ(st->column_text(1), "failed");
}

TEST_F(DeliveryTrace, TranslationUpdateKeepsTheRestOfTheMeta) {
  const auto m = message("m1", "ch_A", "t", 10);
  put(m);
  hub::StoredTranslation t{"done", "en", "de", "hello", std::nullopt, std::nullopt};
  // No meta exists yet, so this first update has to create it, with an empty trace.
  ASSERT_TRUE(hub_update_message_meta(*state, m, t));
  auto meta = hub::store_message_meta_get(*store, "m1").value();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->translation, t);
  EXPECT_TRUE(meta->delivery_trace.empty());
  // Adds a trace and an unread mark beside the translation, so the second update has something it
  // could lose.
  ASSERT_TRUE(delivery_trace_append(*store, "m1", "ch_A", entries(2)));
  ASSERT_TRUE(hub::store_message_set_unread(*store, "m1", "ch_A", true, 5));
  // Only the translation may differ afterwards; the two trace entries and the unread mark must
  // survive the update.
  t.state = "failed";
  ASSERT_TRUE(hub_update_message_meta(*state, m, t));
  meta = hub::store_message_meta_get(*store, "m1").value();
  EXPECT_EQ(meta->translation->state, "failed");
  EXPECT_EQ(meta->delivery_trace.size(), 2u);
  EXPECT_TRUE(meta->unread);
}

// Three threads rewrite different parts of one meta row. Each write must start from the latest
// stored record, or the last writer would put back old values of the other two parts.
TEST_F(DeliveryTrace, ConcurrentAppendsAndMarksLoseNothing) {
  put(message("m1", "ch_A", "t", 10));
  std::thread appender([&] {
    // 60 entries stay below the cap of 64, so each single append has room and must answer true.
    for (std::uint64_t i = 0; i < 60; ++i) EXPECT_TRUE(delivery_trace_append(*store, "m1", "ch_A", entries(1, i)));
  });
  std::thread marker([&] {
    // The odd number of rounds matters: the last i is 200, which is even, so the final mark is
    // unread whatever the other threads do in between.
    for (int i = 0; i < 201; ++i) EXPECT_TRUE(hub::store_message_set_unread(*store, "m1", "ch_A", i % 2 == 0, 1));
  });
  std::thread translator([&] {
    hub::StoredTranslation t{"done", "en", "de", "x", std::nullopt, std::nullopt};
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(hub_update_message_meta(*state, message("m1", "ch_A", "t", 10), t));
  });
  appender.join();
  marker.join();
  translator.join();
  auto meta = hub::store_message_meta_get(*store, "m1").value();
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->delivery_trace.size(), 60u);
  // One thread appends them one after the other, so the order has to hold as well as the number.
  for (std::uint64_t i = 0; i < 60; ++i) EXPECT_EQ(meta->delivery_trace[i].at, i);
  EXPECT_TRUE(meta->unread);
  EXPECT_TRUE(meta->translation);
}

using MessageView = mail_test::HubFixture;

// Nothing is written to the meta at first, so these are the view's answers for a bare message:
// incoming mail counts as read, and members without a value are absent.
TEST_F(MessageView, DirectionReadStateAndPlaceholder) {
  auto in = message("m1", "ch_A", "t1", 10);
  // This text stands in for a body that could not be read. It is what sets unreadable in the view;
  // the outgoing message below has no such member.
  in.original_text = "This message could not be read here. Open it in your mail program to see it.";
  put(in);
  Json v = message_view_json(*store, in);
  EXPECT_EQ(v["id"], "m1");
  EXPECT_EQ(v["direction"], "in");
  EXPECT_EQ(v["threadKey"], "ch_A:t1");
  EXPECT_EQ(v["unreadable"], true);
  EXPECT_EQ(v["hasHiddenPart"], false);
  EXPECT_EQ(v["read"], true);
  for (const char* absent : {"sendState", "deliveryTrace", "translation", "bounceOf"}) EXPECT_FALSE(v.contains(absent));

  auto out = message("m2", "ch_A", "t1", 11);
  out.body.sent_by_hub = true;
  // The quoted line makes full_text hold more than the visible text, which the view reports as
  // hasHiddenPart.
  out.body.full_text = "new\n> old";
  put(out);
  v = message_view_json(*store, out);
  EXPECT_EQ(v["direction"], "out");
  // Mail sent by the hub shows as sent although no send state was stored for it.
  EXPECT_EQ(v["sendState"], "sent");
  EXPECT_EQ(v["hasHiddenPart"], true);
  // Read state belongs to incoming mail only, so the member is absent here rather than true.
  EXPECT_FALSE(v.contains("read"));
  EXPECT_FALSE(v.contains("unreadable"));

  // The mark creates a meta row for m1, so the checks below run with a meta present whose trace is
  // empty.
  ASSERT_TRUE(hub::store_message_set_unread(*store, "m1", "ch_A", true, 5));
  EXPECT_EQ(message_view_json(*store, in)["read"], false);
  // An empty trace gives no member.
  EXPECT_FALSE(message_view_json(*store, in).contains("deliveryTrace"));
}

TEST_F(MessageView, FailedSendTranslationAndBounce) {
  // sent_by_hub is not set on this message. The view takes it as outgoing because its meta has a
  // send state, so a send that failed still shows on the right side of the thread.
  auto out = message("m1", "ch_A", "t1", 10);
  put(out);
  hub::MessageMeta meta;
  meta.send_state = hub::SendState::failed;
  meta.error_code = "auth_failed";
  meta.lock_kept = true;
  meta.delivery_trace = entries(1);
  ASSERT_TRUE(hub::store_message_meta_put(*store, "m1", "ch_A", meta));
  Json v = message_view_json(*store, out);
  EXPECT_EQ(v["direction"], "out");
  EXPECT_EQ(v["sendState"], "failed");
  EXPECT_EQ(v["errorCode"], "auth_failed");
  EXPECT_EQ(v["lockKept"], true);
  EXPECT_EQ(v["deliveryTrace"].size(), 1u);
  // The put replaces the whole meta, so only this one field differs from before. A false lock_kept
  // leaves the member out instead of showing false.
  meta.lock_kept = false;
  ASSERT_TRUE(hub::store_message_meta_put(*store, "m1", "ch_A", meta));
  EXPECT_FALSE(message_view_json(*store, out).contains("lockKept"));

  auto in = message("m2", "ch_A", "t1", 11);
  put(in);
  hub::MessageMeta report;
  report.translation = hub::StoredTranslation{"done", "en", "de", "Hello", std::nullopt, std::nullopt};
  report.bounce_of = hub::BounceOf{std::nullopt, "mailbox full", "x@y", std::nullopt};
  // An incoming message has no send that could fail, so the view must hold this code back even
  // though it is stored.
  report.error_code = "not shown for incoming";
  ASSERT_TRUE(hub::store_message_meta_put(*store, "m2", "ch_A", report));
  v = message_view_json(*store, in);
  EXPECT_EQ(v["translation"].dump(), R"({"state":"done","lang":"en","sourceLang":"de","text":"Hello"})");
  // The text and source language of the translation are repeated at the top level of the view.
  EXPECT_EQ(v["translated_text"], "Hello");
  EXPECT_EQ(v["detected_lang"], "de");
  // Unlike most optional members, those inside bounceOf are always written, with null for what the
  // report did not say.
  EXPECT_EQ(v["bounceOf"].dump(), R"({"messageId":null,"reason":"mailbox full","recipient":"x@y","reportedBy":null})");
  EXPECT_FALSE(v.contains("errorCode"));
  // A language stored on the message itself wins over the translation's source language: fr
  // replaces de.
  in.detected_lang = "fr";
  EXPECT_EQ(message_view_json(*store, in)["detected_lang"], "fr");

  // A failed translation has no text, so the view leaves text out and gives the error code
  // instead; the unknown source language stays as null.
  report.translation = hub::StoredTranslation{"failed", "en", std::nullopt, std::nullopt, "timeout", std::nullopt};
  ASSERT_TRUE(hub::store_message_meta_put(*store, "m2", "ch_A", report));
  EXPECT_EQ(message_view_json(*store, in)["translation"].dump(),
            R"({"state":"failed","lang":"en","sourceLang":null,"errorCode":"timeout"})");
}

using MailLists = mail_test::HubFixture;

TEST_F(MailLists, ArgumentChecks) {
  struct Case {
    Json args;
    // Only the message is listed, since each of these failures has the code invalid_request in the
    // thread list.
    std::string message;
  } threads[] = {
      {{{"limit", 0}}, "limit must be 1..100"},
      {{{"limit", 101}}, "limit must be 1..100"},
      {{{"limit", 1.5}}, "limit must be 1..100"},
      {{{"limit", "5"}}, "limit must be 1..100"},
      {{{"destination", "sent"}},
       "destination must be human_inbox, needs_review, folder_newsletter, folder_transactional or quarantine_spam"},
      {{{"cursor", "t1:1::ch_A"}}, "cursor is not a cursor of this list"},
  };
  for (const auto& c : threads) {
    auto r = run(list_threads(state, c.args));
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(std::string(r.error().code), "invalid_request");
    EXPECT_EQ(r.error().message, c.message) << c.args.dump();
  }
  // The message list allows up to 200 per page where the thread list stops at 100. Its threadId is
  // taken as given: a leading blank makes it invalid, although the account id of other commands is
  // trimmed.
  Case messages[] = {
      {{{"threadId", "ch_A:t"}, {"limit", 0}}, "limit must be 1..200"},
      {{{"threadId", "ch_A:t"}, {"limit", 201}}, "limit must be 1..200"},
      {{{"threadId", " ch_A:t"}}, "threadId is not a thread of this hub"},
      {{{"threadId", "acct:t"}}, "threadId is not a thread of this hub"},
      {Json::object(), "threadId is not a thread of this hub"},
      {{{"threadId", "ch_A:t"}, {"cursor", "m1:x:y"}}, "cursor is not a cursor of this list"},
  };
  for (const auto& c : messages) {
    auto r = run(list_messages(state, c.args));
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message, c.message) << c.args.dump();
  }
  // A well-formed id of a thread with no mail is not an error here; it gives an empty page.
  // mark_thread_read answers unknown_thread for such a key.
  auto empty = run(list_messages(state, {{"threadId", "ch_A:none"}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), R"({"messages":[],"hasMore":false,"cursor":null})");
}

TEST_F(MailLists, ThreadPagesByCursorAndBeforeMs) {
  // Five threads, last activity at 100..500; thread t3 has two messages.
  for (int i = 1; i <= 5; ++i) put(message("m" + std::to_string(i), "ch_A", "t" + std::to_string(i), 100 * i));
  // An older message in t3 must not move the thread: its last activity stays 300, and only its
  // message count grows.
  put(message("m3b", "ch_A", "t3", 50));
  std::vector<std::string> seen;
  Json args{{"limit", 2}};
  // Pages of two give t5 t4, then t3 t2, then t1. The bound of five ends the test even if a wrong
  // cursor kept repeating a page.
  for (int page = 0; page < 5; ++page) {
    auto r = run(list_threads(state, args));
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& t : (*r)["threads"]) seen.push_back(t["threadId"]);
    if (!(*r)["hasMore"].get<bool>()) {
      // The last page has no cursor, so a caller can stop on either hasMore or the null.
      EXPECT_TRUE((*r)["cursor"].is_null());
      break;
    }
    args["cursor"] = (*r)["cursor"];
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ch_A:t5", "ch_A:t4", "ch_A:t3", "ch_A:t2", "ch_A:t1"}));

  // beforeMs is exclusive: t3 at exactly 300 is left out, and t2 and t1 remain. They fill the page
  // of two, yet hasMore must be false, so a full page alone does not mean that more follows.
  auto before = run(list_threads(state, {{"beforeMs", 300}, {"limit", 2}}));
  ASSERT_TRUE(before);
  ASSERT_EQ((*before)["threads"].size(), 2u);
  EXPECT_EQ((*before)["threads"][0]["threadId"], "ch_A:t2");
  EXPECT_FALSE((*before)["hasMore"].get<bool>());
  EXPECT_TRUE((*before)["cursor"].is_null());

  auto all = run(list_threads(state, Json::object()));
  ASSERT_TRUE(all);
  // Index 2 is t3, because the order is t5, t4, t3, newest first.
  const Json& t3 = (*all)["threads"][2];
  // Subject and preview come from m3, the newest message, while messageCount includes m3b.
  // Comparing the dumps also pins the order of the members.
  EXPECT_EQ(t3.dump(), Json({{"threadId", "ch_A:t3"},
                             {"channelAccountId", "ch_A"},
                             {"subject", "subject of m3"},
                             {"lastSenderName", nullptr},
                             {"lastSenderHandle", "sender@example.org"},
                             {"lastAtMs", 300},
                             {"messageCount", 2},
                             {"unreadCount", 0},
                             {"destination", "human_inbox"},
                             {"preview", "body text of m3"},
                             {"lastDirection", "in"},
                             {"lastDateMs", nullptr}})
                           .dump());
  EXPECT_EQ((*all)["folders"]["human_inbox"].dump(), R"({"threads":5,"unread":0})");
  EXPECT_EQ((*all)["folders"]["quarantine_spam"].dump(), R"({"threads":0,"unread":0})");
  auto other = run(list_threads(state, {{"channelAccountId", "ch_B"}}));
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)["threads"].empty());
  auto counts = run(folder_counts(state, {{"channelAccountId", " ch_A "}}));
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)["ok"], true);
  // All mail is in ch_A, so the counts for that account must equal the folders of the unfiltered
  // list.
  EXPECT_EQ((*counts)["folders"], (*all)["folders"]);
}

// The limit picks the newest messages, but each page shows them oldest first. Ids containing a
// colon are used because the cursor is itself divided by colons.
TEST_F(MailLists, MessagePagesRunOldestFirstAndKeepColonIds) {
  for (int i = 1; i <= 5; ++i) put(message("om_x:" + std::to_string(i), "ch_A", "t", 10 * i));
  auto first = run(list_messages(state, {{"threadId", "ch_A:t"}, {"limit", 2}}));
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["messages"].size(), 2u);
  EXPECT_EQ((*first)["messages"][0]["id"], "om_x:4");
  EXPECT_EQ((*first)["messages"][1]["id"], "om_x:5");
  // The cursor names the oldest message of the page, by time and id. What follows the second colon
  // is the id as a whole, om_x:4, so parsing must not split at the last colon.
  EXPECT_EQ((*first)["cursor"], "m1:40:om_x:4");
  auto second = run(list_messages(state, {{"threadId", "ch_A:t"}, {"limit", 3}, {"cursor", (*first)["cursor"]}}));
  ASSERT_TRUE(second);
  // Exactly three messages are older than the cursor, which fills the page and still must not
  // report more.
  ASSERT_EQ((*second)["messages"].size(), 3u);
  EXPECT_EQ((*second)["messages"][0]["id"], "om_x:1");
  EXPECT_FALSE((*second)["hasMore"].get<bool>());
  auto before = run(list_messages(state, {{"threadId", "ch_A:t"}, {"beforeMs", 30}}));
  ASSERT_TRUE(before);
  // 30 itself is excluded, which leaves the messages at 10 and 20.
  EXPECT_EQ((*before)["messages"].size(), 2u);
}

// Flips one bit in the middle of a message's sealed payload, as a damaged disk would.
void flip_payload(hub::SqliteHubStore& store, const std::string& id) {
  auto db = store.exec();
  auto st = db->prepare("SELECT payload_ct FROM messages WHERE id = ?1");
  ASSERT_TRUE(st && st->bind_text(1, id) && st->step().value_or(false));
  core::Bytes ct = st->column_blob(0);
  // The length does not change, so the damage only shows when the payload is opened.
  ct[ct.size() / 2] ^= 0x01;
  // Only the payload is written back. The clear columns keep their values, so the row still sorts
  // into its old place.
  auto up = db->prepare("UPDATE messages SET payload_ct = ?1 WHERE id = ?2");
  ASSERT_TRUE(up && up->bind_blob(1, ct) && up->bind_text(2, id) && up->execute());
}

// Changes the table past the store's own writers, so a clear column or the payload can be altered
// without the row being sealed anew.
void edit_messages(hub::SqliteHubStore& store, const std::string& sql) {
  auto db = store.exec();
  ASSERT_TRUE(db->execute_batch(sql));
}

// Keeps the order of the page, so a test can check sorting and content in one comparison.
std::vector<std::string> thread_ids(const Json& page) {
  std::vector<std::string> out;
  for (const auto& t : page["threads"]) out.push_back(t["threadId"]);
  return out;
}

// One damaged row leaves every other thread and message readable, is counted, and is asked for
// again by the next sync, which replaces it.
TEST_F(MailLists, OneUnreadableRowNeverHidesTheList) {
  // t12 at 1200 is the newest of twelve threads. t5 gets two older messages below, so damage can
  // be tested both in a thread's newest row and in one behind it.
  for (int i = 1; i <= 12; ++i) put(message("m" + std::to_string(i), "ch_A", "t" + std::to_string(i), 100 * i));
  put(message("m5b", "ch_A", "t5", 60));
  put(message("m5c", "ch_A", "t5", 50));
  hub::MessageMeta meta;
  hub::DeliveryTraceEntry fetched = entry(hub::DeliveryTraceStep::fetched, 5);
  fetched.facts = hub::DeliveryTraceFacts{};
  // The recorded UID is what later allows the damaged message to be asked for again.
  fetched.facts->uid = 42;
  meta.delivery_trace.push_back(fetched);
  ASSERT_TRUE(hub::store_message_meta_put(*store, "m12", "ch_A", meta));
  flip_payload(*store, "m12");  // the newest message of the inbox
  flip_payload(*store, "m5b");

  auto all = run(list_threads(state, Json::object()));
  ASSERT_TRUE(all) << all.error().message;
  // t12 drops out because its only message cannot be opened. m5b is damaged as well, but it is not
  // the newest of t5, so the list counts one unreadable row, not two.
  EXPECT_EQ((*all)["threads"].size(), 11u);
  EXPECT_EQ((*all)["unreadable"], 1);
  EXPECT_EQ((*all)["threads"][0]["threadId"], "ch_A:t11");

  // Paging goes past the damaged thread.
  std::vector<std::string> seen;
  std::uint64_t unreadable = 0;
  Json args{{"limit", 5}};
  for (int page = 0; page < 5; ++page) {
    auto r = run(list_threads(state, args));
    ASSERT_TRUE(r) << r.error().message;
    for (const auto& id : thread_ids(*r)) seen.push_back(id);
    // The member is missing on pages without a damaged row, so it is read with 0 as the default.
    // The sum shows that the row is counted on one page only.
    unreadable += r->value("unreadable", 0u);
    if (!(*r)["hasMore"].get<bool>()) break;
    args["cursor"] = (*r)["cursor"];
  }
  EXPECT_EQ(seen.size(), 11u);
  EXPECT_EQ(unreadable, 1u);

  auto thread = run(list_messages(state, {{"threadId", "ch_A:t5"}, {"limit", 2}}));
  ASSERT_TRUE(thread) << thread.error().message;
  ASSERT_EQ((*thread)["messages"].size(), 1u);  // m5 and m5b on this page, m5b unreadable
  EXPECT_EQ((*thread)["messages"][0]["id"], "m5");
  EXPECT_EQ((*thread)["unreadable"], 1);
  // The page before was short by one message because m5b used up a place. Its cursor must still
  // lead past m5b, or m5c could not be reached.
  auto rest = run(list_messages(state, {{"threadId", "ch_A:t5"}, {"cursor", (*thread)["cursor"]}}));
  ASSERT_TRUE(rest);
  ASSERT_EQ((*rest)["messages"].size(), 1u);
  EXPECT_EQ((*rest)["messages"][0]["id"], "m5c");

  // Marked once, under the UID its trace recorded; listing again spends no attempt.
  auto skipped = hub::store_skipped_list(*store, "ch_A");
  ASSERT_TRUE(skipped) << skipped.error().display();
  // t12 was met by the full list and again while paging, yet one record with one attempt is
  // expected. m5b leaves no record, as nothing tells under which UID to fetch it.
  ASSERT_EQ(skipped->size(), 1u);  // m5b has no trace to go by
  EXPECT_EQ((*skipped)[0].provider_id, "42");
  EXPECT_EQ((*skipped)[0].reason, "store_tampered");
  // Not final, so the message may be fetched again.
  EXPECT_FALSE((*skipped)[0].final);
  EXPECT_EQ((*skipped)[0].attempts, 1u);

  // The message fetched again replaces the damaged copy, meta and all kept.
  EXPECT_EQ(hub::store_message_upsert(*store, message("m12", "ch_A", "t12", 1200)).value_or(false), true);
  auto repaired = run(list_threads(state, Json::object()));
  ASSERT_TRUE(repaired);
  EXPECT_EQ((*repaired)["threads"].size(), 12u);
  // The member disappears rather than showing 0, even though m5b in t5 is still damaged.
  EXPECT_FALSE(repaired->contains("unreadable"));
  EXPECT_EQ(hub::store_message_meta_get(*store, "m12").value(), meta);
  // Storing the message again does not remove the skipped record or change its attempts.
  EXPECT_EQ(hub::store_skipped_list(*store, "ch_A")->at(0).attempts, 1u);
}

// Columns kept in clear for sorting and grouping are held against the sealed payload: an edit
// without the key makes that row unreadable instead of moving it.
TEST_F(MailLists, EditedClearColumnsAreUnreadableRows) {
  // Each thread can be told by its time: t1 at 100, t2 at 200 and t3 at 300, with m3b at 250
  // behind m3.
  for (int i = 1; i <= 3; ++i) put(message("m" + std::to_string(i), "ch_A", "t" + std::to_string(i), 100 * i));
  put(message("m3b", "ch_A", "t3", 250));

  edit_messages(*store, "UPDATE messages SET received_at_ms = 4102444800000 WHERE id = 'm1'");  // 2100
  auto threads = run(list_threads(state, Json::object()));
  ASSERT_TRUE(threads);
  // Were the edited time believed, t1 would stand first. Its row fails the comparison instead, and
  // with no other message the whole thread goes.
  EXPECT_EQ(thread_ids(*threads), (std::vector<std::string>{"ch_A:t3", "ch_A:t2"}));
  EXPECT_EQ((*threads)["unreadable"], 1);
  // Reading the message directly applies the same check as the list.
  EXPECT_EQ(hub::store_message_get(*store, "m1").error().code(), "store_tampered");

  // The column value is copied from a row of t3, so m2 now falls under that thread by column while
  // its payload still says t2.
  edit_messages(*store, "UPDATE messages SET thread_id = (SELECT thread_id FROM messages WHERE id = 'm3') "
                        "WHERE id = 'm2'");
  auto t3 = run(list_messages(state, {{"threadId", "ch_A:t3"}}));
  ASSERT_TRUE(t3);
  // m3b and m3 open as before; m2 is found among them but only counted.
  ASSERT_EQ((*t3)["messages"].size(), 2u);
  EXPECT_EQ((*t3)["messages"][0]["id"], "m3b");
  EXPECT_EQ((*t3)["messages"][1]["id"], "m3");
  EXPECT_EQ((*t3)["unreadable"], 1);

  // The same check for the account column: the row is found under ch_B, but it must not appear
  // there as a message.
  edit_messages(*store, "UPDATE messages SET channel_account_id = 'ch_B' WHERE id = 'm3b'");
  auto other = run(list_messages(state, {{"threadId", "ch_B:t3"}}));
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)["messages"].empty());
  EXPECT_EQ((*other)["unreadable"], 1);
}

// A thread counts the messages that open in it: a row whose thread column was copied from
// another thread's row still sorts into that thread, but it is none of its messages there.
TEST_F(MailLists, CopiedThreadColumnCountsOnlyWhatOpens) {
  put(message("m1", "ch_A", "t1", 100));
  put(message("m2", "ch_A", "t2", 200));
  put(message("m2b", "ch_A", "t2", 150));
  // One unread message in each thread, so the unread count would be 2 if the copied row were let
  // in.
  for (const char* id : {"m1", "m2"}) ASSERT_TRUE(hub::store_message_set_unread(*store, id, "ch_A", true, 5));

  edit_messages(*store, "UPDATE messages SET thread_id = (SELECT thread_id FROM messages WHERE id = 'm2') "
                        "WHERE id = 'm1'");
  auto threads = run(list_threads(state, Json::object()));
  ASSERT_TRUE(threads) << threads.error().message;
  // With m1's column changed, no row is left under t1, so that thread is gone from the list.
  ASSERT_EQ(thread_ids(*threads), (std::vector<std::string>{"ch_A:t2"}));
  // Three rows now carry t2's column, but only m2 and m2b open in it; of these only m2 is unread.
  EXPECT_EQ((*threads)["threads"][0]["messageCount"], 2);
  EXPECT_EQ((*threads)["threads"][0]["unreadCount"], 1);
  auto listed = run(list_messages(state, {{"threadId", "ch_A:t2"}}));
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["messages"].size(), 2u);
  EXPECT_EQ((*listed)["unreadable"], 1);
}

// Each fact the head repeats is held against its column on every row of the thread, not only
// the newest: an older row with one edited column drops out of both counts.
TEST_F(MailLists, OlderRowWithAnEditedColumnLeavesTheCounts) {
  // Each pair is a label for failure messages and an SQL assignment. The empty assignment is the
  // control: its thread must keep both messages, which shows that the others lose one through the
  // edit.
  const std::vector<std::pair<std::string, std::string>> edits{
      {"untouched", ""},
      {"received", "received_at_ms = received_at_ms - 1"},
      {"idempotency", "idempotency_key = lower(hex(randomblob(32)))"},
      {"external", "external_message_id = lower(hex(randomblob(32)))"},
      {"sealed", "payload_ct = x'00'"},
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const std::string n = std::to_string(i);
    // The untouched newest message keeps every thread in the list. The edit goes to the "b" row at
    // 900, which stays the older one in each case, even at 899 after the change by one.
    put(message("m" + n, "ch_A", "t" + n, 1000 + 10 * i));
    put(message("m" + n + "b", "ch_A", "t" + n, 900));
    // Both rows are unread, so one dropped row must lower both counts from 2 to 1.
    for (const std::string& id : {"m" + n, "m" + n + "b"})
      ASSERT_TRUE(hub::store_message_set_unread(*store, id, "ch_A", true, 5));
    if (!edits[i].second.empty())
      edit_messages(*store, "UPDATE messages SET " + edits[i].second + " WHERE id = 'm" + n + "b'");
  }
  auto threads = run(list_threads(state, Json::object()));
  ASSERT_TRUE(threads) << threads.error().message;
  ASSERT_EQ((*threads)["threads"].size(), edits.size());
  for (const Json& t : (*threads)["threads"]) {
    // The list runs newest first, so a thread's position is not its index in edits. The number is
    // taken from the id instead: "ch_A:t3" without its first six characters is 3.
    const std::size_t i = std::stoul(t["threadId"].get<std::string>().substr(6));
    const std::uint64_t expected = edits[i].second.empty() ? 2 : 1;
    EXPECT_EQ(t["messageCount"], expected) << edits[i].first;
    EXPECT_EQ(t["unreadCount"], expected) << edits[i].first;
  }
}

using SignaturePolicy = mail_test::HubFixture;

TEST_F(SignaturePolicy, OffUntilSetTrueAndNullKeepsTheChoice) {
  auto got = run(signature_policy_get(state));
  ASSERT_TRUE(got);
  // lineEnabled is the stored choice and null until one is made; lineOn is what applies, and no
  // choice means off.
  EXPECT_EQ(got->dump(), R"({"ok":true,"lineEnabled":null,"lineOn":false})");
  // A string is refused rather than read as true, and the choice stays unset.
  auto bad = run(signature_policy_set(state, {{"lineEnabled", "yes"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "lineEnabled must be a boolean");
  auto on = run(signature_policy_set(state, {{"lineEnabled", true}}));
  ASSERT_TRUE(on);
  EXPECT_EQ(on->dump(), R"({"ok":true,"lineEnabled":true,"lineOn":true})");
  // Null and a missing member both mean no change: the answers equal the one that switched it on.
  EXPECT_EQ(run(signature_policy_set(state, {{"lineEnabled", nullptr}}))->dump(), on->dump());
  EXPECT_EQ(run(signature_policy_set(state, Json::object()))->dump(), on->dump());
  EXPECT_EQ(run(signature_policy_set(state, {{"lineEnabled", false}}))->dump(),
            R"({"ok":true,"lineEnabled":false,"lineOn":false})");
  // A separate read confirms that false was stored, and that it differs from the null of no
  // choice.
  EXPECT_EQ(run(signature_policy_get(state))->dump(), R"({"ok":true,"lineEnabled":false,"lineOn":false})");
}

// Gives each test its own data folder and a running hub task. A test can then tell a reset that
// went through, which ends the task and leaves a marker, from one that was refused and must leave
// everything as it was.
class LocalReset : public mail_test::HubFixture {
 protected:
  void SetUp() override {
    // Process id and test name keep runs in parallel from sharing a folder.
    dir = std::filesystem::temp_directory_path() /
          ("pellacrest-reset-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run under the same name may have left, since an old marker would
    // falsify the checks.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    state->data_dir = dir;
    // A hub task that only ends when aborted.
    hub_runtime_lock_tasks(*state)->insert_or_assign("ch_A", 1);
    // The task has an entry in the hub's task map and a name in the runtime. A reset has to deal
    // with both, and the tests look at each.
    runtime.spawn_named("hub/ch_A", []() -> core::Task<void> { co_await core::sleep_for(std::chrono::hours(1)); }());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
};

TEST_F(LocalReset, ConfirmWordAndDataFolder) {
  // The word must match exactly: missing, in lower case, with a blank at the end or as a number,
  // it is refused. Unlike an account id, it is not trimmed.
  for (Json args : {Json::object(), Json{{"confirm", "pdnwa_onj_jnaq"}}, Json{{"confirm", "PDNWA_ONJ_JNAQ "}},
                    Json{{"confirm", 1}}}) {
    auto r = run(reset_local_data(state, args));
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(std::string(r.error().code), "confirmation_required");
    EXPECT_EQ(r.error().message, "send confirm with the fixed word after the user confirmed");
  }
  // With the right word but no folder there is nowhere to put the marker. The reset must fail
  // before it stops anything, so the task and the store handles are still there.
  state->data_dir.reset();
  auto r = run(reset_local_data(state, {{"confirm", "PDNWA_ONJ_JNAQ"}}));
  EXPECT_EQ(code_of(r), "data_dir_unavailable");
  EXPECT_TRUE(runtime.is_running("hub/ch_A"));
  EXPECT_TRUE(hub_store_handles(*state));
}

TEST_F(LocalReset, MarkerFirstThenEveryGatedBodyAnswersRestartRequired) {
  auto r = run(reset_local_data(state, {{"confirm", "PDNWA_ONJ_JNAQ"}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"ok":true,"restartRequired":true})");
  // Opened as binary so that the line end is compared as it was written.
  std::ifstream in(dir / "reset-pending", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "reset\n");
  EXPECT_FALSE(runtime.is_running("hub/ch_A"));
  EXPECT_TRUE(hub_runtime_lock_tasks(*state)->empty());
  // The thread, message and draft named here were not created in this test. Each command still
  // answers restart_required, so the gate has to come before any lookup.
  for (auto r2 : {run(list_threads(state, Json::object())), run(list_messages(state, {{"threadId", "ch_A:t"}})),
                  run(folder_counts(state, Json::object())), run(signature_policy_get(state)),
                  run(signature_policy_set(state, {{"lineEnabled", true}})),
                  run(draft_get(state, {{"channelAccountId", "ch_A"}, {"to", "a@b"}})),
                  run(draft_add_part(state, {{"channelAccountId", "ch_A"}, {"to", "a@b"}, {"text", "x"}})),
                  run(draft_discard(state, {{"draftId", "df_x"}})),
                  run(mark_thread_read(state, {{"channelAccountId", "ch_A"}, {"threadKey", "ch_A:t"}})),
                  run(mark_message_unread(state, {{"channelAccountId", "ch_A"}, {"messageId", "m"}})),
                  run(list_skipped_messages(state, {{"channelAccountId", "ch_A"}}))}) {
    ASSERT_FALSE(r2);
    EXPECT_EQ(std::string(r2.error().code), "restart_required");
    EXPECT_EQ(r2.error().message, "the hub's local data is erased at the next start");
  }
  // The reset itself is not gated and writes the marker again.
  EXPECT_TRUE(run(reset_local_data(state, {{"confirm", "PDNWA_ONJ_JNAQ"}})));
}

TEST_F(LocalReset, MarkerThatCannotBeWrittenLeavesTheHubWorking) {
  // A folder that is not empty stands where the marker file should go, so writing the marker
  // fails.
  std::filesystem::create_directories(dir / "reset-pending" / "inside");
  auto r = run(reset_local_data(state, {{"confirm", "PDNWA_ONJ_JNAQ"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(r.error().code), "storage_error");
  // Only the start of the text is fixed; what follows it is the detail of the failure.
  EXPECT_TRUE(r.error().message.starts_with("the reset cannot be recorded: ")) << r.error().message;
  // The task still runs, which shows that the marker is written before tasks are stopped. The
  // commands are not gated either, as the count below succeeds.
  EXPECT_TRUE(runtime.is_running("hub/ch_A"));
  EXPECT_TRUE(hub_store_handles(*state));
  EXPECT_TRUE(run(folder_counts(state, Json::object())));
}

TEST_F(LocalReset, ResettableStartFailureIsAnsweredAndTheResetAccepted) {
  // Sets the stored failure directly, as if the hub had not been able to start. Ordinary commands
  // then answer with this failure instead of their own result.
  state->start_failure = hub_start_failed("key_lost", "the store key is lost");
  auto r = run(list_threads(state, Json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(r.error().code), "key_lost");
  // Tells the caller that a reset can help with this failure.
  EXPECT_EQ(core::command_failure_json(r.error())["resettable"], true);
  // The reset must work without a started hub, or there would be no way out of a lost key.
  EXPECT_TRUE(run(reset_local_data(state, {{"confirm", "PDNWA_ONJ_JNAQ"}})));
}

}  // namespace
}  // namespace pellacrest::hub
