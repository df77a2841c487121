/*
 * Checks what opening a hub store file has to guarantee: the schema, sealed contents, refusal of a
 * wrong key, upgrades from earlier forms, detection of damage, file modes, survival of a killed
 * writer and a log that stays small. Most tests prepare a file in an inner scope, so that the
 * store is closed before raw SQLite, a byte comparison or a second open looks at it. Earlier forms
 * and damage are made with SQL or by writing into the file, and the next hub_store_open has to
 * accept, upgrade or refuse the result. Two tests fork a child that ends without closing its
 * store.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "hub/store/log_checkpointer.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/store_txn.hpp"
#include "hub/store/thread_summary.hpp"
#include "hub/tests/store_test_support.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/small_fs.hpp"

namespace pellacrest::hub {
namespace {

using store_test::key_of;
using store_test::message;
using store_test::read_bytes;
using store_test::TempDir;

// Hands over the 32 key bytes by pointer, so callers keep the array in a named local that lasts
// through the open.
KeyView view(const std::array<std::uint8_t, 32>& k) { return KeyView(k.data(), 32); }

// Leaves out SQLite's own objects, such as automatic indexes, and sorts by name so that the result
// can be compared with a literal list.
std::vector<std::string> names_of(core::sqlite::Database& db, std::string_view type) {
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE "
                       "'sqlite_%' ORDER BY name");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_text(1, type));
  std::vector<std::string> out;
  while (st->step().value_or(false)) out.push_back(st->column_text(0));
  return out;
}

// Searches raw bytes, because database pages contain zero bytes at which string functions would
// stop.
bool contains_text(const core::Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Recognisable words are planted in message and meta fields, and afterwards the raw bytes of the
// file must not contain them, while the schema stays readable without a key.
TEST(StoreOpen, NewFileHoldsSchemaWalAndMetaRowsAndNoReadableMail) {
  TempDir dir;
  const std::string path = dir.file("pellacrest-hub.sqlite");
  auto k = key_of(1);
  {
    auto store = hub_store_open(path, view(k));
    ASSERT_TRUE(store) << store.error();
    for (int i = 0; i < 5; ++i) {
      auto m = message("m" + std::to_string(i), "acct-1", "thread-secret-7", 1000 + i);
      m.subject = "Quarterly invoice Zebra" + std::to_string(i);
      m.sender_handle = "alice.unique@corp.example";
      m.original_text = "the launch code is swordfish" + std::to_string(i);
      ASSERT_EQ(store_message_insert(**store, m), true);
      MessageMeta meta;
      meta.unread = true;
      // A secret in the meta row as well, so that a meta payload stored in the clear would be
      // noticed too.
      meta.bounce_reason = "mailbox of carol.hidden@corp.example is full";
      ASSERT_TRUE(store_message_meta_put(**store, m.id, m.channel_account_id, meta));
    }
  }
  // Plain SQLite can open the file without the key, since sealing covers the values in the rows
  // and not the database format.
  auto db = core::sqlite::Database::open(path);
  ASSERT_TRUE(db);
  // The whole list is compared, so a new table or index has to be added here in its sorted place.
  EXPECT_EQ(names_of(*db, "table"),
            (std::vector<std::string>{"assistant_clients", "dispatch_locks", "drafts", "folder_tally",
                                      "hub_settings", "message_meta", "message_texts", "messages", "peer_grants",
                                      "setup_chat", "setup_proposals", "skipped_messages",
                                      "store_meta", "sync_cursors", "thread_summary"}));
  EXPECT_EQ(names_of(*db, "index"),
            (std::vector<std::string>{"idx_dispatch_locks_external", "idx_message_meta_state", "idx_message_meta_unread",
                                      "idx_messages_channel_received", "idx_messages_external",
                                      "idx_messages_place", "idx_messages_thread_received",
                                      "idx_setup_proposals_channel", "idx_thread_summary_account",
                                      "idx_thread_summary_account_place", "idx_thread_summary_place",
                                      "idx_thread_summary_recent"}));
  {
    // WAL mode is recorded in the file itself, so a connection that never set it still reports it.
    auto mode = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && mode->step().value_or(false));
    EXPECT_EQ(mode->column_text(0), "wal");
  }
  {
    // Only the lengths are compared, as the sealed values differ from one store to the next. A
    // change to the form of a stored value shows up here as another length.
    auto meta = db->prepare("SELECT meta_key, length(meta_value) FROM store_meta ORDER BY meta_key");
    ASSERT_TRUE(meta);
    std::vector<std::pair<std::string, std::int64_t>> rows;
    while (meta->step().value_or(false)) rows.emplace_back(meta->column_text(0), meta->column_int64(1));
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{
                        {"format", 30}, {"key_check", 56}, {"place_v1", 1}}));
  }
  db = core::sqlite::Database::open_in_memory();  // release the file before reading it

  // Pages may be in the log and not yet in the main file, so both are searched together.
  core::Bytes all = read_bytes(path);
  core::Bytes wal = read_bytes(path + "-wal");
  all.insert(all.end(), wal.begin(), wal.end());
  // Guards the search below: with nothing read, every secret would count as absent.
  ASSERT_GT(all.size(), 4096u);
  // The list also holds identifiers such as the thread id. They are searchable only through blind
  // indexes and must not appear as text.
  for (std::string_view secret : {"Quarterly invoice", "alice.unique", "swordfish",
                                  "carol.hidden", "thread-secret-7", "mail.example", "idem-m"})
    EXPECT_FALSE(contains_text(all, secret)) << secret;
}

// The store computes blind indexes from a key prepared once; they must stay the sealing layer's
// text, or lookups in stores written before would find nothing.
TEST(StoreOpen, BlindIndexesAreTheSealingLayersText) {
  auto store = hub_store_open_in_memory();
  ASSERT_TRUE(store) << store.error();
  // The last value is given with its length, because a literal alone would end at the zero byte.
  // It checks that the prepared key hashes past such a byte as the sealing layer does.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {blind_label::idempotency_key, "imap:acct:17"},
      {blind_label::thread_id, ""},
      {blind_label::external_message_id, "<a\0b@x>"},
      {blind_label::draft_lookup, std::string_view("nul\0inside", 11)},
  };
  for (const auto& [label, value] : cases)
    EXPECT_EQ((*store)->blind(label, value), blind_index((*store)->blind_key(), label, value))
        << label;
  // The label is part of the index: the same value under two labels gives different texts, so an
  // index from one column never matches another column.
  EXPECT_NE((*store)->blind(blind_label::thread_id, "t"),
            (*store)->blind(blind_label::idempotency_key, "t"));
}

TEST(StoreOpen, WrongKeyIsRefusedAndTheFileStaysByteForByte) {
  TempDir dir;
  const std::string path = dir.file("store.sqlite");
  auto right = key_of(1);
  {
    auto store = hub_store_open(path, view(right));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store_message_insert(**store, message("a", "acct", "t", 5)));
  }
  // Read after the store was closed, so these bytes are the settled state that every refused open
  // must leave behind.
  const core::Bytes before = read_bytes(path);
  // None of these fills equals the right key's 1, so each pass has to be refused. Comparing the
  // file after every pass shows which key caused a change.
  for (std::uint8_t fill : {2, 0x80, 0xff}) {
    auto wrong = key_of(fill);
    auto refused = hub_store_open(path, view(wrong));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "store_wrong_key");
    EXPECT_EQ(read_bytes(path), before);
  }
  // The refusals must not have harmed the file for its owner: the right key still opens it and
  // unseals the text.
  auto again = hub_store_open(path, view(right));
  ASSERT_TRUE(again) << again.error();
  auto got = store_message_get(**again, "a");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->original_text, "body text of a");
}

TEST(StoreOpen, WrongKeyLeavesAnUncheckpointedLogAlone) {
  TempDir dir;
  const std::string path = dir.file("store.sqlite");
  auto right = key_of(1);
  { ASSERT_TRUE(hub_store_open(path, view(right))); }
  // A child process is needed to leave a filled log. The last connection to close a WAL database
  // copies the log into the main file and removes it, and only ending without a close avoids that.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = hub_store_open(path, view(right));
    // _exit skips destructors and the rest of the test program, which the child must not run. Code
    // 2 tells a failed open or insert from success.
    if (!store || !store_message_insert(**store, message("in-log", "acct", "t", 5))) _exit(2);
    _exit(0);  // no close: the row stays in the log, not yet in the main file
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const core::Bytes main_before = read_bytes(path);
  const core::Bytes log_before = read_bytes(path + "-wal");
  // Without a filled log the comparisons below would prove nothing.
  ASSERT_FALSE(log_before.empty());

  auto wrong = key_of(2);
  // The key has to be refused before the log is touched. An ordinary open and close would copy the
  // log into the main file, and both comparisons would fail.
  auto refused = hub_store_open(path, view(wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "store_wrong_key");
  EXPECT_EQ(read_bytes(path), main_before);
  EXPECT_EQ(read_bytes(path + "-wal"), log_before);

  auto store = hub_store_open(path, view(right));
  ASSERT_TRUE(store);
  // The row was only in the log, so finding it shows that the log is still whole and usable.
  EXPECT_TRUE(store_message_get(**store, "in-log")->has_value());
}

TEST(StoreOpen, ForeignAndDamagedKeyChecksAreRefused) {
  struct Case {
    const char* name;
    const char* setup;  // run on a fresh file before the store opens it
    const char* code;   // expected error code, or "" for success
  };
  // Three outcomes are covered. Hub tables without a key check mean a store that isn't encrypted;
  // a key check of the wrong length or content counts as a wrong key; a file holding only
  // unrelated tables is accepted.
  const Case cases[] = {
      {"hub table without meta", "CREATE TABLE messages (x);", "store_not_encrypted"},
      {"dispatch table without meta", "CREATE TABLE dispatch_locks (x);", "store_not_encrypted"},
      {"meta without key check", "CREATE TABLE store_meta (meta_key TEXT PRIMARY KEY, meta_value BLOB NOT NULL);"
                                 "INSERT INTO store_meta VALUES ('format', X'00');",
       "store_not_encrypted"},
      {"short key check", "CREATE TABLE store_meta (meta_key TEXT PRIMARY KEY, meta_value BLOB NOT NULL);"
                          "INSERT INTO store_meta VALUES ('key_check', X'0102030405');",
       "store_wrong_key"},
      {"twelve bytes", "CREATE TABLE store_meta (meta_key TEXT PRIMARY KEY, meta_value BLOB NOT NULL);"
                       "INSERT INTO store_meta VALUES ('key_check', zeroblob(12));",
       "store_wrong_key"},
      {"garbage of 28 bytes", "CREATE TABLE store_meta (meta_key TEXT PRIMARY KEY, meta_value BLOB NOT NULL);"
                              "INSERT INTO store_meta VALUES ('key_check', randomblob(28));",
       "store_wrong_key"},
      {"unrelated tables only", "CREATE TABLE notes (n TEXT); INSERT INTO notes VALUES ('keep');", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("s.sqlite");
    {
      // This plain connection closes at the end of the block, before the store opens the same
      // file.
      auto db = core::sqlite::Database::open(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->execute_batch(c.setup));
    }
    auto k = key_of(9);
    auto store = hub_store_open(path, view(k));
    if (*c.code == '\0') {
      ASSERT_TRUE(store) << store.error();
      // The store adds its schema beside what is there, so the unrelated table must keep its row.
      auto db = (*store)->exec();
      auto st = db->prepare("SELECT n FROM notes");
      ASSERT_TRUE(st && st->step().value_or(false));
      EXPECT_EQ(st->column_text(0), "keep");
    } else {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().code(), c.code);
    }
  }
}

// An older store: no place column, no unread column, no envelope columns, no place_v1 row, no
// thread summary.
void make_old_store(SqliteHubStore& store) {
  auto db = store.exec();
  store_test::drop_thread_summary(*db);
  // The indexes go before the columns, because SQLite refuses to drop a column that an index still
  // uses. Removing the place_v1 row makes the next open work out the places again.
  ASSERT_TRUE(db->execute_batch(
      "DROP INDEX idx_messages_place; DROP INDEX idx_message_meta_unread;"
      "ALTER TABLE messages DROP COLUMN place;"
      "ALTER TABLE message_meta DROP COLUMN unread;"
      "ALTER TABLE skipped_messages DROP COLUMN env_nonce;"
      "ALTER TABLE skipped_messages DROP COLUMN env_ct;"
      "DELETE FROM store_meta WHERE meta_key = 'place_v1';"));
}

// A null place comes back as nullopt, while a missing row fails the expectation, so the two can't
// be confused.
std::optional<std::string> place_column(core::sqlite::Database& db, const std::string& id) {
  auto st = db.prepare("SELECT place FROM messages WHERE id = ?1");
  EXPECT_TRUE(st && st->bind_text(1, id) && st->step().value_or(false));
  return st->column_text_opt(0);
}

// The four messages cover the rules of the backfill: sent by the hub, bound to a dispatch lock,
// routed only, and neither. The first two become "sent" although both carry another route.
TEST(StoreOpen, OlderStoreGainsColumnsAndPlacesAreBackfilled) {
  TempDir dir;
  const std::string path = dir.file("old.sqlite");
  auto k = key_of(3);
  {
    auto store = hub_store_open(path, view(k));
    ASSERT_TRUE(store);
    auto sent = message("sent", "acct", "t1", 1);
    sent.body.sent_by_hub = true;
    sent.route = store_test::route_to(ai::RouteDestination::quarantine_spam);
    auto locked = message("locked", "acct", "t2", 2);
    locked.route = store_test::route_to(ai::RouteDestination::human_inbox);
    auto routed = message("routed", "acct", "t3", 3);
    routed.route = store_test::route_to(ai::RouteDestination::needs_review);
    auto plain = message("plain", "acct", "t4", 4);
    for (const auto& m : {sent, locked, routed, plain}) ASSERT_TRUE(store_message_insert(**store, m));
    // Done after the inserts, so the places they wrote are lost with the column. What the next
    // open shows was worked out again from the sealed messages and the locks.
    make_old_store(**store);
    auto db = (*store)->exec();
    // Written by SQL as a bound lock: its third value is the external id of the message "locked",
    // which is enough to give that message the place "sent".
    ASSERT_TRUE(db->execute_batch(
        "INSERT INTO dispatch_locks VALUES ('l1', 'acct', '<locked@mail.example>', 1);"));
  }
  auto store = hub_store_open(path, view(k));
  ASSERT_TRUE(store) << store.error();
  auto db = (*store)->exec();
  EXPECT_EQ(place_column(*db, "sent"), "sent");
  EXPECT_EQ(place_column(*db, "locked"), "sent");
  EXPECT_EQ(place_column(*db, "routed"), "needs_review");
  // No sender, lock or route speaks for this one, so the backfill leaves it null and doesn't
  // invent a place.
  EXPECT_EQ(place_column(*db, "plain"), std::nullopt);
  // Both envelope columns have to return. The count is 2 only if neither is missing.
  auto cols = db->prepare("SELECT count(*) FROM pragma_table_info('skipped_messages') WHERE name IN ('env_nonce','env_ct')");
  ASSERT_TRUE(cols && cols->step().value_or(false));
  EXPECT_EQ(cols->column_int64(0), 2);
  auto unread = db->prepare("SELECT count(*) FROM pragma_table_info('message_meta') WHERE name = 'unread'");
  ASSERT_TRUE(unread && unread->step().value_or(false));
  EXPECT_EQ(unread->column_int64(0), 1);
}

TEST(StoreOpen, TamperedRowFailsBackfillAndReadsWithoutChangingAnything) {
  TempDir dir;
  const std::string path = dir.file("t.sqlite");
  auto k = key_of(4);
  {
    auto store = hub_store_open(path, view(k));
    ASSERT_TRUE(store);
    // A sound row beside the one to be damaged, so the backfill has something it could store
    // before or after the failure.
    auto routed = message("r", "acct", "t", 1);
    routed.route = store_test::route_to(ai::RouteDestination::folder_newsletter);
    ASSERT_TRUE(store_message_insert(**store, routed));
    ASSERT_TRUE(store_message_insert(**store, message("x", "acct", "t", 2)));
    // Taking the store back makes the next open read every message for its place, and so meet the
    // altered one.
    make_old_store(**store);
    auto db = (*store)->exec();
    auto st = db->prepare("SELECT payload_ct FROM messages WHERE id = 'x'");
    ASSERT_TRUE(st && st->step().value_or(false));
    core::Bytes ct = st->column_blob(0);
    // A single changed bit is enough: the payload is authenticated, so it fails to open instead of
    // giving altered text.
    ct[3] ^= 0x01;
    auto up = db->prepare("UPDATE messages SET payload_ct = ?1 WHERE id = 'x'");
    ASSERT_TRUE(up && up->bind_blob(1, ct) && up->execute());
  }
  auto refused = hub_store_open(path, view(k));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "store_tampered");
  EXPECT_EQ(refused.error().display(), "store_tampered: a stored row failed authentication");
  // Plain SQLite is used because the store itself refuses to open.
  auto db = core::sqlite::Database::open(path);
  ASSERT_TRUE(db);
  auto st = db->prepare("SELECT count(*) FROM store_meta WHERE meta_key = 'place_v1'");
  ASSERT_TRUE(st && st->step().value_or(false));
  // The marker must stay absent after a failed backfill. If it were written, later opens would
  // take the places as complete.
  EXPECT_EQ(st->column_int64(0), 0);
}

// Covers four cases, nonce and ciphertext in the message and the meta table. A flip in either part
// must give store_tampered rather than wrong contents.
TEST(StoreOpen, FlippedByteInEverySealedColumnIsTamperOnRead) {
  auto store = hub_store_open_in_memory();
  ASSERT_TRUE(store);
  auto& s = **store;
  ASSERT_TRUE(store_message_insert(s, message("m1", "acct", "t", 1)));
  MessageMeta meta;
  meta.unread = true;
  ASSERT_TRUE(store_message_meta_put(s, "m1", "acct", meta));

  for (const char* column : {"payload_nonce", "payload_ct"}) {
    for (const char* table : {"messages", "message_meta"}) {
      SCOPED_TRACE(std::string(table) + "." + column);
      std::string key = std::string(table) == "messages" ? "id" : "message_id";
      // Kept outside the block so that the column can be put back at the end of the pass.
      core::Bytes original;
      {
        auto db = s.exec();
        auto st = db->prepare(std::string("SELECT ") + column + " FROM " + table + " WHERE " + key + " = 'm1'");
        ASSERT_TRUE(st && st->step().value_or(false));
        original = st->column_blob(0);
        core::Bytes flipped = original;
        // The middle byte exists in any non-empty value, so the same line serves nonce and
        // ciphertext whatever their lengths.
        flipped[flipped.size() / 2] ^= 0x01;
        // No WHERE is needed: each of the two tables holds one row until m2 is added after the
        // loops.
        auto up = db->prepare(std::string("UPDATE ") + table + " SET " + column + " = ?1");
        ASSERT_TRUE(up && up->bind_blob(1, flipped) && up->execute());
      }
      if (std::string(table) == "messages") {
        auto got = store_message_get(s, "m1");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), "store_tampered");
      } else {
        auto got = store_message_meta_get(s, "m1");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), "store_tampered");
      }
      // The column is restored, so the next failure comes from its own flip and not from this one.
      auto db = s.exec();
      auto up = db->prepare(std::string("UPDATE ") + table + " SET " + column + " = ?1");
      ASSERT_TRUE(up && up->bind_blob(1, original) && up->execute());
    }
  }
  // A payload moved to another row no longer opens either.
  ASSERT_TRUE(store_message_insert(s, message("m2", "acct", "t", 2)));
  {
    auto db = s.exec();
    // Nonce and ciphertext are copied together and belong together, so nothing is damaged. That m2
    // still doesn't open shows that the seal is tied to the row it was made for.
    ASSERT_TRUE(db->execute_batch(
        "UPDATE messages SET payload_nonce = (SELECT payload_nonce FROM messages WHERE id = 'm1'), "
        "payload_ct = (SELECT payload_ct FROM messages WHERE id = 'm1') WHERE id = 'm2';"));
  }
  auto moved = store_message_get(s, "m2");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), "store_tampered");
}

// A child writes rows without end and reports each one after its commit. The parent kills it in
// the middle, and every reported row has to be there on the next open.
TEST(StoreOpen, KilledWriterLeavesEveryCommittedRow) {
  TempDir dir;
  const std::string path = dir.file("kill.sqlite");
  auto k = key_of(5);
  { ASSERT_TRUE(hub_store_open(path, view(k))); }

  // Carries the number of each committed row from child to parent, in order.
  int pipe_fd[2];
  ASSERT_EQ(pipe(pipe_fd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fd[0]);
    auto store = hub_store_open(path, view(k));
    if (!store) _exit(2);
    // Has no end of its own: the child leaves by the kill, or with code 3 or 4 if an upsert or a
    // report fails, which the parent notices as an exit instead of a signal.
    for (int i = 0;; ++i) {
      auto m = message("k" + std::to_string(i), "acct-" + std::to_string(i % 4),
                       "thread-" + std::to_string(i % 50), 1000 + i);
      if (!store_message_upsert(**store, m)) _exit(3);
      // Reported only once the upsert has committed.
      std::int32_t done = i;
      // A write of four bytes to a pipe isn't split, so the parent never reads half a number.
      if (write(pipe_fd[1], &done, sizeof done) != sizeof done) _exit(4);
    }
  }
  // The parent has to give up its own writing end, or the read loop after the kill would wait
  // forever for the end of the pipe.
  close(pipe_fd[1]);
  // The highest row number reported so far, with -1 for none. The kill waits for row 300, so that
  // it falls into a long run of commits.
  std::int32_t last = -1;
  std::int32_t value = 0;
  while (last < 300 && read(pipe_fd[0], &value, sizeof value) == sizeof value) last = value;
  // SIGKILL can't be caught, so no destructor runs and the store isn't closed.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An exit of its own would mean that the child failed. The loop after this drains the numbers
  // still in the pipe, since rows reported before the kill count as committed even if they weren't
  // read yet.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
  while (read(pipe_fd[0], &value, sizeof value) == sizeof value) last = value;
  close(pipe_fd[0]);
  ASSERT_GE(last, 300);

  auto store = hub_store_open(path, view(k));
  ASSERT_TRUE(store) << store.error();
  // Row last + 1 isn't checked: it may have been committed just before the kill without being
  // reported, so either outcome is right.
  for (int i = 0; i <= last; ++i) {
    auto got = store_message_get(**store, "k" + std::to_string(i));
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(got->has_value()) << "row " << i << " lost";
  }
  auto db = (*store)->exec();
  // Finding the rows isn't enough. SQLite's full check answers a single "ok" when tables and
  // indexes are also consistent.
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value_or(false));
  EXPECT_EQ(check->column_text(0), "ok");
}

// An exception that leaves the scope of an exec() handle must not block the store: the calls after
// it have to get through as usual.
TEST(StoreOpen, PoisonedLockIsTakenOver) {
  auto store = hub_store_open_in_memory();
  ASSERT_TRUE(store);
  try {
    auto db = (*store)->exec();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(store_message_insert(**store, message("after", "acct", "t", 1)));
  auto got = store_message_get(**store, "after");
  ASSERT_TRUE(got && *got);
}

// An in-memory store has no file to shrink, so the call has to succeed without doing anything.
TEST(StoreOpen, CheckpointVacuumOnMemoryStoreRunsNothing) {
  auto store = hub_store_open_in_memory();
  ASSERT_TRUE(store);
  auto db = (*store)->exec();
  // Inside an open transaction VACUUM would fail, so success shows no statement ran.
  auto tx = core::sqlite::Transaction::begin(*db);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(store_checkpoint_vacuum(*db));
}

// A block of garbage in the middle of the file is found by the quick check at open, not by a
// read much later.
TEST(StoreOpen, GarbageBlockInTheMiddleIsFoundAtOpen) {
  TempDir dir;
  const std::string path = dir.file("garbage.sqlite");
  auto k = key_of(7);
  {
    auto store = hub_store_open(path, view(k));
    ASSERT_TRUE(store);
    // 300 messages of 400 characters make the file large enough for its middle to lie well away
    // from the first page, which holds the schema.
    for (int i = 0; i < 300; ++i) {
      CanonicalMessage m = message("m" + std::to_string(i), "acct", "t" + std::to_string(i % 40), i);
      m.original_text = std::string(400, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(store_message_insert(**store, m));
    }
  }
  // Measured after the store was closed, when the log has been copied into the main file.
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 16u * 4096u);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // One page of garbage. The offset below is half the file size rounded down to a page start: for
  // 49 pages, 200704 bytes, half is 100352, and the write goes to 98304, the start of one whole
  // page.
  const std::string garbage(4096, '\xa5');
  ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>((size / 2) & ~std::uint64_t{4095})), 4096);
  ::close(fd);

  auto reopened = hub_store_open(path, view(k));
  ASSERT_FALSE(reopened);
  // Damage to the file's structure is reported as a storage error, unlike a sealed row that fails
  // authentication, which is store_tampered.
  EXPECT_EQ(reopened.error().code(), "storage_error");
  EXPECT_NE(reopened.error().display().find("the hub store is damaged"), std::string::npos)
      << reopened.error().display();
}

// Beside the first reads the check lets the open answer at once, and holds back every write until
// it has answered; a store of an earlier build is checked before its upgrade writes anything.
TEST(StoreOpen, GarbageBlockFoundBesideTheFirstReadsRefusesTheWrites) {
  struct Case {
    const char* name;
    const char* make_older;  // SQL that takes the store back to an earlier build, or none
  };
  // The first case leaves the store as it is. The second drops an index and a table, so the next
  // open has an upgrade to write.
  for (const Case& c : {Case{"this build", nullptr},
                        Case{"an earlier build", "DROP INDEX idx_messages_external; DROP TABLE folder_tally;"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("beside.sqlite");
    auto k = key_of(9);
    {
      auto store = hub_store_open(path, view(k));
      ASSERT_TRUE(store);
      store_test::fill_for_damage(**store, "acct");
      auto db = (*store)->exec();
      if (c.make_older) {
        ASSERT_TRUE(db->execute_batch(c.make_older));
      }
      // Moves the whole log into the main file. A page still in the log would be read from there
      // and hide the garbage.
      ASSERT_TRUE(db->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    store_test::garbage_block_in_the_middle(path);

    auto store = hub_store_open(path, view(k), StoreOpenOptions{StoreCheck::beside_first_reads, {}});
    // The upgrade writes, so here the check has to finish first and the open itself fails. There
    // is no store left to ask, hence the continue.
    if (c.make_older) {
      ASSERT_FALSE(store);
      EXPECT_NE(store.error().display().find("the hub store is damaged"), std::string::npos) << store.error().display();
      continue;
    }
    // With nothing to upgrade the open succeeds although the file is damaged; the damage shows
    // only when a write is asked for.
    ASSERT_TRUE(store) << store.error();
    // Asking to write gives the check's verdict, so damage() is known by the time it is read
    // below.
    auto allowed = (*store)->writes_allowed();
    ASSERT_FALSE(allowed);
    EXPECT_NE(allowed.error().display().find("the hub store is damaged"), std::string::npos) << allowed.error().display();
    EXPECT_TRUE((*store)->damage());
    EXPECT_FALSE(store_message_insert(**store, message("late", "acct", "t1", 5)));
    // Even a transaction that does nothing is refused, so the refusal comes before the callback's
    // work and not from a failing statement.
    EXPECT_FALSE(store_transaction(**store, [](StoreTxn&) -> std::expected<void, HubError> { return {}; }));
  }
}

using EarlierForm = std::function<void(core::sqlite::Database&)>;

// An earlier build's form that `sql` makes.
EarlierForm earlier_sql(const char* sql) {
  // Only the pointer is captured, so the text has to outlive the function; callers pass string
  // literals. A failed assertion leaves just this lambda, and the callers look at HasFatalFailure.
  return [sql](core::sqlite::Database& db) { ASSERT_TRUE(db.execute_batch(sql)); };
}

// A store of `count` messages over `threads` threads, arriving out of time order, as an earlier
// build left it (`make` makes the difference), which asks for the upgrade or not.
void earlier_store(const std::string& path, const std::array<std::uint8_t, 32>& k, int count, int threads,
                   const EarlierForm& make, bool upgrade_needed) {
  auto store = hub_store_open(path, view(k));
  ASSERT_TRUE(store);
  // The factor 7 shuffles the times. With 30 messages they run 1000, 1007, 1014, 1021, 1028, then
  // back to 1005. It shares no divisor with the counts used here (30, 24 and 4), so no two
  // messages get the same time.
  for (int i = 0; i < count; ++i)
    ASSERT_TRUE(store_message_insert(**store, message("m" + std::to_string(i), "acct", "t" + std::to_string(i % threads),
                                                      static_cast<std::uint64_t>(1000 + (i * 7) % count))));
  auto db = (*store)->exec();
  make(*db);
  // A failed call is replaced by the opposite of the expected answer, so it can't pass for the
  // right one.
  EXPECT_EQ(store_upgrade_needed(*db).value_or(!upgrade_needed), upgrade_needed);
}

// The store opened again, counting its progress reports.
std::shared_ptr<SqliteHubStore> open_counting(const std::string& path, const std::array<std::uint8_t, 32>& k,
                                              int& reports) {
  // The callback holds a reference to the caller's counter, which therefore has to outlive the
  // open.
  auto store =
      hub_store_open(path, view(k), StoreOpenOptions{StoreCheck::beside_first_reads, [&](std::uint64_t) { ++reports; }});
  EXPECT_TRUE(store) << store.error();
  // A null pointer stands for a failed open, so callers assert on it before use.
  return store ? *store : nullptr;
}

// A store of an earlier build gets this build's indexes and counts once, in one transaction; the
// progress is reported while it takes longer than a second (never here: a small store).
TEST(StoreOpen, EarlierBuildGetsTheIndexesAndCountsOnce) {
  TempDir dir;
  const std::string path = dir.file("upgrade.sqlite");
  auto k = key_of(10);
  earlier_store(path, k, 30, 4,
                earlier_sql("DROP INDEX idx_messages_external; DROP INDEX idx_thread_summary_recent; DROP TABLE "
                            "folder_tally;"),
                true);
  // A fatal assertion inside a helper returns only from that helper, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  int reports = 0;
  auto store = open_counting(path, k, reports);
  ASSERT_TRUE(store);
  EXPECT_EQ(reports, 0);
  {
    auto db = store->exec();
    // The upgrade must no longer be asked for after one open. A failed query counts as still
    // needed.
    EXPECT_EQ(store_upgrade_needed(*db).value_or(true), false);
    EXPECT_EQ(store_counts_agree(*db).value_or(false), true);
  }
  auto counts = store_folder_counts(*store, std::string("acct"));
  ASSERT_TRUE(counts);
  // 30 messages over 4 threads count as 4: the folder table that was dropped is filled again with
  // threads, not messages.
  EXPECT_EQ(*counts, (std::vector<FolderCount>{{"human_inbox", 4, 0}}));
}

// The summary as an earlier build made it: keyed by thread alone, without row ids, with its
// indexes and triggers as they are now.
void summary_without_row_ids(core::sqlite::Database& db) {
  // The statements are saved first, because dropping the table also drops its indexes and
  // triggers. Automatic indexes have no SQL text and are left out; SQLite makes them itself.
  std::vector<std::string> dependents;
  {
    auto st = db.prepare("SELECT sql FROM sqlite_master WHERE tbl_name = 'thread_summary' AND type IN ('index', "
                         "'trigger') AND sql IS NOT NULL");
    ASSERT_TRUE(st);
    while (st->step().value_or(false)) dependents.push_back(st->column_text(0));
  }
  // An empty list would mean that the query found nothing to save, and the table below would
  // silently lose its indexes.
  ASSERT_FALSE(dependents.empty());
  // SQLite can't change a table to WITHOUT ROWID in place, so the rows are parked in a copy while
  // the table is made anew. The column place isn't copied: it is generated from outgoing and
  // newest_place and takes no insert.
  ASSERT_TRUE(db.execute_batch(R"sql(
CREATE TABLE summary_copy AS SELECT channel_account_id, thread_id, last_at, cnt, unread, outgoing, newest_id,
  newest_place FROM thread_summary;
DROP TABLE thread_summary;
CREATE TABLE thread_summary (
  channel_account_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  last_at INTEGER NOT NULL,
  cnt INTEGER NOT NULL,
  unread INTEGER NOT NULL,
  outgoing INTEGER NOT NULL,
  newest_id TEXT NOT NULL,
  newest_place TEXT,
  place TEXT GENERATED ALWAYS AS (CASE WHEN outgoing > 0 THEN 'human_inbox' ELSE
    COALESCE(newest_place, 'human_inbox') END) VIRTUAL,
  PRIMARY KEY (channel_account_id, thread_id)
) WITHOUT ROWID;
INSERT INTO thread_summary (channel_account_id, thread_id, last_at, cnt, unread, outgoing, newest_id, newest_place)
  SELECT * FROM summary_copy;
DROP TABLE summary_copy;
)sql"));
  for (const std::string& sql : dependents) ASSERT_TRUE(db.execute_batch(sql));
}

// A page index an earlier build made in another order, or a summary table it made without row
// ids, is made again once, and the pages still come newest first; a store that kept asking for
// the upgrade would rebuild its cache at every open.
TEST(StoreOpen, PageIndexInAnEarlierOrderIsMadeAgainOnce) {
  // Two earlier forms share the same checks: an index whose columns come in another order, and a
  // table of another kind.
  const struct {
    const char* form;
    EarlierForm make;
  } earlier[] = {
      {"page index in another order",
       earlier_sql("DROP INDEX idx_thread_summary_account; CREATE INDEX idx_thread_summary_account ON thread_summary "
                   "(channel_account_id, last_at DESC, thread_id);")},
      {"summary without row ids", summary_without_row_ids},
  };
  for (const auto& c : earlier) {
    SCOPED_TRACE(c.form);
    TempDir dir;
    const std::string path = dir.file("reorder.sqlite");
    auto k = key_of(11);
    earlier_store(path, k, 24, 6, c.make, true);
    if (HasFatalFailure()) return;
    // The first open makes the upgrade, and the second must find nothing left to do.
    for (int open = 0; open < 2; ++open) {
      auto store = hub_store_open(path, view(k));
      ASSERT_TRUE(store) << store.error();
      {
        auto db = (*store)->exec();
        EXPECT_EQ(store_upgrade_needed(*db).value_or(true), false);
        // In this listing wr is 1 for a WITHOUT ROWID table, so 0 shows that the summary has row
        // ids again.
        auto rowid = db->prepare("SELECT wr FROM pragma_table_list WHERE name = 'thread_summary'");
        ASSERT_TRUE(rowid && rowid->step().value_or(false));
        EXPECT_EQ(rowid->column_int64(0), 0);
      }
      auto page = store_threads_page(**store, std::string("acct"), std::nullopt, std::nullopt, 10);
      ASSERT_TRUE(page);
      // The 24 messages are spread over 6 threads, so all of them fit on a page of ten.
      ASSERT_EQ(page->size(), 6u);
      // The comparison can be strict because no two messages share a time, and so no two threads
      // share a latest one.
      for (std::size_t i = 1; i < page->size(); ++i) EXPECT_GT((*page)[i - 1].last_at_ms, (*page)[i].last_at_ms);
    }
  }
}

// Triggers an earlier build made in another form are made again at the next open, without the
// upgrade's rebuild: here one that no longer followed unread changes, so the counts would drift.
TEST(StoreOpen, TriggersInAnEarlierFormAreMadeAgain) {
  TempDir dir;
  const std::string path = dir.file("triggers.sqlite");
  auto k = key_of(12);
  // The trigger keeps its name and event but its body does nothing, so looking at names alone
  // wouldn't notice it. The false says that this difference doesn't ask for the upgrade.
  earlier_store(path, k, 4, 1,
                earlier_sql("DROP TRIGGER thread_summary_meta_update; CREATE TRIGGER thread_summary_meta_update "
                            "AFTER UPDATE OF unread ON message_meta BEGIN SELECT 1; END;"),
                false);
  if (HasFatalFailure()) return;
  int reports = 0;
  auto store = open_counting(path, k, reports);
  ASSERT_TRUE(store);
  EXPECT_EQ(reports, 0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store_message_set_unread(*store, "m" + std::to_string(i), "acct", true, 5));
  // The marks above create the meta rows; this one updates an existing row, which is the event of
  // the replaced trigger. With the empty trigger the count would stay at 4 instead of 3.
  ASSERT_TRUE(store_message_set_unread(*store, "m0", "acct", false, 6));
  auto counts = store_folder_counts(*store, std::string("acct"));
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<FolderCount>{{"human_inbox", 1, 3}}));
  // SQLite raises this number with each schema change, so equal values before and after an open
  // show that nothing was made again.
  auto schema_version = [](SqliteHubStore& s) {
    auto db = s.exec();
    auto st = db->prepare("PRAGMA schema_version");
    return st && st->step().value_or(false) ? st->column_int64(0) : -1;
  };
  {
    auto db = store->exec();
    EXPECT_EQ(store_counts_agree(*db).value_or(false), true);
  }
  // Once made again they are current: the next open changes no schema.
  const std::int64_t made = schema_version(*store);
  // The first store has to be closed before the file is opened again, so that the second open
  // starts from the file alone.
  store.reset();
  store = open_counting(path, k, reports);
  ASSERT_TRUE(store);
  EXPECT_EQ(schema_version(*store), made);
}

// The store file is its owner's alone, whatever the umask; an older wider one is narrowed.
TEST(StoreOpen, StoreFileIsPrivateWhateverTheUmask) {
  TempDir dir;
  const std::string path = dir.file("modes.sqlite");
  auto k = key_of(8);
  // With no umask a file gets exactly the mode its creator asks for, so a wide one would show. The
  // mask belongs to the whole process and is put back below.
  const mode_t old = ::umask(0);
  { ASSERT_TRUE(hub_store_open(path, view(k))); }
  ::chmod(path.c_str(), 0644);
  // Opened after the chmod, so this open has to narrow the file. The store stays open until the
  // end because the log file is looked at too, and SQLite removes it at the last close.
  auto reopened = hub_store_open(path, view(k));
  ::umask(old);
  ASSERT_TRUE(reopened);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A write on a full disk (as a sync's batch makes) says that the disk is full.
TEST(StoreOpen, WritesOnAFullDiskSaySo) {
  pellacrest::testing::SmallTmpfs disk(2 * 1024 * 1024);
  REQUIRE_PEER(disk.ok(), "a tmpfs mount (run as root)");
  auto k = key_of(9);
  auto store = hub_store_open((disk.dir() / "full.sqlite").string(), view(k));
  ASSERT_TRUE(store);
  // Filled only after the store is open, so the failure comes from a later write and not from
  // creating the file.
  ASSERT_TRUE(disk.fill());
  std::optional<HubError> failed;
  // 2000 messages of 4000 characters are about 8 MB, far more than the 2 MB disk, so a failure
  // must come before the loop ends even if some space was left.
  for (int i = 0; i < 2000 && !failed; ++i) {
    CanonicalMessage m = message("m" + std::to_string(i), "acct", "t", i);
    m.original_text = std::string(4000, 'x');
    auto r = store_message_insert(**store, m);
    if (!r) failed = r.error();
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code(), "storage_error");
  EXPECT_NE(failed->display().find("disk is full"), std::string::npos) << failed->display();
}

// The log stays small under a run of commits back to back: copied beside them (the copy ends
// in the middle of a commit, and the log only starts again from its beginning once it was copied
// whole), or by the writer itself when no connection of its own opens. Without copies it would
// hold every commit's pages.
TEST(StoreLog, ARunOfCommitsBackToBackKeepsTheLogSmall) {
  constexpr int kCommits = 400;
  // Passed to the checkpointer as its first limit. The size allowed below is 4 * 32 * 4120 =
  // 527360 bytes, while 400 commits of at least one frame each would fill 1648000, so a log that
  // is never copied fails clearly.
  constexpr int kDue = 32;
  TempDir dir;
  // The directory "missing" doesn't exist, so the second path can't be opened and the copying
  // falls to the writer. An empty path stands for the database's own.
  const struct {
    const char* who;
    std::string path_for_copies;
  } cases[] = {
      {"a connection of its own", ""},
      {"the writer, with no connection of its own", dir.file("missing") + "/none.sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const std::string path = dir.file(std::string("log-") + (c.path_for_copies.empty() ? "own" : "writer") + ".sqlite");
    auto db = core::sqlite::Database::open(path);
    ASSERT_TRUE(db);
    // SQLite's own automatic checkpoint is switched off, so that a small log can only be the work
    // of the LogCheckpointer.
    ASSERT_TRUE(db->execute_batch("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (b BLOB);"));
    {
      // Lives in a block of its own and is gone before the size is measured and the rows are
      // counted.
      LogCheckpointer copies(db->handle(), c.path_for_copies.empty() ? path : c.path_for_copies, {kDue, 1 << 30});
      for (int i = 0; i < kCommits; ++i) ASSERT_TRUE(db->execute_batch("INSERT INTO t VALUES (randomblob(3000));"));
    }
    // A frame is a page and its 24-byte header; every commit writes at least one.
    EXPECT_LT(std::filesystem::file_size(path + "-wal"), 4 * kDue * (4096 + 24));
    // A small log isn't enough: all 400 rows must still be there, so copying and starting the log
    // again lost no commit.
    auto rows = db->prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows && rows->step().value_or(false));
    EXPECT_EQ(rows->column_int64(0), kCommits);
  }
}

}  // namespace
}  // namespace pellacrest::hub
