// Thin RAII layer over libsqlite3 for the hub store, the vault and search: one owned connection,
// prepared statements (one-off or from a 16-entry cache on the connection), deferred transactions
// that roll back unless committed, and every SQLite failure as its code and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pellacrest::core {

// An SQLite failure: the (extended) result code and SQLite's own message.
struct SqliteFailure {
  int code = 0;
  std::string message;
};

// "<message> (code <code>)", for logs and test output.
std::ostream& operator<<(std::ostream& out, const SqliteFailure& failure);

}  // namespace pellacrest::core

namespace pellacrest::core::sqlite {

// The connection's current extended code and message.
SqliteFailure last_error(sqlite3* db);
// A result code when no connection message applies.
SqliteFailure error_from_code(int code, std::string_view context);

// One prepared statement. Bind indexes start at 1, column indexes at 0. A statement must not
// outlive the Database that prepared it.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::expected<void, SqliteFailure> bind_text(int index, std::string_view text);
  std::expected<void, SqliteFailure> bind_blob(int index, core::ByteView bytes);
  std::expected<void, SqliteFailure> bind_int64(int index, std::int64_t value);
  std::expected<void, SqliteFailure> bind_null(int index);
  // NULL when empty.
  std::expected<void, SqliteFailure> bind_text_opt(int index, const std::optional<std::string>& text);

  // true: a row is ready to read; false: the statement has finished.
  std::expected<bool, SqliteFailure> step();
  // Steps to the end, discarding any rows; answers the number of rows changed.
  std::expected<std::int64_t, SqliteFailure> execute();

  int column_count() const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  // Empty for NULL.
  std::string column_text(int index) const;
  std::optional<std::string> column_text_opt(int index) const;
  // The bytes of the current row (copied); empty for NULL.
  core::Bytes column_blob(int index) const;
  // A view valid until the next step, reset or column call on this statement.
  core::ByteView column_blob_view(int index) const;

  // Back to the start, every binding cleared.
  void reset() noexcept;
  std::string_view sql() const noexcept { return sql_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::string sql)
      : db_(db), stmt_(stmt), sql_(std::move(sql)) {}
  std::expected<void, SqliteFailure> check_bind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

class StatementCache;

// A statement taken from the connection's cache. While held it is out of the cache (so two can
// be in use at once, even of the same text); when dropped it is reset, unbound and put back as
// the most recently used entry. It must not outlive its Database.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() noexcept { return *statement_; }
  Statement* operator->() noexcept { return statement_.get(); }

 private:
  friend class Database;
  CachedStatement(StatementCache* cache, std::unique_ptr<Statement> statement)
      : cache_(cache), statement_(std::move(statement)) {}

  StatementCache* cache_;
  std::unique_ptr<Statement> statement_;
};

struct OpenOptions {
  int busy_timeout_ms = 5000;
  std::size_t cache_capacity = 16;
};

// One connection: read-write, created when missing, URI names allowed, SQLite's multi-thread
// mode (the owner serialises use), extended result codes on. Closed when dropped.
class Database {
 public:
  static std::expected<Database, SqliteFailure> open(const std::string& path, OpenOptions options = {});
  // A private in-memory database with the same flags.
  static std::expected<Database, SqliteFailure> open_in_memory(OpenOptions options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs statements separated by ';' that need no parameters.
  std::expected<void, SqliteFailure> execute_batch(std::string_view sql);
  // A one-off statement, finalized when dropped.
  std::expected<Statement, SqliteFailure> prepare(std::string_view sql);
  // A statement from the cache, prepared on first use; the least recently used entry goes when
  // the cache is full.
  std::expected<CachedStatement, SqliteFailure> cached(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // The file of the "main" database; none for an in-memory or temporary database.
  std::optional<std::string> main_filename() const;
  bool in_transaction() const;
  std::size_t cached_count() const;

  sqlite3* handle() const noexcept { return db_; }

 private:
  Database(sqlite3* db, std::size_t capacity);
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// A deferred transaction: rolled back when dropped before commit().
class Transaction {
 public:
  static std::expected<Transaction, SqliteFailure> begin(Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  std::expected<void, SqliteFailure> commit();
  void rollback() noexcept;

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace pellacrest::core::sqlite
