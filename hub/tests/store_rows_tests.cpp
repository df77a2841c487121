/*
 * Runs the store's row functions against real SQLite and checks both what they return and what
 * lands in the tables. The fixture gives each test a fresh in-memory store; a test calls the store
 * functions on it, then uses plain SQL on the same database to look at a column or to alter a
 * sealed row. Handles from exec() that a test takes for itself sit in small blocks, so they are
 * released before the next store call. The log test opens its own store in a temporary file,
 * because it measures a file on disk.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/settings_store.hpp"
#include "hub/tests/store_test_support.hpp"

namespace pellacrest::hub {
namespace {

using store_test::message;

class StoreRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = hub_store_open_in_memory();
    ASSERT_TRUE(s) << s.error();
    store = std::move(*s);
  }
  SqliteHubStore& st() { return *store; }
  // Returns the first column of the first row. The query must prepare and yield a row, as a
  // count(*) does even over an empty table. The database handle is released on return, so calls
  // can be mixed freely with store functions.
  std::int64_t count(const std::string& sql) {
    auto db = store->exec();
    auto q = db->prepare(sql);
    EXPECT_TRUE(q && q->step().value_or(false));
    return q->column_int64(0);
  }
  std::shared_ptr<SqliteHubStore> store;
};

// Uses one time for the part, the creation and the update, so drafts built with different times
// differ as whole values and EXPECT_EQ can tell an old payload from a new one.
StoredDraft draft(std::string id, std::string account, std::uint64_t at) {
  StoredDraft d;
  d.draft_id = std::move(id);
  d.channel_account_id = std::move(account);
  d.to = "friend@example.org";
  d.parts.push_back(DraftPart{"p1", "hello", at});
  d.created_at_ms = at;
  d.updated_at_ms = at;
  return d;
}

TEST_F(StoreRows, DraftsByIdAndLookup) {
  EXPECT_TRUE(store_drafts_list_all(st())->empty());
  // Finding nothing is a success that holds an empty optional, not an error.
  EXPECT_EQ(store_draft_get_by_thread(st(), "thread-x").value(), std::nullopt);
  auto d1 = draft("d1", "acct", 1);
  ASSERT_TRUE(store_draft_put(st(), d1, "thread-x"));
  auto d2 = draft("d2", "acct", 2);
  ASSERT_TRUE(store_draft_put(st(), d2, "thread-y"));
  EXPECT_EQ(store_draft_get(st(), "d1").value(), d1);
  EXPECT_EQ(store_draft_get_by_thread(st(), "thread-y").value(), d2);

  // A later put replaces payload and lookup but keeps the first account id in its column.
  auto moved = draft("d1", "acct-other", 3);
  ASSERT_TRUE(store_draft_put(st(), moved, "thread-z"));
  EXPECT_EQ(store_draft_get_by_thread(st(), "thread-x").value(), std::nullopt);
  EXPECT_EQ(store_draft_get_by_thread(st(), "thread-z").value(), moved);
  // Still 2: d2, and d1 whose payload now names acct-other while its column says acct.
  EXPECT_EQ(count("SELECT count(*) FROM drafts WHERE channel_account_id = 'acct'"), 2);

  // A lookup already used by another draft fails and writes nothing.
  auto clash = draft("d3", "acct", 4);
  auto failed = store_draft_put(st(), clash, "thread-y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "storage_error");
  EXPECT_EQ(store_draft_get(st(), "d3").value(), std::nullopt);

  EXPECT_EQ(store_drafts_list_all(st())->size(), 2u);
  // The result tells whether a row was removed, so repeating the delete gives false and is not an
  // error.
  EXPECT_EQ(store_draft_delete(st(), "d1").value(), true);
  EXPECT_EQ(store_draft_delete(st(), "d1").value(), false);
}

TEST_F(StoreRows, SkippedRecordsCountAttemptsAndFinality) {
  struct Step {
    bool retryable;
    std::uint32_t max;
    std::uint64_t now;
    std::uint32_t attempts;
    bool final;
  };
  // The steps record the same message in turn, so attempts run from 1 to 5. A retryable skip is
  // final once attempts reach the maximum: 2 of 3 is not, 3 of 3 is, 4 of 10 is not again. The
  // last step is final at 5 of 10 because it is not retryable.
  const Step steps[] = {
      {true, 3, 100, 1, false}, {true, 3, 200, 2, false}, {true, 3, 300, 3, true},
      {true, 10, 400, 4, false},  // a higher maximum clears finality again
      {false, 10, 500, 5, true},
  };
  for (const Step& s : steps) {
    auto row = store_skipped_record(st(), "acct", "uid-7", "too_large", s.retryable, s.max, s.now);
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(row->attempts, s.attempts);
    EXPECT_EQ(row->final, s.final);
    // The first time stays at 100 from the first step, while the last time follows each call.
    EXPECT_EQ(row->first_at_ms, 100u);
    EXPECT_EQ(row->last_at_ms, s.now);
  }
  auto first = store_skipped_record(st(), "acct", "uid-8", "parse", false, 5, 50);
  ASSERT_TRUE(first);
  // Final after one attempt out of five, since a skip that can't be retried doesn't wait for the
  // maximum.
  EXPECT_TRUE(first->final);
  EXPECT_EQ(first->attempts, 1u);
  // With a maximum of 0 the first attempt already reaches the limit, so the row is final although
  // it is retryable.
  auto zero = store_skipped_record(st(), "acct", "uid-9", "parse", true, 0, 60);
  EXPECT_TRUE(zero->final);

  {
    auto db = st().exec();
    ASSERT_TRUE(db->execute_batch("UPDATE skipped_messages SET attempts = -5 WHERE provider_id = 'uid-9'"));
  }
  // A negative stored count is not carried on: the next record gives 1, not -4.
  EXPECT_EQ(store_skipped_record(st(), "acct", "uid-9", "parse", true, 9, 61)->attempts, 1u);
}

TEST_F(StoreRows, SkippedEnvelopesAreSealedAndListed) {
  // Recorded in the reverse of the expected listing, so a list in insertion order would fail the
  // checks below.
  ASSERT_TRUE(store_skipped_record(st(), "acct", "p2", "r", true, 3, 20));
  ASSERT_TRUE(store_skipped_record(st(), "acct", "p1", "r", true, 3, 10));
  // An envelope with no field set is not stored; the call gives false and p1 is listed without
  // one.
  EXPECT_EQ(store_skipped_envelope_put(st(), "acct", "p1", SkipEnvelope{}).value(), false);
  SkipEnvelope env;
  env.from = "boss@corp.example";
  env.subject = "Budget";
  env.date_ms = 99;
  EXPECT_EQ(store_skipped_envelope_put(st(), "acct", "p2", env).value(), true);
  // An envelope needs an existing skip row. The list of two below shows that this call did not
  // create one.
  EXPECT_EQ(store_skipped_envelope_put(st(), "acct", "never", env).value(), false);

  auto list = store_skipped_list(st(), "acct");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].provider_id, "p1");
  EXPECT_EQ((*list)[0].envelope, std::nullopt);
  EXPECT_EQ((*list)[1].provider_id, "p2");
  EXPECT_EQ((*list)[1].envelope, env);
  // A repeat record carries the stored envelope back.
  EXPECT_EQ(store_skipped_record(st(), "acct", "p2", "r", true, 3, 30)->envelope, env);

  // An envelope copied onto another row no longer opens.
  {
    // Nonce and ciphertext are copied together and unchanged, so the row they sit on is the one
    // thing that differs when opening fails.
    auto db = st().exec();
    ASSERT_TRUE(db->execute_batch(
        "UPDATE skipped_messages SET env_nonce = (SELECT env_nonce FROM skipped_messages WHERE "
        "provider_id = 'p2'), env_ct = (SELECT env_ct FROM skipped_messages WHERE provider_id = "
        "'p2') WHERE provider_id = 'p1'"));
  }
  auto broken = store_skipped_list(st(), "acct");
  // One envelope that does not open fails the whole list, including the good row p2.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), "store_tampered");
  // Deleting goes by id and works on the broken row; after that the list can be read again.
  EXPECT_EQ(store_skipped_delete(st(), "acct", "p1").value(), true);
  EXPECT_EQ(store_skipped_list(st(), "acct")->size(), 1u);
}

TEST_F(StoreRows, ChannelResetRemovesOnlyThatAccount) {
  // Both accounts get the same kinds of rows. The kept ones show that the reset is not too wide,
  // and the account prefix keeps ids and lookups apart.
  for (const char* acct : {"gone", "kept"}) {
    std::string a = acct;
    ASSERT_TRUE(store_message_insert(st(), message(a + "-1", a, "t", 1)));
    ASSERT_TRUE(store_message_insert(st(), message(a + "-2", a, "t", 2)));
    MessageMeta meta;
    meta.unread = true;
    ASSERT_TRUE(store_message_meta_put(st(), a + "-1", a, meta));
    ASSERT_TRUE(store_sync_cursor_put(st(), a, "c", 1));
    ASSERT_TRUE(store_draft_put(st(), draft(a + "-d", a, 1), a + "-lookup"));
    ASSERT_TRUE(store_skipped_record(st(), a, "p", "r", true, 3, 1));
    ASSERT_TRUE(store_dispatch_lock_acquire(st(), a + "-lock", a, 1));
  }
  StoredProposal proposal;
  proposal.proposal_id = "prop";
  proposal.state = "pending";
  proposal.channel_account_id = "gone";
  ASSERT_TRUE(store_setup_proposal_put(st(), proposal));

  // The result counts the two messages, not the rows removed from the other tables.
  EXPECT_EQ(store_channel_data_reset(st(), "gone").value(), 2u);
  // SQLite can't bind a table name as a parameter, so the names are joined into the SQL text.
  for (const char* table :
       {"messages", "message_meta", "sync_cursors", "drafts", "skipped_messages", "dispatch_locks"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE channel_account_id = 'gone'"), 0);
    EXPECT_GT(count(std::string("SELECT count(*) FROM ") + table + " WHERE channel_account_id = 'kept'"), 0);
  }
  // The reset leaves the proposal of the same account alone; removing it takes the separate call
  // below.
  EXPECT_EQ(count("SELECT count(*) FROM setup_proposals"), 1);
  EXPECT_EQ(store_setup_proposals_delete_by_channel(st(), "gone").value(), 1u);
}

TEST_F(StoreRows, ChannelResetOnFileSqueezesTheLog) {
  store_test::TempDir dir;
  const std::string path = dir.file("reset.sqlite");
  auto k = store_test::key_of(7);
  auto s = hub_store_open(path, KeyView(k.data(), 32));
  ASSERT_TRUE(s);
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(store_message_insert(**s, message("m" + std::to_string(i), "acct", "t", i)));
  EXPECT_EQ(store_channel_data_reset(**s, "acct").value(), 50u);
  // The store is still open here, which matters: SQLite normally removes the -wal file when the
  // last connection closes, and file_size throws for a missing file. Zero bytes means the log was
  // truncated, not just copied back.
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
}

TEST_F(StoreRows, SetupChatKeepsTheNewestRows) {
  auto chat = [](int i) {
    StoredChatMessage m;
    m.role = "user";
    m.text = "message " + std::to_string(i);
    m.at_ms = static_cast<std::uint64_t>(i);
    return m;
  };
  // Append returns the row's number. With a limit of 50, the 51st append pushes out number 1, so
  // the list runs from 2 to 51.
  for (int i = 1; i <= 51; ++i) ASSERT_EQ(store_setup_chat_append(st(), chat(i), 50).value(), std::uint64_t(i));
  auto list = store_setup_chat_list(st());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ(list->front().first, 2u);
  EXPECT_EQ(list->back().first, 51u);
  EXPECT_EQ(list->back().second, chat(51));

  // A limit of 0 still keeps the row just added, and drops all the others.
  EXPECT_EQ(store_setup_chat_append(st(), chat(52), 0).value(), 52u);
  list = store_setup_chat_list(st());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().first, 52u);

  EXPECT_EQ(store_setup_chat_clear(st()).value(), 1u);
  // Numbering starts again at 1 once the chat is cleared.
  EXPECT_EQ(store_setup_chat_append(st(), chat(1), 50).value(), 1u);
}

TEST_F(StoreRows, AssistantClientsByTokenOnly) {
  // The first two share the value 100 and were given ids in the reverse of their names here, so
  // the list order c, b, a shows 50 first and then the tie settled by id.
  StoredAssistantClient a{"client-b", "Editor", 100, std::nullopt};
  StoredAssistantClient b{"client-a", "Shell", 100, 5};
  StoredAssistantClient c{"client-c", "Old", 50, std::nullopt};

  auto no_token = store_assistant_client_insert(st(), a, std::nullopt, 1);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().code(), "invalid_config");
  EXPECT_EQ(no_token.error().text(), "a paired client needs a token");
  EXPECT_EQ(count("SELECT count(*) FROM assistant_clients"), 0);

  ASSERT_TRUE(store_assistant_client_insert(st(), a, std::string("tok-a"), 1));
  ASSERT_TRUE(store_assistant_client_insert(st(), b, std::string("tok-b"), 1));
  ASSERT_TRUE(store_assistant_client_insert(st(), c, std::string("tok-c"), 1));
  // A new client id with a token already in use is refused, so a token leads to one client at
  // most.
  auto dup = store_assistant_client_insert(st(), StoredAssistantClient{"client-d", "x", 1, {}},
                                           std::string("tok-a"), 1);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), "storage_error");

  auto list = store_assistant_clients_list(st());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<StoredAssistantClient>{c, b, a}));

  EXPECT_EQ(store_assistant_client_by_token(st(), std::string("tok-b")).value(), b);
  EXPECT_EQ(store_assistant_client_by_token(st(), std::string("tok-x")).value(), std::nullopt);
  EXPECT_EQ(store_assistant_client_by_token(st(), std::nullopt).value(), std::nullopt);
  // The index column must not contain the token text; a plain copy such as tok-a would match this
  // pattern.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_clients WHERE token_index LIKE '%tok%'"), 0);

  b.last_used_at_ms = 9;
  // The update is given no token, yet the lookup by tok-b still works afterwards, so the stored
  // index has to survive it.
  EXPECT_EQ(store_assistant_client_update(st(), b, 2).value(), true);
  EXPECT_EQ(store_assistant_client_by_token(st(), std::string("tok-b")).value(), b);
  EXPECT_EQ(store_assistant_client_update(st(), StoredAssistantClient{"nobody", "", 0, {}}, 2).value(),
            false);
  EXPECT_EQ(store_assistant_client_delete(st(), "client-b").value(), true);
  EXPECT_EQ(store_assistant_client_by_token(st(), std::string("tok-a")).value(), std::nullopt);
}

TEST_F(StoreRows, ProposalsKeepFirstCreationTime) {
  StoredProposal p;
  p.proposal_id = "p1";
  p.kind = "connect";
  p.state = "pending";
  p.created_at_ms = 10;
  p.expires_at_ms = 100;
  ASSERT_TRUE(store_setup_proposal_put(st(), p));
  StoredProposal q = p;
  q.proposal_id = "p2";
  q.created_at_ms = 20;
  ASSERT_TRUE(store_setup_proposal_put(st(), q));
  // The second put changes the payload to 30 but the column stays at 10. Reading p1 back gives 30,
  // while the listing sorts on 10 and so puts p2, at 20, ahead of it.
  p.created_at_ms = 30;
  p.state = "confirmed";
  ASSERT_TRUE(store_setup_proposal_put(st(), p));
  EXPECT_EQ(count("SELECT created_at_ms FROM setup_proposals WHERE proposal_id = 'p1'"), 10);
  EXPECT_EQ(store_setup_proposal_get(st(), "p1").value(), p);
  auto list = store_setup_proposals_list(st());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].proposal_id, "p2");  // by the column's creation time, newest first
  EXPECT_EQ(store_setup_proposal_delete(st(), "p1").value(), true);
  EXPECT_EQ(store_setup_proposal_get(st(), "p1").value(), std::nullopt);
}

TEST_F(StoreRows, SettingsRowsRoundTrip) {
  EXPECT_EQ(hub_setting_get<StoredLinkSetting>(st(), setting_key_assistant_link).value(), std::nullopt);
  ASSERT_TRUE(hub_setting_put(st(), setting_key_assistant_link, StoredLinkSetting{true}, 5));
  EXPECT_EQ(hub_setting_get<StoredLinkSetting>(st(), setting_key_assistant_link).value(),
            StoredLinkSetting{true});

  ai::StoredAi stored{ai::ai_settings_default(), true};
  ASSERT_TRUE(hub_setting_put(st(), setting_key_ai, stored, 6));
  EXPECT_EQ(hub_setting_get<ai::StoredAi>(st(), setting_key_ai).value(), stored);
  // A row sealed for one key does not open under another.
  {
    auto db = st().exec();
    ASSERT_TRUE(db->execute_batch(
        "UPDATE hub_settings SET setting_key = 'moved' WHERE setting_key = 'ai.settings'"));
  }
  // The row has to be found under its new key for this to fail; an absent key would give an empty
  // optional instead.
  auto moved = hub_setting_get<ai::StoredAi>(st(), "moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), "store_tampered");
}

}  // namespace
}  // namespace pellacrest::hub
