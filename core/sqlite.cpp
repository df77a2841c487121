/*
 * Wraps a SQLite connection, its prepared statements and its transactions in owning types that
 * report failures as std::expected values. A Database opens the connection and hands out
 * statements, either fresh from prepare() or through cached(), which borrows one from a small
 * cache and returns it when the CachedStatement is destroyed. A statement is bound, stepped and
 * read, and must be reset before it is bound again. A Transaction begins on a Database and rolls
 * back on destruction unless commit() succeeded.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <list>
#include <ostream>
#include <utility>

#include <fmt/format.h>

namespace pellacrest::core {

std::ostream& operator<<(std::ostream& out, const SqliteFailure& failure) {
  return out << failure.message << " (code " << failure.code << ")";
}

}  // namespace pellacrest::core

namespace pellacrest::core::sqlite {

// Reads the connection's most recent error, so it must run before another call on the same
// connection can replace it. A null connection is reported as out of memory, the case in which
// SQLite cannot allocate a handle.
SqliteFailure last_error(sqlite3* db) {
  if (db == nullptr) return error_from_code(SQLITE_NOMEM, "no connection");
  return SqliteFailure{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

SqliteFailure error_from_code(int code, std::string_view context) {
  std::string message = sqlite3_errstr(code);
  if (!context.empty()) message = fmt::format("{}: {}", context, message);
  return SqliteFailure{code, std::move(message)};
}

// Most recently used first; a statement in use is out of the list.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

  std::unique_ptr<Statement> take(std::string_view sql) {
    // The SQL text is the key and must match exactly: "SELECT 1" and "SELECT  1" are separate
    // entries. A miss returns null, also when the same statement is currently lent out, so nested
    // uses of one query each get their own statement.
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& s) { return s->sql() == sql; });
    if (it == entries_.end()) return nullptr;
    std::unique_ptr<Statement> found = std::move(*it);
    entries_.erase(it);
    return found;
  }

  void give_back(std::unique_ptr<Statement> statement) {
    // Resetting before storing ends any unfinished read and drops the bound values, so the next
    // borrower starts with none of them.
    statement->reset();
    // With capacity 0 the statement is finalised here as the parameter goes out of scope. With
    // capacity 2, giving back A, B and C keeps C and B and finalises A.
    if (capacity_ == 0) return;
    entries_.push_front(std::move(statement));
    while (entries_.size() > capacity_) entries_.pop_back();
  }

  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::size_t capacity_;
  std::list<std::unique_ptr<Statement>> entries_;
};

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)) {}

// The statement held so far is finalised first; the source is left with null handles, so its
// destructor does nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

std::expected<void, SqliteFailure> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(last_error(db_));
}

// Parameter indexes start at 1, while column indexes start at 0. SQLITE_TRANSIENT makes SQLite
// copy the text, so the caller's buffer may go away before step().
std::expected<void, SqliteFailure> Statement::bind_text(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

std::expected<void, SqliteFailure> Statement::bind_text_opt(int index,
                                                   const std::optional<std::string>& text) {
  // An absent value becomes NULL, while a present but empty string stays an empty text.
  if (!text) return bind_null(index);
  return bind_text(index, std::string_view(*text));
}

std::expected<void, SqliteFailure> Statement::bind_blob(int index, core::ByteView bytes) {
  // A zero-length blob must stay a blob, not become NULL.
  if (bytes.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, SqliteFailure> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, SqliteFailure> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

// True means a row is ready to read, false that the statement has finished.
std::expected<bool, SqliteFailure> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is captured before the reset, which ends the failed run so that the statement can be
  // used again.
  SqliteFailure error = last_error(db_);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

// Runs to the end and discards any rows. The result is the connection's count from its latest
// INSERT, UPDATE or DELETE, so after another kind of statement, such as CREATE TABLE, it still
// reflects earlier work.
std::expected<std::int64_t, SqliteFailure> Statement::execute() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

std::string Statement::column_text(int index) const {
  // The text is fetched before its size because the fetch may convert the value to UTF-8, and the
  // byte count must describe the converted form. Using that size keeps embedded zero bytes.
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_text_opt(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

core::Bytes Statement::column_blob(int index) const {
  core::ByteView view = column_blob_view(index);
  return core::Bytes(view.begin(), view.end());
}

// The view points into SQLite's own memory and ends with the next step(), reset() or destruction
// of the statement; column_blob() copies it for longer use. NULL and a zero-length blob both give
// an empty view.
core::ByteView Statement::column_blob_view(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return {};
  return core::ByteView(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
}

void Statement::reset() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), statement_(std::move(other.statement_)) {}

// A moved-from object has a null cache pointer, so a statement goes back only once. The cache must
// still exist at this point, so the Database has to outlive its borrowed statements.
CachedStatement::~CachedStatement() {
  if (cache_ != nullptr && statement_ != nullptr) cache_->give_back(std::move(statement_));
}

// ---- Database ----

namespace {

std::expected<sqlite3*, SqliteFailure> open_handle(const std::string& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out the connection's own locking, so two threads must not use one connection at
  // the same time. URI lets the path be a "file:" name with parameters.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the error text and has to be
    // closed, so the error is read first.
    SqliteFailure error = db != nullptr ? last_error(db) : error_from_code(rc, "open");
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return db;
}

}  // namespace

// The cache sits on the heap so that its address, which each CachedStatement keeps, survives a
// move of the Database.
Database::Database(sqlite3* db, std::size_t capacity)
    : db_(db), cache_(std::make_unique<StatementCache>(capacity)) {}

std::expected<Database, SqliteFailure> Database::open(const std::string& path, OpenOptions options) {
  auto db = open_handle(path, options.busy_timeout_ms);
  if (!db) return std::unexpected(std::move(db.error()));
  return Database(*db, options.cache_capacity);
}

std::expected<Database, SqliteFailure> Database::open_in_memory(OpenOptions options) {
  return open(":memory:", options);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() noexcept {
  // Cached statements are finalised before their connection is closed. The pointer is null after a
  // move.
  if (cache_) cache_->clear();
  if (db_ != nullptr) {
    // v2: a statement still alive somewhere delays the close instead of failing it.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

std::expected<void, SqliteFailure> Database::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a zero-terminated string, which a string_view does not promise. It stops at
  // the first failing statement, and the effects of earlier ones stay unless a surrounding
  // transaction is rolled back.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string why = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(SqliteFailure{sqlite3_extended_errcode(db_), why});
}

std::expected<Statement, SqliteFailure> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error(db_));
  // SQLite reports success with no statement when the text holds only blanks or comments.
  if (stmt == nullptr) return std::unexpected(error_from_code(SQLITE_MISUSE, "empty statement"));
  // A second statement after the first would be silently ignored; refuse it instead.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  // "SELECT 1; " leaves only a blank and passes, while "SELECT 1; SELECT 2" leaves " SELECT 2" and
  // is refused.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_from_code(SQLITE_MISUSE, "more than one statement"));
  }
  return Statement(db_, stmt, std::string(sql));
}

std::expected<CachedStatement, SqliteFailure> Database::cached(std::string_view sql) {
  if (auto found = cache_->take(sql)) return CachedStatement(cache_.get(), std::move(found));
  auto fresh = prepare(sql);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return CachedStatement(cache_.get(), std::make_unique<Statement>(std::move(*fresh)));
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::optional<std::string> Database::main_filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  // In-memory and temporary databases have no file name, which gives nullopt.
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::size_t Database::cached_count() const { return cache_ ? cache_->size() : 0; }

// ---- Transaction ----

std::expected<Transaction, SqliteFailure> Transaction::begin(Database& db) {
  // DEFERRED takes no lock until the first read or write, so a busy database shows up at a later
  // statement and not here. The Transaction keeps the address of db, which must stay in place
  // until it ends.
  if (auto ok = db.execute_batch("BEGIN DEFERRED"); !ok) return std::unexpected(ok.error());
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

std::expected<void, SqliteFailure> Transaction::commit() {
  if (db_ == nullptr) return std::unexpected(error_from_code(SQLITE_MISUSE, "transaction ended"));
  auto ok = db_->execute_batch("COMMIT");
  // A failed COMMIT, for instance on a busy database, can leave the transaction open, so it is
  // rolled back here. The caller receives the commit's error, and this object has ended either
  // way.
  if (!ok) {
    rollback();
    return ok;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  if (db_ == nullptr) return;
  // SQLite may already have rolled back on its own (e.g. after SQLITE_FULL).
  if (db_->in_transaction()) (void)db_->execute_batch("ROLLBACK");
  db_ = nullptr;
}

}  // namespace pellacrest::core::sqlite
