/*
 * Runs the message store's functions, its transactions and the port wrapper against an in-memory
 * database that is opened anew for each test, so rows from one test can't reach another. Messages
 * go in by insert, upsert or transaction, and come back through lookups, thread pages, folder
 * counts and unread queries. Thread places and counts are derived from message rows together with
 * meta rows, so the tests write both kinds before asking. Where a function's answer doesn't show
 * enough, raw SQL reads the column itself. Two tests use one store from several threads without
 * any lock of their own.
 */
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/store/hub_store_port.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/records/message_records.hpp"
#include "hub/store/message_rows.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/store_txn.hpp"
#include "hub/tests/store_test_support.hpp"

namespace pellacrest::hub {
namespace {

using store_test::message;
using store_test::route_to;
using ai::RouteDestination;

class StoreMessages : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so st() isn't reached with an empty
  // pointer.
  void SetUp() override {
    auto s = hub_store_open_in_memory();
    ASSERT_TRUE(s) << s.error();
    store = std::move(*s);
  }
  SqliteHubStore& st() { return *store; }
  // Reads the place column itself, so a test can tell SQL NULL, returned as nullopt, from a
  // missing row, which fails the expectation. The handle from exec() is let go on return, before
  // the caller's next store call.
  std::optional<std::string> place_of(const std::string& id) {
    auto db = store->exec();
    auto q = db->prepare("SELECT place FROM messages WHERE id = ?1");
    EXPECT_TRUE(q && q->bind_text(1, id) && q->step().value_or(false));
    return q->column_text_opt(0);
  }
  // Shared ownership, because the port tests build a SqliteHubStorePort from the same pointer and
  // then compare its effects through st().
  std::shared_ptr<SqliteHubStore> store;
};

// Insert answers whether a row was written: a repeat is false, not an error. The route is set so
// that the comparison after reading back covers an optional part of the message too.
TEST_F(StoreMessages, InsertIgnoresRepeatsAndRoundTrips) {
  auto m = message("m1", "acct", "thr", 10);
  m.route = route_to(RouteDestination::needs_review);
  EXPECT_EQ(store_message_insert(st(), m), true);
  EXPECT_EQ(store_message_insert(st(), m), false);
  auto other = message("m2", "acct", "thr", 11);
  // A new id under a key already stored still counts as a repeat, so m2 isn't written and the key
  // goes on naming m1.
  other.idempotency_key = m.idempotency_key;
  EXPECT_EQ(store_message_insert(st(), other), false);

  auto got = store_message_get(st(), "m1");
  // Lookups return an optional inside an expected: the outer level is a failed call, the inner one
  // a row that isn't there. Both have to be tested before the double dereference.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, m);
  auto by_ext = store_message_by_external_id(st(), "acct", m.external_message_id);
  ASSERT_TRUE(by_ext && *by_ext);
  EXPECT_EQ((*by_ext)->id, "m1");
  // External ids are looked up within one account, so the same id asked for under another account
  // finds nothing.
  EXPECT_EQ(store_message_by_external_id(st(), "other-acct", m.external_message_id).value(),
            std::nullopt);
  auto by_key = store_message_by_idempotency(st(), m.idempotency_key);
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ((*by_key)->id, "m1");
  EXPECT_EQ(store_message_get(st(), "nope").value(), std::nullopt);
  // Lookups compare the value exactly as given.
  EXPECT_EQ(store_message_by_idempotency(st(), " " + m.idempotency_key).value(), std::nullopt);
}

// The sender outweighs the route: case a carries a spam route and still gets the place "sent". A
// received message takes the name of its route, as in c, and one without a route keeps a null
// place, as in d.
TEST_F(StoreMessages, PlaceFollowsSenderAndRoute) {
  struct Case {
    const char* id;
    bool sent_by_hub;
    std::optional<RouteDestination> route;
    std::optional<std::string> place;
    // What store_message_in_place should answer. It is true only for the place "sent": c has a
    // place, a folder, and still gives false.
    bool in_sent;
  };
  const Case cases[] = {
      {"a", true, RouteDestination::quarantine_spam, "sent", true},
      {"b", true, std::nullopt, "sent", true},
      {"c", false, RouteDestination::folder_transactional, "folder_transactional", false},
      {"d", false, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto m = message(c.id, "acct", std::string("t-") + c.id, 1);
    m.body.sent_by_hub = c.sent_by_hub;
    if (c.route) m.route = route_to(*c.route);
    // This checks that the call succeeded, not that it wrote a row; place_of below fails if the
    // row is missing.
    ASSERT_TRUE(store_message_insert(st(), m));
    EXPECT_EQ(place_of(c.id), c.place);
    EXPECT_EQ(store_message_in_place(st(), c.id).value(), c.in_sent);
  }
  // An unknown id is answered with false rather than an error.
  EXPECT_EQ(store_message_in_place(st(), "missing").value(), false);
  // Deletion needs the matching account as well as the id. The wrong account removes nothing,
  // which is why the next call can still delete the row and report true.
  EXPECT_EQ(store_message_delete(st(), "other", "a").value(), false);
  EXPECT_EQ(store_message_delete(st(), "acct", "a").value(), true);
  EXPECT_EQ(store_message_get(st(), "a").value(), std::nullopt);
}

// A thread has one place, worked out from all its messages: a hub-sent message or one with a send
// state puts it in the inbox; otherwise the newest message's place decides, and a null place means
// the inbox.
TEST_F(StoreMessages, ThreadPlacesAndFolderCounts) {
  // t1: newest is spam, but one message has a send state -> inbox.
  auto a1 = message("a1", "acct", "t1", 100);
  a1.route = route_to(RouteDestination::quarantine_spam);
  auto a2 = message("a2", "acct", "t1", 50);
  ASSERT_TRUE(store_message_insert(st(), a1));
  ASSERT_TRUE(store_message_insert(st(), a2));
  // This meta row on the older message a2 is what moves t1. Without it the newest message a1 would
  // put the thread in quarantine_spam.
  MessageMeta queued;
  queued.send_state = SendState::queued;
  ASSERT_TRUE(store_message_meta_put(st(), "a2", "acct", queued));
  // t2: newest has no place -> inbox, older one is a newsletter.
  auto b1 = message("b1", "acct", "t2", 90);
  auto b2 = message("b2", "acct", "t2", 10);
  b2.route = route_to(RouteDestination::folder_newsletter);
  ASSERT_TRUE(store_message_insert(st(), b1));
  ASSERT_TRUE(store_message_insert(st(), b2));
  // t3: newsletter, unread.
  auto c1 = message("c1", "acct", "t3", 80);
  c1.route = route_to(RouteDestination::folder_newsletter);
  ASSERT_TRUE(store_message_insert(st(), c1));
  // c1 has no meta row yet, so this call creates one. It is the only unread mark in the test and
  // accounts for the single unread in the folder counts below.
  ASSERT_EQ(store_message_set_unread(st(), "c1", "acct", true, 5).value(), true);
  // t4: hub-sent message -> inbox, never "sent".
  auto d1 = message("d1", "acct", "t4", 70);
  d1.body.sent_by_hub = true;
  ASSERT_TRUE(store_message_insert(st(), d1));
  // another account
  auto e1 = message("e1", "acct-2", "t5", 60);
  e1.route = route_to(RouteDestination::quarantine_spam);
  ASSERT_TRUE(store_message_insert(st(), e1));

  // The three empty arguments are account, place and cursor, so this asks for the first page of
  // all threads, ten at most.
  auto page = store_threads_page(st(), std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(page) << page.error();
  std::map<std::string, std::string> place;
  // The map would fold a thread listed twice into one entry, so the page size is asserted
  // separately below.
  for (const auto& t : *page) place[t.thread_id] = t.place;
  EXPECT_EQ(place, (std::map<std::string, std::string>{{"t1", "human_inbox"},
                                                       {"t2", "human_inbox"},
                                                       {"t3", "folder_newsletter"},
                                                       {"t4", "human_inbox"},
                                                       {"t5", "quarantine_spam"}}));
  ASSERT_EQ(page->size(), 5u);
  // Pages run newest first by the thread's latest time: 100, 90, 80, 70, 60 for t1 to t5.
  EXPECT_EQ((*page)[0].thread_id, "t1");
  EXPECT_EQ((*page)[0].latest.id, "a1");
  EXPECT_EQ((*page)[0].message_count, 2u);
  // The greatest time in the thread, not that of the last insert: a2 went in after a1 but has time
  // 50.
  EXPECT_EQ((*page)[0].last_at_ms, 100u);
  // The blind index of the thread id. Page cursors carry this value, not the id.
  EXPECT_EQ((*page)[0].thread_index, st().blind(blind_label::thread_id, "t1"));

  // Message d1 has the place "sent", but no thread ever takes it, so the filter finds nothing.
  EXPECT_TRUE(store_threads_page(st(), std::nullopt, std::string("sent"), std::nullopt, 10)->empty());
  // Account acct does hold a spam message, a1, but its thread counts as inbox; the only spam
  // thread belongs to acct-2. An empty page shows that the filter works on the thread's place and
  // together with the account.
  auto spam = store_threads_page(st(), std::string("acct"), std::string("quarantine_spam"),
                                 std::nullopt, 10);
  ASSERT_TRUE(spam);
  EXPECT_TRUE(spam->empty());

  auto counts = store_folder_counts(st(), std::nullopt);
  ASSERT_TRUE(counts);
  // The first number counts threads, not messages: human_inbox is 3 for t1, t2 and t4, which hold
  // five messages between them. The second number is the unread count. Folders come sorted by
  // name.
  EXPECT_EQ(*counts, (std::vector<FolderCount>{{"folder_newsletter", 1, 1},
                                               {"human_inbox", 3, 0},
                                               {"quarantine_spam", 1, 0}}));
  auto one = store_folder_counts(st(), std::string("acct-2"));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<FolderCount>{{"quarantine_spam", 1, 0}}));
}

// A folder without threads is left out of the counts rather than listed with zeros.
TEST_F(StoreMessages, EmptyStoreHasNoCountsAndNoThreads) {
  EXPECT_TRUE(store_folder_counts(st(), std::nullopt)->empty());
  EXPECT_TRUE(store_threads_page(st(), std::nullopt, std::nullopt, std::nullopt, 5)->empty());
}

TEST_F(StoreMessages, EqualTimesPageOneByOneInCursorOrder) {
  // Same last_at everywhere: order is account, then thread index.
  for (const char* acct : {"b", "a"})
    for (int t = 0; t < 4; ++t)
      ASSERT_TRUE(store_message_insert(
          st(), message(std::string(acct) + std::to_string(t), acct, "thr" + std::to_string(t), 7)));
  // An empty cursor asks for the first page; after that it is taken from the row just shown.
  std::optional<ThreadPageCursor> cursor;
  std::vector<std::pair<std::string, std::string>> seen;
  // Eight threads need eight pages of one and an empty ninth. The bound of 20 ends the loop if the
  // cursor ever stops moving.
  for (int guard = 0; guard < 20; ++guard) {
    auto page = store_threads_page(st(), std::nullopt, std::nullopt, cursor, 1);
    ASSERT_TRUE(page);
    if (page->empty()) break;
    const auto& t = page->front();
    seen.emplace_back(t.channel_account_id, t.thread_index);
    // All three parts are needed. With every time equal to 7, a cursor holding only the time could
    // not tell which of the eight threads was shown last.
    cursor = ThreadPageCursor{t.channel_account_id, t.thread_index, t.last_at_ms};
  }
  ASSERT_EQ(seen.size(), 8u);
  // The order of blind indexes can't be read off the thread ids, so the expected order is made by
  // sorting the pairs that were seen. Pairs compare account first and index second, which is the
  // cursor order under test.
  auto sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted);
}

