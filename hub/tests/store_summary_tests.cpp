// The thread pages and folder counts read a summary table that triggers keep up to date. These
// tests drive writes of every kind and, after each one, compare pages and counts with what the
// grouping query over the messages themselves answers on the same database.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/store_txn.hpp"
#include "hub/store/thread_summary.hpp"
#include "hub/tests/store_test_support.hpp"

namespace pellacrest::hub {
namespace {

using ai::RouteDestination;
using store_test::message;
using store_test::route_to;
using store_test::TempDir;

// The summary as computed from the messages and meta rows on every call.
#define REFERENCE_SUMMARY_SQL                                                                    \
  "SELECT m.channel_account_id AS ch, m.thread_id AS th, MAX(m.received_at_ms) AS last_at, "    \
  "COUNT(*) AS cnt, COALESCE(SUM(mm.unread), 0) AS unread, "                                     \
  "CASE WHEN SUM(CASE WHEN m.place = 'sent' OR mm.send_state IS NOT NULL THEN 1 ELSE 0 END) > 0 " \
  "THEN 'human_inbox' ELSE COALESCE((SELECT m2.place FROM messages m2 "                          \
  "WHERE m2.channel_account_id = m.channel_account_id AND m2.thread_id = m.thread_id "           \
  "ORDER BY m2.received_at_ms DESC, m2.id DESC LIMIT 1), 'human_inbox') END AS place "           \
  "FROM messages m LEFT JOIN message_meta mm ON mm.message_id = m.id "                            \
  "WHERE (?1 IS NULL OR m.channel_account_id = ?1) "                                             \
  "GROUP BY m.channel_account_id, m.thread_id"

// ?1 and ?7 filter by account and place, with NULL meaning no filter. ?2 to ?4 are the cursor's
// time, account and thread, a nonzero ?5 ignores the cursor, and ?6 is the limit. The place filter
// sits outside the grouping because a thread's place is known only once its messages are grouped.
// Threads come newest first, ties by account and then thread: after (200, a, t1) comes (200, a,
// t2), then (200, b, t1).
constexpr const char* reference_page_sql =
    "SELECT ch, th, last_at, cnt, unread, place FROM (" REFERENCE_SUMMARY_SQL
    ") WHERE (?7 IS NULL OR place = ?7) AND (?5 OR last_at < ?2 OR (last_at = ?2 AND (ch > ?3 OR "
    "(ch = ?3 AND th > ?4)))) ORDER BY last_at DESC, ch ASC, th ASC LIMIT ?6";

// Counts threads, not messages, in each place and adds up their unread messages. A place with no
// thread gives no row. The fixed order by place matters because the results are compared as
// vectors.
constexpr const char* reference_counts_sql =
    "SELECT place, COUNT(*), COALESCE(SUM(unread), 0) FROM (" REFERENCE_SUMMARY_SQL
    ") GROUP BY place ORDER BY place";

// Uses the same tie rule as the place lookup in the summary: at equal times the greater id wins.
// The ids compare as text, so a3 beats a15.
constexpr const char* reference_newest_sql =
    "SELECT id FROM messages WHERE channel_account_id = ?1 AND thread_id = ?2 "
    "ORDER BY received_at_ms DESC, id DESC LIMIT 1";

// One listed thread as the comparison sees it (the newest message by id).
using Row = std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::int64_t,
                       std::string, std::string>;

// An empty optional is bound as NULL, which the queries read as no filter. The function is void
// because ASSERT_TRUE needs that, and a failure here returns to the caller, not out of the test.
void bind_opt(core::sqlite::Statement& st, int index, const std::optional<std::string>& v) {
  ASSERT_TRUE(v ? st.bind_text(index, *v) : st.bind_null(index));
}

// Fetches the whole listing in one go: ?5 is 1, so the cursor values bound to ?2 to ?4 have no
// effect, and the limit is far above the number of threads in these tests. A second query finds
// the newest message of each thread. The caller passes in a handle it already holds.
std::vector<Row> reference_page(core::sqlite::Database& db, const std::optional<std::string>& ch,
                                const std::optional<std::string>& place) {
  auto st = db.prepare(reference_page_sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return {};
  bind_opt(*st, 1, ch);
  EXPECT_TRUE(st->bind_int64(2, INT64_MAX) && st->bind_text(3, "") && st->bind_text(4, "") &&
              st->bind_int64(5, 1) && st->bind_int64(6, 1000000));
  bind_opt(*st, 7, place);
  std::vector<Row> rows;
  while (st->step().value_or(false)) {
    auto newest = db.prepare(reference_newest_sql);
    EXPECT_TRUE(newest && newest->bind_text(1, st->column_text(0)) &&
                newest->bind_text(2, st->column_text(1)) && newest->step().value_or(false));
    rows.emplace_back(st->column_text(0), st->column_text(1), st->column_int64(2),
                      st->column_int64(3), st->column_int64(4), st->column_text(5),
                      newest->column_text(0));
  }
  return rows;
}

std::vector<FolderCount> reference_counts(core::sqlite::Database& db,
                                          const std::optional<std::string>& ch) {
  auto st = db.prepare(reference_counts_sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return {};
  bind_opt(*st, 1, ch);
  std::vector<FolderCount> out;
  while (st->step().value_or(false))
    out.push_back(FolderCount{st->column_text(0), std::uint64_t(st->column_int64(1)),
                              std::uint64_t(st->column_int64(2))});
  return out;
}

// Every page of the store's listing, walked with the given page size through the cursors.
std::vector<Row> walked_pages(SqliteHubStore& store, const std::optional<std::string>& ch,
                              const std::optional<std::string>& place, std::uint64_t page) {
  std::vector<Row> rows;
  std::optional<ThreadPageCursor> cursor;
  // Bounds the walk, so a cursor that fails to move on ends in a failed comparison rather than an
  // endless loop.
  for (int guard = 0; guard < 1000; ++guard) {
    auto got = store_threads_page(store, ch, place, cursor, page);
    EXPECT_TRUE(got) << got.error();
    if (!got) break;
    for (const ThreadSummary& s : *got)
      rows.emplace_back(s.channel_account_id, s.thread_index, std::int64_t(s.last_at_ms),
                        std::int64_t(s.message_count), std::int64_t(s.unread_count), s.place,
                        s.latest.id);
    // A short page is the last one. When the total is a multiple of the page size it takes one
    // more, empty page: 4 threads by 2 give pages of 2, 2 and 0. The page size must be at least 1,
    // since a full page is taken to have a last element.
    if (got->size() < page) break;
    const ThreadSummary& last = got->back();
    // The cursor holds exactly the three values the listing sorts by, so threads with equal times
    // are neither repeated nor lost at a page border.
    cursor = ThreadPageCursor{last.channel_account_id, last.thread_index, last.last_at_ms};
  }
  return rows;
}

// The empty entry stands for all accounts and must stay first: the tests below pick a real account
// with an index of 1 or more and dereference it.
const std::vector<std::optional<std::string>> accounts = {std::nullopt, "acct-a", "acct-b",
                                                          "acct-c"};
// The sent filter is expected to find nothing, because the reference files a thread holding a sent
// message under human_inbox.
const std::vector<std::optional<std::string>> places = {
    std::nullopt, "human_inbox", "needs_review", "quarantine_spam", "folder_newsletter", "sent"};

// Pages (every account and place filter; walked two threads at a time too when thorough) and
// folder counts against the reference; `step` names the write before, for the failure message.
void expect_matches_reference(SqliteHubStore& store, const std::string& step,
                              bool thorough = true) {
  SCOPED_TRACE(step);
  for (const auto& ch : accounts) {
    std::vector<FolderCount> want_counts;
    std::vector<std::vector<Row>> want_pages;
    {
      // The reference is read in full first, and the handle is released at the end of this block,
      // before the store functions take the database themselves.
      auto db = store.exec();
      want_counts = reference_counts(*db, ch);
      for (const auto& place : places) want_pages.push_back(reference_page(*db, ch, place));
    }
    auto counts = store_folder_counts(store, ch);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(*counts, want_counts) << "counts for " << ch.value_or("all accounts");
    for (std::size_t p = 0; p < places.size(); ++p) {
      for (std::uint64_t size : {std::uint64_t{2}, std::uint64_t{1000}}) {
        // The short form walks pages of two only where neither filter is set, 1 of the 24
        // combinations of account and place. Pages of 1000 are still compared for all 24.
        if (size == 2 && !thorough && (ch || places[p])) continue;
        EXPECT_EQ(walked_pages(store, ch, places[p], size), want_pages[p])
            << "page of " << size << " for " << ch.value_or("all accounts") << " in "
            << places[p].value_or("every place");
      }
    }
  }
}

// Without a route the message keeps whatever route message() gave it.
CanonicalMessage msg(const std::string& id, const std::string& account, const std::string& thread,
                     std::uint64_t at, std::optional<RouteDestination> route = std::nullopt,
                     bool sent_by_hub = false) {
  CanonicalMessage m = message(id, account, thread, at);
  if (route) m.route = route_to(*route);
  m.body.sent_by_hub = sent_by_hub;
  return m;
}

// The reference asks only whether send_state is null, so any state, bounced as much as queued,
// marks the message as outgoing and puts its thread in human_inbox.
MessageMeta meta_of(bool unread, std::optional<SendState> state = std::nullopt) {
  MessageMeta meta;
  meta.unread = unread;
  meta.send_state = state;
  meta.updated_at_ms = 1;
  return meta;
}

class StoreSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = hub_store_open_in_memory();
    ASSERT_TRUE(s) << s.error();
    store = std::move(*s);
  }
  // Changes rows without going through the store functions, so nothing but the triggers can bring
  // the summary along. A failed assertion returns only from here; the caller has to check for it.
  void raw(const std::string& sql) {
    auto db = store->exec();
    ASSERT_TRUE(db->execute_batch(sql)) << sql;
  }
  std::shared_ptr<SqliteHubStore> store;
};

TEST_F(StoreSummary, EveryKindOfWriteKeepsPagesAndCountsEqualToTheGroupingQuery) {
  SqliteHubStore& s = *store;
  // Expects true, meaning a new row, so a step that reuses an id by mistake fails at once.
  auto insert = [&](CanonicalMessage m) { ASSERT_EQ(store_message_insert(s, m), true) << m.id; };
  auto put_meta = [&](const std::string& id, const std::string& account, MessageMeta meta) {
    ASSERT_TRUE(store_message_meta_put(s, id, account, meta));
  };
  struct Step {
    const char* name;
    std::function<void()> run;
  };
  // The order matters, because each step changes what the ones before it left. In thread t1, a2,
  // a3 and a15 all have time 200; as text a15 sorts before a2 and a2 before a3, so a3 becomes the
  // newest and a15 does not displace it. Removing a3 later makes a2 the newest again.
  const std::vector<Step> steps = {
      {"empty store", [] {}},
      {"first message, no route", [&] { insert(msg("a1", "acct-a", "t1", 100)); }},
      {"newer message with a route",
       [&] { insert(msg("a2", "acct-a", "t1", 200, RouteDestination::needs_review)); }},
      {"older message arriving late",
       [&] { insert(msg("a0", "acct-a", "t1", 50, RouteDestination::quarantine_spam)); }},
      {"same time, greater id wins the newest place",
       [&] { insert(msg("a3", "acct-a", "t1", 200, RouteDestination::quarantine_spam)); }},
      {"same time, smaller id leaves the newest alone",
       [&] { insert(msg("a15", "acct-a", "t1", 200, RouteDestination::folder_newsletter)); }},
      {"second thread in spam",
       [&] { insert(msg("b1", "acct-a", "t2", 300, RouteDestination::quarantine_spam)); }},
      {"same thread id in another account",
       [&] { insert(msg("c1", "acct-b", "t1", 300, RouteDestination::folder_newsletter)); }},
      {"unread meta row", [&] { put_meta("a1", "acct-a", meta_of(true)); }},
      {"second unread meta row", [&] { put_meta("a2", "acct-a", meta_of(true)); }},
      {"meta row flipped to read", [&] { ASSERT_TRUE(store_message_set_unread(s, "a1", "acct-a", false, 5)); }},
      {"send state moves the spam thread to the inbox",
       [&] { put_meta("b1", "acct-a", meta_of(false, SendState::queued)); }},
      {"send state cleared again", [&] { put_meta("b1", "acct-a", meta_of(true)); }},
      {"hub-sent message in a thread", [&] { insert(msg("c2", "acct-b", "t3", 250, std::nullopt, true)); }},
      {"meta row of an absent message", [&] { put_meta("later", "acct-c", meta_of(true, SendState::sent)); }},
      {"message arrives after its meta row",
       [&] { insert(msg("later", "acct-c", "t4", 400, RouteDestination::needs_review)); }},
      {"upsert with a richer record changes the place",
       [&] {
         auto m = msg("a3", "acct-a", "t1", 200, RouteDestination::human_inbox);
         m.detected_lang = "en";
         // False says that the id was known and no row was added.
         ASSERT_EQ(store_message_upsert(s, m), false);
       }},
      {"meta delete", [&] { ASSERT_EQ(store_message_meta_delete(s, "a2"), true); }},
      {"meta delete of the only outgoing mark", [&] { ASSERT_EQ(store_message_meta_delete(s, "later"), true); }},
      {"delete a message that is not the newest", [&] { ASSERT_EQ(store_message_delete(s, "acct-a", "a0"), true); }},
      {"delete the newest message", [&] { ASSERT_EQ(store_message_delete(s, "acct-a", "a3"), true); }},
      {"unread meta row on the thread's new newest", [&] { put_meta("a2", "acct-a", meta_of(true)); }},
      {"delete the last message of a thread", [&] { ASSERT_EQ(store_message_delete(s, "acct-a", "b1"), true); }},
      {"orphaned meta row deleted", [&] { ASSERT_EQ(store_message_meta_delete(s, "b1"), true); }},
      {"a message moves to another thread",
       [&] { raw("UPDATE messages SET thread_id = (SELECT thread_id FROM messages WHERE id = 'c2') WHERE id = 'a15'"); }},
      {"a message changes time", [&] { raw("UPDATE messages SET received_at_ms = 999 WHERE id = 'a1'"); }},
      // Its payload stays sealed to the old id, so it comes back before the pages are read.
      {"a message changes id and back", [&] {
         // While the message is called a9, the meta row of a1 joins no message. The second update
         // has to bring that link back.
         raw("UPDATE messages SET id = 'a9' WHERE id = 'a1'");
         raw("UPDATE messages SET id = 'a1' WHERE id = 'a9'");
       }},
      {"a message changes account", [&] { raw("UPDATE messages SET channel_account_id = 'acct-c' WHERE id = 'c1'"); }},
      {"meta row moved to another message", [&] { raw("UPDATE message_meta SET message_id = 'c2' WHERE message_id = 'a2'"); }},
      {"a replace of a message row", [&] {
         // SQLite runs delete triggers for a row removed by REPLACE only when recursive_triggers
         // is on. Here the old row at time 250 gives way to one at time 5 with the same id, and
         // the thread must still count it once.
         raw("INSERT OR REPLACE INTO messages (id, channel_account_id, external_message_id, idempotency_key, "
             "thread_id, received_at_ms, payload_nonce, payload_ct, place) SELECT id, channel_account_id, "
             "external_message_id, idempotency_key, thread_id, 5, payload_nonce, payload_ct, 'sent' "
             "FROM messages WHERE id = 'c2'");
       }},
      {"channel reset", [&] { ASSERT_TRUE(store_channel_data_reset(s, "acct-a")); }},
      {"writes after the reset", [&] {
         // Goes into the same account and thread that the reset just emptied, so its count has to
         // start again at 1.
         insert(msg("a20", "acct-a", "t1", 700, RouteDestination::folder_newsletter));
         put_meta("a20", "acct-a", meta_of(true));
       }},
  };
  for (const Step& step : steps) {
    step.run();
    // An assertion inside a step's lambda leaves only that lambda. Stopping here keeps later steps
    // from running on rows that were not written.
    if (HasFatalFailure()) return;
    expect_matches_reference(s, step.name);
  }
  // The sequence really produced listings worth comparing.
  auto counts = store_folder_counts(s, std::nullopt);
  ASSERT_TRUE(counts);
  EXPECT_GE(counts->size(), 2u);
}

TEST_F(StoreSummary, RandomWritesNeverLetTheSummaryDrift) {
  SqliteHubStore& s = *store;
  const std::vector<std::optional<RouteDestination>> routes = {
      std::nullopt, RouteDestination::human_inbox, RouteDestination::needs_review,
      RouteDestination::quarantine_spam, RouteDestination::folder_newsletter};
  // The empty state is listed twice, so half of the picks carry no send state and threads move
  // both into and out of the inbox.
  const std::vector<std::optional<SendState>> states = {std::nullopt, std::nullopt,
                                                        SendState::queued, SendState::bounced};
  // Fixed seeds let a failure be repeated. Both seeds run on the same store, so the second starts
  // from the rows of the first; the seed number in the ids keeps them from clashing.
  for (unsigned seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Holds every message inserted under this seed, even when it has been deleted since. Later
    // writes can therefore hit an absent message: an upsert may bring it back, and a meta row may
    // have no message to belong to.
    std::vector<CanonicalMessage> known;
    for (int op = 0; op < 120; ++op) {
      // The first write must be an insert, as there is nothing else to act on. After that 0 to 3
      // insert, 4 upserts, 5 and 6 put meta rows, 7 sets unread, 8 deletes a meta row or a
      // message, and 9 resets an account one time in six and otherwise changes a time.
      const std::size_t kind = pick(known.empty() ? 1 : 10);
      std::string what;
      if (kind <= 3) {
        // Few threads and times close together, so ties and late arrivals are common.
        auto m = msg("s" + std::to_string(seed) + "-" + std::to_string(op),
                     *accounts[1 + pick(3)], "t" + std::to_string(pick(5)), 10 * pick(8),
                     routes[pick(routes.size())], pick(8) == 0);
        ASSERT_TRUE(store_message_insert(s, m));
        known.push_back(m);
        what = "insert " + m.id;
      } else {
        CanonicalMessage& m = known[pick(known.size())];
        if (kind == 4) {
          // Index 0 holds no route and can't be dereferenced, so the pick starts at 1.
          m.route = route_to(*routes[1 + pick(routes.size() - 1)]);
          m.detected_lang = m.detected_lang ? std::optional<std::string>() : "en";
          m.triage.reset();
          // The operation number makes the text differ at each upsert, so the record is never the
          // same as the one put before.
          m.translated_text = "x" + std::to_string(op);
          ASSERT_TRUE(store_message_upsert(s, m));
          what = "upsert " + m.id;
        } else if (kind <= 6) {
          ASSERT_TRUE(store_message_meta_put(s, m.id, m.channel_account_id,
                                             meta_of(pick(2) == 0, states[pick(states.size())])));
          what = "meta put " + m.id;
        } else if (kind == 7) {
          ASSERT_TRUE(store_message_set_unread(s, m.id, m.channel_account_id, pick(2) == 0, 9));
          what = "set unread " + m.id;
        } else if (kind == 8) {
          if (pick(2) == 0) {
            // Checks only that the call succeeded, not that a row was there, since the message or
            // its meta row may be gone already.
            ASSERT_TRUE(store_message_meta_delete(s, m.id));
            what = "meta delete " + m.id;
          } else {
            ASSERT_TRUE(store_message_delete(s, m.channel_account_id, m.id));
            what = "delete " + m.id;
          }
        } else if (pick(6) == 0) {
          ASSERT_TRUE(store_channel_data_reset(s, m.channel_account_id));
          what = "reset " + m.channel_account_id;
        } else {
          // Changes the row alone; the copy in `known` keeps its old time.
          raw("UPDATE messages SET received_at_ms = " + std::to_string(10 * pick(8)) +
              " WHERE id = '" + m.id + "'");
          what = "retime " + m.id;
        }
      }
      expect_matches_reference(s, "seed " + std::to_string(seed) + ", op " + std::to_string(op) +
                                      ": " + what,
                               /*thorough=*/false);
      // Stops at the first difference, so the message names the write that caused it. Otherwise a
      // drift would be reported again after the writes that follow.
      if (HasFailure()) return;
    }
  }
}

TEST(StoreSummaryOpen, AStoreWithoutTheSummaryGetsItFilledOnOpen) {
  TempDir dir;
  const std::string path = dir.file("store.sqlite");
  auto key = store_test::key_of(4);
  {
    auto store = hub_store_open(path, KeyView(key.data(), 32));
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store_message_insert(**store, msg("m1", "acct-a", "t1", 10, RouteDestination::needs_review)));
    ASSERT_TRUE(store_message_insert(**store, msg("m2", "acct-a", "t1", 20, RouteDestination::quarantine_spam)));
    ASSERT_TRUE(store_message_insert(**store, msg("m3", "acct-b", "t2", 15)));
    ASSERT_TRUE(store_message_meta_put(**store, "m1", "acct-a", meta_of(true)));
    auto db = (*store)->exec();
    // The messages and meta rows stay, so the next open has what it needs to fill the summary. The
    // handle is declared after the store and is therefore released before it.
    store_test::drop_thread_summary(*db);
  }
  {
    // A summary that went stale while its triggers were missing is made again as well.
    auto store = hub_store_open(path, KeyView(key.data(), 32));
    ASSERT_TRUE(store) << store.error();
    expect_matches_reference(**store, "summary created on open");
    auto db = (*store)->exec();
    // The threads hold 2 messages and 1, so 77 is wrong for both. Putting the trigger back would
    // not be enough; the counts themselves have to be made again.
    ASSERT_TRUE(db->execute_batch("DROP TRIGGER thread_summary_meta_insert;"
                                  "UPDATE thread_summary SET cnt = 77;"));
  }
  auto store = hub_store_open(path, KeyView(key.data(), 32));
  ASSERT_TRUE(store) << store.error();
  expect_matches_reference(**store, "summary rebuilt on open");
  auto page = store_threads_page(**store, std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  // The thread takes its place from m2, the newest at 20, while its one unread mark comes from m1.
  // It is listed ahead of t2, whose message is at 15.
  EXPECT_EQ((*page)[0].place, "quarantine_spam");
  EXPECT_EQ((*page)[0].message_count, 2u);
  EXPECT_EQ((*page)[0].unread_count, 1u);
  EXPECT_EQ((*page)[0].latest.id, "m2");
}

// The unread badge of each account and thread against the meta rows themselves.
void expect_unread_counts_match(SqliteHubStore& store, const std::string& step) {
  SCOPED_TRACE(step);
  std::vector<std::tuple<std::string, std::string, std::int64_t>> threads;
  {
    // The rows are collected first so that the handle is released before the store functions are
    // called. The left join keeps threads without meta rows, which then count as 0 unread.
    auto db = store.exec();
    auto st = db->prepare(
        "SELECT m.channel_account_id, m.thread_id, COALESCE(SUM(mm.unread), 0) FROM messages m LEFT JOIN "
        "message_meta mm ON mm.message_id = m.id GROUP BY m.channel_account_id, m.thread_id");
    ASSERT_TRUE(st);
    while (st->step().value_or(false)) threads.emplace_back(st->column_text(0), st->column_text(1), st->column_int64(2));
  }
  std::map<std::string, std::int64_t> per_account;
  for (const auto& [ch, th, unread] : threads) per_account[ch] += unread;
  // The fallback 999999 is far above any count in these tests, so an error from the store shows up
  // as a mismatch.
  for (const auto& [ch, unread] : per_account)
    EXPECT_EQ(store_channel_unread_count(store, ch).value_or(999999), std::uint64_t(unread)) << ch;
  // The thread count is asked by thread id; the summary and the rows hold its blind index.
  auto page = store_threads_page(store, std::nullopt, std::nullopt, std::nullopt, 100000);
  ASSERT_TRUE(page) << page.error();
  for (const ThreadSummary& t : *page) {
    // Skipped before their thread_id is used, because the count below is asked for by that id.
    if (t.unreadable) continue;
    // The rows are matched by thread_index, the form they hold, while the store is then asked by
    // thread_id. Both ways have to lead to the same count.
    auto want = std::find_if(threads.begin(), threads.end(), [&](const auto& row) {
      return std::get<0>(row) == t.channel_account_id && std::get<1>(row) == t.thread_index;
    });
    // Must come before the iterator is dereferenced: a thread that is listed but has no rows ends
    // the check here.
    ASSERT_NE(want, threads.end());
    EXPECT_EQ(store_thread_unread_count(store, t.channel_account_id, t.thread_id).value_or(999999),
              std::uint64_t(std::get<2>(*want)))
        << t.thread_id;
  }
}

// A writer killed in the middle of its batches leaves counts that equal the rows, every time.
TEST(StoreSummaryKill, CountsEqualTheRowsAfterAKillDuringABatch) {
  TempDir dir;
  const std::string path = dir.file("kill.sqlite");
  auto key = store_test::key_of(9);
  { ASSERT_TRUE(hub_store_open(path, KeyView(key.data(), 32))); }
  // The rounds share one file, so each kill hits a store that has already been through the ones
  // before. The round number in the ids keeps the messages apart.
  for (int round = 0; round < 3; ++round) {
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    // The parent has no store open at this point, and that must stay so: an SQLite connection must
    // not be carried across a fork. The child opens its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fd[0]);
      auto store = hub_store_open(path, KeyView(key.data(), 32));
      // The child leaves with _exit so that it does not run the parent's test teardown or exit
      // handlers. The codes differ by cause: 2 for the open, 3 for a batch, 4 for the pipe.
      if (!store) _exit(2);
      std::mt19937 rng(static_cast<unsigned>(round));
      const std::vector<RouteDestination> routes = {RouteDestination::human_inbox, RouteDestination::needs_review,
                                                    RouteDestination::quarantine_spam,
                                                    RouteDestination::folder_newsletter};
      // Has no end of its own; the child runs until it is killed or one of its steps fails.
      for (std::int32_t batch = 0;; ++batch) {
        // A batch as the ingest writes it: new rows, unread marks, a read mark and a delete.
        auto ok = store_transaction(**store, [&](StoreTxn& txn) -> std::expected<void, HubError> {
          // The twenty messages and their unread marks share one transaction, so a kill must not
          // leave the counts ahead of the rows or behind them.
          for (int i = 0; i < 20; ++i) {
            const std::string id = "r" + std::to_string(round) + "-" + std::to_string(batch) + "-" + std::to_string(i);
            auto m = msg(id, *accounts[1 + rng() % 3], "t" + std::to_string(rng() % 30), 1000 + rng() % 5000,
                         routes[rng() % routes.size()]);
            auto put = txn.message_upsert(m);
            if (!put) return std::unexpected(std::move(put.error()));
            // Marks about two messages in three as unread.
            if (rng() % 3 != 0) {
              auto marked = txn.set_unread(id, m.channel_account_id, true, 5);
              if (!marked) return std::unexpected(std::move(marked.error()));
            }
          }
          return {};
        });
        if (!ok) _exit(3);
        // Batches 3, 7, 11 and so on go back to message 3 of the batch before: at batch 3 of round
        // 0 that is r0-2-3. It is marked read, and at batches 7, 15 and so on also deleted. These
        // writes are outside the batch transaction, so a kill can fall between them too.
        if (batch % 4 == 3) {
          const std::string id = "r" + std::to_string(round) + "-" + std::to_string(batch - 1) + "-3";
          auto m = store_message_get(**store, id);
          if (m && *m) {
            (void)store_message_set_unread(**store, id, (*m)->channel_account_id, false, 6);
            if (batch % 8 == 7) (void)store_message_delete(**store, (*m)->channel_account_id, id);
          }
        }
        // Sent once the batch's writes are done, so a number the parent reads stands for finished
        // work. If the pipe fills up, the child just waits here.
        if (write(pipe_fd[1], &batch, sizeof batch) != sizeof batch) _exit(4);
      }
    }
    // With its own copy of the write end closed, the parent sees end of file if the child dies
    // early. Left open, the read below would wait forever.
    close(pipe_fd[1]);
    // The parent waits for batch 15, 25 or 35, depending on the round, and then kills the child,
    // which by that time is writing later batches. It stays at -1 if no batch is ever reported.
    std::int32_t last = -1;
    std::int32_t value = 0;
    while (last < 15 + 10 * round && read(pipe_fd[0], &value, sizeof value) == sizeof value) last = value;
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that exited by itself was not interrupted, and the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
    // The read end stays open until the child is gone. Without a reader, its next write would
    // raise SIGPIPE and could end it before the kill.
    close(pipe_fd[0]);

    auto store = hub_store_open(path, KeyView(key.data(), 32));
    ASSERT_TRUE(store) << store.error();
    {
      auto db = (*store)->exec();
      // An error counts as disagreement. The block then releases the handle before the comparisons
      // take the database.
      EXPECT_EQ(store_counts_agree(*db).value_or(false), true);
    }
    expect_matches_reference(**store, "after kill " + std::to_string(round), /*thorough=*/false);
    expect_unread_counts_match(**store, "after kill " + std::to_string(round));
    if (HasFailure()) return;
  }
}

// A first start killed while it brings an earlier build's store up to date loses nothing: the next
// open finds every message, finishes the upgrade and counts right.
TEST(StoreSummaryKill, AnUpgradeKilledMidwayIsDoneAgainAtTheNextOpen) {
  TempDir dir;
  const std::string path = dir.file("upgrade.sqlite");
  auto key = store_test::key_of(11);
  constexpr int kMessages = 1500;
  // Opens the file directly with SQLite, because opening it as a store would put back what is
  // being dropped. The messages stay untouched, and IF EXISTS lets it run on a file that lacks
  // some of these parts. The connection closes on return, before the fork.
  auto make_earlier = [&] {
    auto db = core::sqlite::Database::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch("DROP TABLE IF EXISTS folder_tally; DROP INDEX IF EXISTS idx_messages_external;"
                                  "DROP INDEX IF EXISTS idx_thread_summary_recent;"));
  };
  {
    auto store = hub_store_open(path, KeyView(key.data(), 32));
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store_transaction(**store, [&](StoreTxn& txn) -> std::expected<void, HubError> {
      for (int i = 0; i < kMessages; ++i) {
        const std::string id = "u" + std::to_string(i);
        // The remainders by 3 and by 200 combine into 600 threads over three accounts, so the 1500
        // messages leave two or three in each.
        auto m = msg(id, *accounts[1 + i % 3], "t" + std::to_string(i % 200), 10 * i,
                     i % 4 ? RouteDestination::human_inbox : RouteDestination::needs_review);
        if (auto put = txn.message_upsert(m); !put) return std::unexpected(std::move(put.error()));
        // The same remainder chooses the account, so the unread marks all fall in acct-a and the
        // other accounts must count 0.
        if (auto marked = txn.set_unread(id, m.channel_account_id, i % 3 == 0, 1); !marked)
          return std::unexpected(std::move(marked.error()));
      }
      return {};
    }));
  }
  // The delays spread the kill over the opening. It may land before the upgrade, in the middle or
  // after its end, so the child's status is collected but not checked.
  for (int delay_ms : {1, 5, 15, 40}) {
    make_earlier();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = hub_store_open(path, KeyView(key.data(), 32), StoreOpenOptions{StoreCheck::beside_first_reads, {}});
      _exit(store ? 0 : 2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    auto store = hub_store_open(path, KeyView(key.data(), 32), StoreOpenOptions{StoreCheck::beside_first_reads, {}});
    ASSERT_TRUE(store) << store.error();
    (*store)->check_join();
    auto db = (*store)->exec();
    // The fallbacks here and below are each the wrong answer for their check, so an error fails
    // the test instead of passing as a good result.
    EXPECT_EQ(store_upgrade_needed(*db).value_or(true), false) << delay_ms;
    EXPECT_EQ(store_counts_agree(*db).value_or(false), true) << delay_ms;
    auto count = db->prepare("SELECT COUNT(*) FROM messages");
    ASSERT_TRUE(count && count->step().value_or(false));
    // The upgrade may rebuild counts and indexes, but it must not lose a message.
    EXPECT_EQ(count->column_int64(0), kMessages) << delay_ms;
  }
}

