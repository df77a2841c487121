/*
 * Runs the SQLite wrapper against in-memory databases, so a test starts from an empty schema and
 * leaves nothing behind. Statements come either from prepare, which the test then holds itself, or
 * from cached, whose handle gives the statement back when it goes out of scope; the inner braces
 * and lambdas mark that moment. Calls that can fail return a result that is asserted before it is
 * read.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellacrest::core::sqlite {
namespace {

Database memory_db(std::size_t capacity = 16) {
  auto db = Database::open_in_memory(OpenOptions{.cache_capacity = capacity});
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

TEST(Sqlite, BindsAndReadsEveryColumnKind) {
  Database db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a TEXT, b BLOB, c INTEGER, d TEXT);"));
  {
    auto ins = db.cached("INSERT INTO t (a, b, c, d) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins);
    core::Bytes blob{0x00, 0xff, 0x00};
    // The explicit length 3 carries the NUL inside the text; a view made from the bare literal
    // would end at "x".
    ASSERT_TRUE((*ins)->bind_text(1, std::string_view("x\0y", 3)));
    ASSERT_TRUE((*ins)->bind_blob(2, blob));
    // This is -(2^53 + 1), which a double cannot hold, so a detour through floating point would
    // change it.
    ASSERT_TRUE((*ins)->bind_int64(3, -9007199254740993LL));
    ASSERT_TRUE((*ins)->bind_text_opt(4, std::optional<std::string>{}));
    auto changed = (*ins)->execute();
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 1);
  }
  auto sel = db.prepare("SELECT a, b, c, d, typeof(b) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_text(0), std::string("x\0y", 3));
  EXPECT_EQ(sel->column_blob(1), (core::Bytes{0x00, 0xff, 0x00}));
  EXPECT_EQ(sel->column_int64(2), -9007199254740993LL);
  EXPECT_TRUE(sel->column_is_null(3));
  EXPECT_EQ(sel->column_text_opt(3), std::nullopt);
  EXPECT_EQ(sel->column_text(4), "blob");
  EXPECT_EQ(sel->step(), false);
}

TEST(Sqlite, EmptyBlobStaysABlob) {
  Database db = memory_db();
  auto sel = db.prepare("SELECT typeof(?1)");
  ASSERT_TRUE(sel);
  // sqlite3_bind_blob binds NULL when given a null pointer, which an empty view can hold; typeof
  // would then say "null".
  ASSERT_TRUE(sel->bind_blob(1, core::ByteView{}));
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_text(0), "blob");
}

TEST(Sqlite, FailuresCarrySqliteCodeAndMessage) {
  Database db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE u (k TEXT PRIMARY KEY);"));
  auto bad = db.prepare("SELECT nope FROM u");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("nope"), std::string::npos);

  auto ins = db.prepare("INSERT INTO u (k) VALUES ('a')");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->execute());
  // The statement has run to its end and must be reset before it can insert the same key again.
  ins->reset();
  auto again = ins->execute();
  ASSERT_FALSE(again);
  // The extended code is 19 + 6 * 256 = 1555; the primary code alone would be 19.
  EXPECT_EQ(again.error().code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY (extended)

  auto batch = db.execute_batch("CREATE TABLE u (k TEXT);");
  ASSERT_FALSE(batch);
  EXPECT_NE(batch.error().message.find("already exists"), std::string::npos);

  // A second statement in one prepare would be dropped silently.
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2"));
  EXPECT_TRUE(db.prepare("SELECT 1;  "));
}

TEST(Sqlite, CacheReusesStatementsAndEvictsLeastRecentlyUsed) {
  Database db = memory_db(2);
  // The handle dies at the end of the call, so the statement is back in the cache before the next
  // use or count.
  auto use = [&](std::string_view sql) {
    auto st = db.cached(sql);
    ASSERT_TRUE(st);
    ASSERT_EQ((*st)->step(), true);
  };
  use("SELECT 1");
  use("SELECT 2");
  EXPECT_EQ(db.cached_count(), 2u);
  use("SELECT 1");  // now most recent
  use("SELECT 3");  // evicts "SELECT 2"
  EXPECT_EQ(db.cached_count(), 2u);

  // A statement given back is reset and unbound: a stepped-out statement starts over.
  {
    auto st = db.cached("SELECT ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->bind_int64(1, 7));
    ASSERT_EQ((*st)->step(), true);
  }
  auto st = db.cached("SELECT ?1");
  ASSERT_TRUE(st);
  ASSERT_EQ((*st)->step(), true);
  // An unbound parameter reads as NULL; a 7 here would be the previous user's binding.
  EXPECT_TRUE((*st)->column_is_null(0));

  // The same text twice at once: the second is a separate statement.
  auto other = db.cached("SELECT ?1");
  ASSERT_TRUE(other);
  // One star opens the result and the next the handle, so this compares the addresses of the two
  // statements.
  EXPECT_NE(&**st, &**other);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  Database db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE v (n INTEGER);"));
  auto count = [&] {
    auto st = db.cached("SELECT count(*) FROM v");
    // count(*) yields one row even for an empty table, so a false here means the step failed.
    EXPECT_TRUE(st && (*st)->step().value_or(false));
    return (*st)->column_int64(0);
  };
  {
    // Leaving this block without commit destroys tx, which must undo the insert and end the
    // transaction.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute_batch("INSERT INTO v VALUES (1);"));
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute_batch("INSERT INTO v VALUES (1);"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
}

TEST(Sqlite, InMemoryHasNoFileName) {
  Database db = memory_db();
  EXPECT_EQ(db.main_filename(), std::nullopt);
}

}  // namespace
}  // namespace pellacrest::core::sqlite