TEST_F(StoreMessages, PagingWhileMessagesArriveListsEveryThreadOnce) {
  // 60 threads at distinct old times; new messages arrive between page calls.
  for (int t = 0; t < 60; ++t)
    ASSERT_TRUE(store_message_insert(
        st(), message("old" + std::to_string(t), "acct-" + std::to_string(t % 3),
                      "thread-" + std::to_string(t), 1000 + t)));
  // The 60 threads have times 1000 to 1059. The first page of seven shows 1059 down to 1053, so
  // the next one starts below 1053.
  std::optional<ThreadPageCursor> cursor;
  // A multiset keeps repeats, so the size check at the end can notice a thread listed twice.
  std::multiset<std::string> seen;
  int arrivals = 0;
  // Ends after nine pages, eight of seven threads and one of four, and an empty tenth. It can end
  // although mail keeps arriving, because the arrivals sort before the cursor.
  while (true) {
    auto page = store_threads_page(st(), std::nullopt, std::nullopt, cursor, 7);
    ASSERT_TRUE(page) << page.error();
    if (page->empty()) break;
    for (const auto& t : *page) seen.insert(t.thread_id);
    const auto& last = page->back();
    cursor = ThreadPageCursor{last.channel_account_id, last.thread_index, last.last_at_ms};
    // New mail: into brand-new threads and into threads already shown, all newer than the
    // cursor, so they belong before it and must not reappear or shift the rest.
    ++arrivals;
    ASSERT_TRUE(store_message_insert(
        st(), message("new" + std::to_string(arrivals), "acct-0", "fresh-" + std::to_string(arrivals),
                      5000 + arrivals)));
    ASSERT_TRUE(store_message_insert(
        st(), message("re" + std::to_string(arrivals), "acct-0", "thread-59", 6000 + arrivals)));
  }
  // The "fresh-" threads are left out on purpose: they didn't exist when the first page was read
  // and are newer than every later cursor.
  std::set<std::string> expected;
  for (int t = 0; t < 60; ++t) expected.insert("thread-" + std::to_string(t));
  // Equal sets show that no old thread was missed; the size of the multiset below shows that none
  // came twice.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
  EXPECT_EQ(seen.size(), 60u) << "a thread was listed twice";
}