// Counts that no longer match their rows (edited, or left by a fault) are counted again from the
// rows by the check beside the first pages, and the pages are right before and after.
TEST(StoreSummaryOpen, CountsThatDisagreeWithTheRowsAreCountedAgain) {
  TempDir dir;
  const std::string path = dir.file("store.sqlite");
  auto key = store_test::key_of(5);
  {
    auto store = hub_store_open(path, KeyView(key.data(), 32));
    ASSERT_TRUE(store) << store.error();
    // Three accounts and seven thread names give 21 threads, so the 40 messages leave one or two
    // in each. Places alternate, and the unread marks all fall in acct-a, because the same
    // remainder picks the account.
    for (int i = 0; i < 40; ++i) {
      const std::string id = "m" + std::to_string(i);
      ASSERT_TRUE(store_message_insert(**store, msg(id, *accounts[1 + i % 3], "t" + std::to_string(i % 7), 10 * i,
                                                    i % 2 ? RouteDestination::needs_review : RouteDestination::human_inbox)));
      ASSERT_TRUE(store_message_set_unread(**store, id, *accounts[1 + i % 3], i % 3 == 0, 1));
    }
  }
  // Neither edit leaves a trigger or index missing, so only the comparison can find them.
  const std::vector<std::string> faults = {
      "UPDATE folder_tally SET unread = unread + 5 WHERE place = 'needs_review'",
      "DELETE FROM folder_tally WHERE channel_account_id = 'acct-b'",
      "UPDATE thread_summary SET unread = unread + 1, cnt = cnt + 2",
  };
  // The faults are applied to the same file one after the other. Each relies on the open before it
  // having put the counts right, or the disagreement found below would not belong to this fault
  // alone.
  for (const std::string& fault : faults) {
    {
      // Edits the file without opening it as a store, so nothing corrects the counts before they
      // are checked. The connection is closed again before the store opens.
      auto db = core::sqlite::Database::open(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->execute_batch(fault + ";"));
      // Makes sure the edit really caused a disagreement; one that matched no row would leave
      // nothing to correct. An error becomes true and fails as well.
      EXPECT_EQ(store_counts_agree(*db).value_or(true), false) << fault;
    }
    auto store = hub_store_open(path, KeyView(key.data(), 32), StoreOpenOptions{StoreCheck::beside_first_reads, {}});
    ASSERT_TRUE(store) << store.error();
    (*store)->check_join();
    // Wrong counts can be worked out again from the rows, so they are put right without the store
    // being reported as damaged.
    EXPECT_FALSE((*store)->damage());
    expect_matches_reference(**store, fault, /*thorough=*/false);
    expect_unread_counts_match(**store, fault);
  }
}

}  // namespace
}  // namespace pellacrest::hub