TEST_F(StoreMessages, PageSurvivesConcurrentDeletesAndResets) {
  // Even numbers go to acct-0 and odd ones to acct-1, each message in a thread of its own, which
  // is what the writer below counts on.
  for (int t = 0; t < 40; ++t)
    ASSERT_TRUE(store_message_insert(
        st(), message("m" + std::to_string(t), "acct-" + std::to_string(t % 2),
                      "thread-" + std::to_string(t), 100 + t)));
  std::atomic<bool> stop{false};
  // Even steps delete one message of acct-0, step 21 resets the whole of acct-1, and the other odd
  // steps do nothing. The readers thus meet both small and large removals.
  std::thread writer([&] {
    for (int t = 0; t < 40 && !stop; ++t) {
      if (t % 2 == 0) {
        (void)store_message_delete(st(), "acct-0", "m" + std::to_string(t));
      } else if (t == 21) {
        (void)store_channel_data_reset(st(), "acct-1");
      }
    }
  });
  // The limit of 100 is above the 40 threads, so each read covers the whole list. Only success is
  // asserted, because the contents depend on how far the writer has got.
  for (int i = 0; i < 50; ++i) {
    auto page = store_threads_page(st(), std::nullopt, std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(page) << page.error();
  }
  // The writer uses the fixture's store and the local flag, so it has to be joined before either
  // goes away.
  stop = true;
  writer.join();
}

// Messages come newest first. b and c share time 20, and the expected order puts the greater id
// first.
TEST_F(StoreMessages, ThreadMessagesNewestFirstWithCursorAndBeforeTime) {
  for (auto [id, at] : std::vector<std::pair<std::string, int>>{
           {"a", 10}, {"c", 20}, {"b", 20}, {"d", 30}, {"z", 40}})
    ASSERT_TRUE(store_message_insert(st(), message(id, "acct", "t", at)));
  // Time 25 would fall between c and d, so a query that forgot the thread would show this message
  // in the middle of the list.
  ASSERT_TRUE(store_message_insert(st(), message("other", "acct", "t2", 25)));
  auto ids = [](const std::vector<CanonicalMessage>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.id);
    return out;
  };
  auto all = store_thread_messages(st(), "acct", "t", std::nullopt, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"z", "d", "c", "b", "a"}));
  // The cursor is exclusive and holds id and time: c isn't repeated, and b, which has the same
  // time, isn't skipped.
  auto after_c = store_thread_messages(st(), "acct", "t", MessagePageCursor{"c", 20}, 10);
  ASSERT_TRUE(after_c);
  EXPECT_EQ(ids(*after_c), (std::vector<std::string>{"b", "a"}));
  auto two = store_thread_messages(st(), "acct", "t", std::nullopt, 2);
  EXPECT_EQ(ids(*two), (std::vector<std::string>{"z", "d"}));
  // The time bound is strict. With 20 both b and c are left out, and only a at 10 remains.
  auto before = store_thread_messages_opt(st(), "acct", "t", 20, 10);
  ASSERT_TRUE(before);
  EXPECT_EQ(ids(*before), (std::vector<std::string>{"a"}));
  auto none = store_thread_messages_opt(st(), "acct", "t", std::nullopt, 10);
  EXPECT_EQ(none->size(), 5u);
}

// A message counts as unread only through a meta row with the flag set: a and c have one, b gets a
// meta row without the flag, so the counts are 2.
TEST_F(StoreMessages, UnreadCountsOnlyMetaRowsMarkedUnread) {
  for (auto [id, at] : std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 3}})
    ASSERT_TRUE(store_message_insert(st(), message(id, "acct", "t", at)));
  // Marking read without a meta row writes nothing.
  EXPECT_EQ(store_message_set_unread(st(), "a", "acct", false, 9).value(), false);
  EXPECT_EQ(store_message_meta_get(st(), "a").value(), std::nullopt);
  EXPECT_EQ(store_message_set_unread(st(), "a", "acct", true, 9).value(), true);
  // Setting the value already stored changes nothing, so the answer is false and the update time
  // stays 9, as checked below.
  EXPECT_EQ(store_message_set_unread(st(), "a", "acct", true, 10).value(), false);
  EXPECT_EQ(store_message_set_unread(st(), "c", "acct", true, 9).value(), true);
  MessageMeta read_meta;
  ASSERT_TRUE(store_message_meta_put(st(), "b", "acct", read_meta));

  auto meta = store_message_meta_get(st(), "a");
  ASSERT_TRUE(meta && *meta);
  EXPECT_TRUE((*meta)->unread);
  EXPECT_EQ((*meta)->updated_at_ms, 9u);
  EXPECT_EQ(store_thread_unread_count(st(), "acct", "t").value(), 2u);
  EXPECT_EQ(store_channel_unread_count(st(), "acct").value(), 2u);
  EXPECT_EQ(store_thread_unread_ids(st(), "acct", "t", std::nullopt).value(),
            (std::vector<std::string>{"a", "c"}));
  // The 2 bounds the time, it isn't a limit on rows: a has time 1 and c has time 3, while a limit
  // of two would have returned both.
  EXPECT_EQ(store_thread_unread_ids(st(), "acct", "t", 2).value(), (std::vector<std::string>{"a"}));
  // Marking as read keeps the meta row, which is why the first delete below still finds one and
  // the second doesn't.
  EXPECT_EQ(store_message_set_unread(st(), "a", "acct", false, 11).value(), true);
  EXPECT_EQ(store_channel_unread_count(st(), "acct").value(), 1u);
  EXPECT_EQ(store_message_meta_delete(st(), "a").value(), true);
  EXPECT_EQ(store_message_meta_delete(st(), "a").value(), false);
}

// Meta rows are written here without any message rows, and the store accepts them. The answer
// pairs message id with account, sorted by id although q2 was stored before q1.
TEST_F(StoreMessages, MetaIdsBySendState) {
  for (auto [id, state] : std::vector<std::pair<std::string, SendState>>{
           {"q2", SendState::queued}, {"s1", SendState::sent}, {"q1", SendState::queued}}) {
    MessageMeta meta;
    meta.send_state = state;
    ASSERT_TRUE(store_message_meta_put(st(), id, "acct-" + id, meta));
  }
  auto queued = store_message_meta_ids_by_state(st(), SendState::queued);
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, (std::vector<std::pair<std::string, std::string>>{{"q1", "acct-q1"},
                                                                       {"q2", "acct-q2"}}));
  EXPECT_TRUE(store_message_meta_ids_by_state(st(), SendState::bounced)->empty());
}

// An id counts as sent if a hub-sent message carries it or a dispatch lock is bound to it, in that
// account. The received message has an external id as well, but gives false.
TEST_F(StoreMessages, AlreadySentFindsBareAndBracketedForms) {
  auto sent = message("s", "acct", "t", 1);
  sent.external_message_id = "<abc@host>";
  sent.body.sent_by_hub = true;
  ASSERT_TRUE(store_message_insert(st(), sent));
  auto received = message("r", "acct", "t", 2);
  received.external_message_id = "<recv@host>";
  ASSERT_TRUE(store_message_insert(st(), received));
  // No message exists for this lock. Binding it to an external id is enough, and the id is then
  // found with and without brackets.
  ASSERT_TRUE(store_dispatch_lock_acquire(st(), "lock-1", "acct", 5));
  ASSERT_TRUE(store_dispatch_lock_bind(st(), "lock-1", "locked@host"));

  struct Case {
    const char* account;
    const char* asked;
    bool expected;
  };
  // Blanks, tabs and repeated brackets around the asked id don't matter. What is only brackets and
  // blanks names no message and gives false.
  const Case cases[] = {
      {"acct", "abc@host", true},        {"acct", "  <abc@host>\t", true},
      {"acct", "<<abc@host>>", true},    {"acct", "<locked@host>", true},
      {"acct", "locked@host", true},     {"acct", "recv@host", false},
      {"other", "abc@host", false},      {"acct", " <> ", false},
      {"acct", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store_message_already_sent(st(), c.account, c.asked).value(), c.expected)
        << c.account << " " << c.asked;
}

TEST_F(StoreMessages, PortUpsertKeepsTheRicherMessage) {
  SqliteHubStorePort port(store);
  auto plain = message("m", "acct", "t", 1);
  EXPECT_EQ(port.upsert_message(plain).value(), true);
  EXPECT_EQ(port.upsert_message(plain).value(), false);
  // message_exists answers more narrowly than a plain presence test: it is true here, but false
  // further down for the same stored message once it has triage and for one the hub sent.
  EXPECT_EQ(port.message_exists(plain.idempotency_key).value(), true);

  // The copy keeps id and key, so it meets the stored row. The upsert's answer tells whether a row
  // was new, so a replacement gives false too, and only the reads after it show that it was
  // written.
  auto richer = plain;
  richer.triage = ai::TriageRecord{};
  richer.route = route_to(RouteDestination::folder_newsletter);
  EXPECT_EQ(port.upsert_message(richer).value(), false);
  EXPECT_EQ(**store_message_get(st(), "m"), richer);
  EXPECT_EQ(place_of("m"), "folder_newsletter");
  EXPECT_EQ(port.message_exists(plain.idempotency_key).value(), false);

  // Poorer again: nothing changes.
  EXPECT_EQ(port.upsert_message(plain).value(), false);
  EXPECT_EQ(**store_message_get(st(), "m"), richer);

  // Same id under another key: ignored, nothing written.
  auto same_id = message("m", "acct", "t", 1);
  same_id.idempotency_key = "other-key";
  same_id.detected_lang = "de";
  EXPECT_EQ(port.upsert_message(same_id).value(), false);
  EXPECT_EQ(store_message_by_idempotency(st(), "other-key").value(), std::nullopt);

  // Sent by the hub, no triage: not awaiting triage.
  auto mine = message("mine", "acct", "t", 2);
  mine.body.sent_by_hub = true;
  ASSERT_TRUE(port.upsert_message(mine).value());
  EXPECT_EQ(port.message_exists(mine.idempotency_key).value(), false);
  EXPECT_EQ(port.message_exists("unknown").value(), false);

  // The comparison with the sender ignores case and surrounding blanks, but a different domain
  // ending doesn't match. An unknown key gives false, not an error.
  EXPECT_EQ(port.store_message_field_matches(plain.idempotency_key, "  sender@EXAMPLE.org ").value(), true);
  EXPECT_EQ(port.store_message_field_matches(plain.idempotency_key, "sender@example.com").value(), false);
  EXPECT_EQ(port.store_message_field_matches("unknown", "sender@example.org").value(), false);
}

// The long texts of a message are sealed once, in a row of their own; the triage a batch adds
// afterwards reseals only the head, while the row is still the one the batch wrote.
TEST_F(StoreMessages, TriageRewritesOnlyTheHeadOfTheRowItWrote) {
  // Reads the nonce of one sealed row as hex. Sealing again gives a new nonce, so an unchanged one
  // shows that the row was left alone; a missing row gives an empty string. The key column is a
  // parameter because the two tables name it differently.
  auto seals = [&](const char* table, const char* key) {
    auto db = store->exec();
    auto q = db->prepare(std::string("SELECT hex(payload_nonce) FROM ") + table + " WHERE " + key + " = 'm'");
    EXPECT_TRUE(q);
    return q->step().value_or(false) ? q->column_text(0) : std::string();
  };
  auto m = message("m", "acct", "t", 1);
  m.body.full_text = std::string(3000, 'x') + " \"quoted\"\n" + m.original_text;
  m.body.new_part_end = 10;
  // Filled by the upsert with the nonce of the head it wrote. The later head update compares by
  // this tag, so it has to outlive the first transaction.
  rows::HeadTag tag;
  ASSERT_TRUE(store_transaction(st(), [&](StoreTxn& txn) -> std::expected<void, HubError> {
    EXPECT_EQ(txn.message_upsert(m, &tag).value(), true);
    return {};
  }));
  ASSERT_FALSE(tag.nonce.empty());
  const std::string texts = seals("message_texts", "message_id");
  const std::string head = seals("messages", "id");
  ASSERT_FALSE(texts.empty());

  auto triaged = m;
  triaged.triage = ai::TriageRecord{};
  triaged.route = route_to(RouteDestination::folder_newsletter);
  // Triaged as well, but with a language added: neither poorer than the stored message nor equal
  // to it. It is used once the tag is out of date.
  auto later = triaged;
  later.detected_lang = "de";
  ASSERT_TRUE(store_transaction(st(), [&](StoreTxn& txn) -> std::expected<void, HubError> {
    EXPECT_EQ(txn.message_head_update(triaged, tag).value(), true);
    return {};
  }));
  // The texts keep their nonce and the head gets a new one, so the triage was added without
  // sealing the long texts again.
  EXPECT_EQ(seals("message_texts", "message_id"), texts);
  EXPECT_NE(seals("messages", "id"), head);
  EXPECT_EQ(**store_message_get(st(), "m"), triaged);
  EXPECT_EQ(place_of("m"), "folder_newsletter");

  // The tag no longer names the head: the ordinary rule decides, a poorer copy changes nothing.
  ASSERT_TRUE(store_transaction(st(), [&](StoreTxn& txn) -> std::expected<void, HubError> {
    EXPECT_EQ(txn.message_head_update(m, tag).value(), false);
    // False here doesn't mean that nothing was written, only that the tag didn't match. This copy
    // isn't poorer, so the ordinary rule stores it, and the read below returns it.
    EXPECT_EQ(txn.message_head_update(later, tag).value(), false);
    return {};
  }));
  EXPECT_EQ(**store_message_get(st(), "m"), later);

  // Deleting the message has to take its row in message_texts along, or sealed texts would stay
  // behind without an owner.
  ASSERT_EQ(store_message_delete(st(), "acct", "m").value(), true);
  EXPECT_EQ(seals("message_texts", "message_id"), "");
}

// A row of an older store keeps the whole record in its head, and reads as it did.
TEST_F(StoreMessages, WholeRecordInTheHeadStillReads) {
  auto m = message("m", "acct", "t", 1);
  // Goes to the row layer directly, because the store's own insert would divide the record between
  // head and texts. The last column is the place, null as for a message without a route.
  rows::MessageColumns columns{m.id, m.channel_account_id, m.external_message_id, m.idempotency_key,
                               m.thread_id, m.received_at_ms, std::nullopt};
  rows::MessagePayload whole{canonical_message_encode(m), ""};
  ASSERT_EQ(rows::message_insert(st(), columns, whole).value(), true);
  EXPECT_EQ(**store_message_get(st(), "m"), m);

  // Replacing such a row has to work as well as reading it: the richer copy goes through the
  // ordinary upsert and must come back complete.
  auto richer = m;
  richer.route = route_to(RouteDestination::needs_review);
  SqliteHubStorePort port(store);
  EXPECT_EQ(port.upsert_message(richer).value(), false);
  EXPECT_EQ(**store_message_get(st(), "m"), richer);
}

TEST_F(StoreMessages, PortLocksCursorsAndGrants) {
  SqliteHubStorePort port(store);
  EXPECT_EQ(port.get_sync_cursor("acct").value(), std::nullopt);
  ASSERT_TRUE(port.put_sync_cursor("acct", "uid:41", 1));
  // One cursor is kept per account, so the second put replaces the first.
  ASSERT_TRUE(port.put_sync_cursor("acct", "uid:42", 2));
  EXPECT_EQ(port.get_sync_cursor("acct").value(), "uid:42");

  EXPECT_EQ(port.acquire_dispatch_lock("L", "acct", 1).value(), true);
  EXPECT_EQ(port.acquire_dispatch_lock("L", "acct", 2).value(), false);
  EXPECT_EQ(port.release_dispatch_lock("L").value(), true);
  EXPECT_EQ(port.acquire_dispatch_lock("L", "acct", 3).value(), true);
  ASSERT_TRUE(port.bind_dispatch_lock("L", "<x@y>"));
  // A bound lock can't be released: it now records that the message stands as sent, which is what
  // already_sent finds next. Before binding, release frees the name and it can be taken again.
  EXPECT_EQ(port.release_dispatch_lock("L").value(), false);
  EXPECT_EQ(port.already_sent("acct", "x@y").value(), true);
  // Binding a lock that was never taken isn't an error.
  ASSERT_TRUE(port.bind_dispatch_lock("no-such-lock", "<z@y>"));

  EXPECT_EQ(port.get_peer_grant("dev").value(), std::nullopt);
  PeerGrant grant;
  grant.device_id = "dev";
  grant.can_send = true;
  grant.allowed_channel_account_ids = {"acct"};
  ASSERT_TRUE(port.put_peer_grant(grant, 5));
  // A second put for the same device replaces the grant. A revoked grant is still returned with
  // its flag, so a caller has to look at the flag.
  grant.revoked = true;
  ASSERT_TRUE(port.put_peer_grant(grant, 6));
  EXPECT_EQ(port.get_peer_grant("dev").value(), grant);
}

TEST_F(StoreMessages, ConcurrentAcquiresGiveExactlyOneOwner) {
  std::atomic<int> owners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // A failed call counts as not owning the lock, so the total is the number of threads that
      // were told they own it.
      if (store_dispatch_lock_acquire(st(), "same-lock", "acct", 1).value_or(false)) ++owners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(owners.load(), 1);
}

}  // namespace
}  // namespace pellacrest::hub
