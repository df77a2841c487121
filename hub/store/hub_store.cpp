/*
 * Turns a path and a key into a ready encrypted SQLite store, and looks after that store until it
 * closes. hub_store_open prepares the file and the connection, decides whether an upgrade is due
 * and when the damage check runs, then hands the connection to hub_store_init, which checks the
 * key or creates the schema, runs the migrations and wraps the result in a SqliteHubStore. When
 * the check runs beside the first reads, a commit hook holds commits back until the checking
 * thread has answered. That thread, the hook and the destructor meet in check_, guarded by its own
 * mutex, apart from the connection's lock. The order matters throughout: the key is proven before
 * the schema is touched, and the threads end before the connection closes.
 */
#include "hub/store/hub_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "hub/store/store_util.hpp"
#include "hub/store/thread_summary.hpp"

namespace pellacrest::hub {

namespace {

// Kept out of the schema batch because the presence of this table is what hub_store_init takes as
// the sign of an existing store; only create_new makes it, together with the key check.
constexpr std::string_view store_meta_sql =
    "CREATE TABLE IF NOT EXISTS store_meta (meta_key TEXT PRIMARY KEY, meta_value BLOB NOT NULL);";

// Tables in their fixed order, each index right after the table it serves.
constexpr std::string_view schema_batch_sql = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  channel_account_id TEXT NOT NULL,
  external_message_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL UNIQUE,
  thread_id TEXT NOT NULL,
  received_at_ms INTEGER NOT NULL,
  payload_nonce BLOB NOT NULL,
  payload_ct BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_channel_received
  ON messages (channel_account_id, received_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_messages_thread_received
  ON messages (thread_id, received_at_ms ASC);
CREATE INDEX IF NOT EXISTS idx_messages_external
  ON messages (channel_account_id, external_message_id, received_at_ms DESC);
CREATE TABLE IF NOT EXISTS message_texts (
  message_id TEXT PRIMARY KEY,
  payload_nonce BLOB NOT NULL,
  payload_ct BLOB NOT NULL
);
CREATE TRIGGER IF NOT EXISTS message_texts_follow AFTER DELETE ON messages BEGIN
  DELETE FROM message_texts WHERE message_id = old.id;
END;
CREATE TABLE IF NOT EXISTS sync_cursors (
  channel_account_id TEXT PRIMARY KEY,
  cursor_value TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dispatch_locks (
  dispatch_lock_id TEXT PRIMARY KEY,
  channel_account_id TEXT NOT NULL,
  external_message_id TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dispatch_locks_external
  ON dispatch_locks (channel_account_id, external_message_id);
CREATE TABLE IF NOT EXISTS peer_grants (
  device_id TEXT PRIMARY KEY,
  payload_nonce BLOB NOT NULL,
  payload_ct BLOB NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS drafts (
  draft_id TEXT PRIMARY KEY,
  channel_account_id TEXT NOT NULL,
  lookup TEXT NOT NULL UNIQUE,
  updated_at_ms INTEGER NOT NULL,
  payload_nonce BLOB NOT NULL,
  payload_ct BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS message_meta (
  message_id TEXT PRIMARY KEY,
  channel_account_id TEXT NOT NULL,
  send_state TEXT,
  updated_at_ms INTEGER NOT NULL,
  payload_nonce BLOB NOT NULL,
  payload_ct BLOB NOT NULL,
  unread INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_message_meta_state ON message_meta (send_state);
CREATE TABLE IF NOT EXISTS hub_settings (
  setting_key TEXT PRIMARY KEY,
  updated_at_ms INTEGER NOT NULL,
  payload_nonce BLOB NOT NULL,
  payload_ct BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS skipped_messages (
  channel_account_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  first_at_ms INTEGER NOT NULL,
  last_at_ms INTEGER NOT NULL,
  attempts INTEGER NOT NULL,
  final INTEGER NOT NULL,
  env_nonce BLOB,
  env_ct BLOB,
  PRIMARY KEY (channel_account_id, provider_id)
);
CREATE TABLE IF NOT EXISTS setup_proposals (
  proposal_id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  channel_account_id TEXT,
  created_at_ms INTEGER NOT NULL,
  expires_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  payload_nonce BLOB NOT NULL,
  payload_ct BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_setup_proposals_channel ON setup_proposals (channel_account_id);
CREATE TABLE IF NOT EXISTS assistant_clients (
  client_id TEXT PRIMARY KEY,
  token_index TEXT NOT NULL UNIQUE,
  updated_at_ms INTEGER NOT NULL,
  payload_nonce BLOB NOT NULL,
  payload_ct BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS setup_chat (
  seq INTEGER PRIMARY KEY,
  created_at_ms INTEGER NOT NULL,
  payload_nonce BLOB NOT NULL,
  payload_ct BLOB NOT NULL
);
)sql";

// Statement journals and sorts stay in memory: they are small (a statement's own pages), and
// SQLite's temporary files would go to a shared folder outside the store's.
constexpr std::string_view kTempStore = "PRAGMA temp_store = MEMORY;";

// Every commit of the ingest rewrites the same index pages (the random keys of a growing store
// touch more of them); a checkpoint copies each of them into the file once, so checkpoints every
// 128 MB of log instead of SQLite's 4 MB copy them a thirty-second as often (the log then stays
// up to that size on disk while the store is open).
constexpr std::string_view kWalCheckpoint = " PRAGMA wal_autocheckpoint = 32768;";
// Once the store is open those copies run beside the commits; the writer copies only what came
// in during such a copy, or the whole log once it has grown four times as large.
constexpr LogCheckpointer::Marks kLogMarks{32768, 4 * 32768};

// Each new message writes a leaf of every index on a blinded key; in a large store these are
// read back from the file at each insert unless the connection keeps them. 8 MiB instead of
// SQLite's 2 MiB keeps most of them between the commits of a pass.
constexpr std::string_view kCacheSize = " PRAGMA cache_size = -8192;";

// A refused database must stay as it was: no checkpoint of a leftover log on close.
void close_untouched(core::sqlite::Database& db) {
  // The setting belongs to the connection, so it has to be made while the handle is still open.
  // Without it the last close would copy the log into the main file and delete the log.
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// A table that does not exist gives an empty list, not an error, because table_info then returns
// no rows.
std::expected<std::vector<std::string>, HubError> column_names(core::sqlite::Database& db,
                                                               std::string_view table) {
  // The table names here are our own constants, never outside input.
  auto st = db.prepare(std::string("PRAGMA table_info(") + std::string(table) + ")");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::string> names;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // Column 0 of table_info is the position, column 1 the name.
    names.push_back(st->column_text(1));
  }
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// The blob is the nonce directly followed by the ciphertext, with no length in between;
// verify_key_check cuts it at aead_nonce_size, so the two must change together.
std::expected<core::Bytes, HubError> make_key_check(const AeadCipher& cipher) {
  auto sealed = aead_seal(cipher, core::as_bytes(aad_label::store_meta_key_check),
                          core::as_bytes(hub_store_check_text));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  core::Bytes blob(sealed->nonce.begin(), sealed->nonce.end());
  blob.insert(blob.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  return blob;
}

// Answers StoreWrongKey unless the blob opens to the check text under this cipher.
std::expected<void, HubError> verify_key_check(const AeadCipher& cipher, core::ByteView blob) {
  // A blob no longer than the nonce holds no ciphertext, and the cuts below need at least the
  // nonce's bytes to be there.
  if (blob.size() <= aead_nonce_size) return std::unexpected(HubError::store_wrong_key());
  auto plain = aead_open(cipher, core::as_bytes(aad_label::store_meta_key_check),
                         blob.first(aead_nonce_size), blob.subspan(aead_nonce_size));
  // Under another key the authenticated open itself fails; the text is looked at only after it
  // succeeded. Both cases give the same answer.
  if (!plain || core::as_chars(plain->view()) != hub_store_check_text)
    return std::unexpected(HubError::store_wrong_key());
  return {};
}

// The key is proven before the schema batch runs, so a wrong key changes no table. A store_meta
// without a key_check row counts as not encrypted.
std::expected<void, HubError> check_existing(core::sqlite::Database& db, const AeadCipher& cipher) {
  auto st = db.prepare("SELECT meta_value FROM store_meta WHERE meta_key = 'key_check'");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(HubError::store_not_encrypted());
  if (auto ok = verify_key_check(cipher, st->column_blob_view(0)); !ok) return ok;
  // Every statement here says IF NOT EXISTS: missing tables, indexes and the trigger are added,
  // existing ones are left alone. A table that merely lacks a column is therefore not mended here
  // but by the migrations.
  return db.execute_batch(schema_batch_sql);
}

// Reached only when store_meta is absent.
std::expected<void, HubError> create_new(core::sqlite::Database& db, const AeadCipher& cipher) {
  // Hub tables without store_meta mean a database that was not made by this function, so it is
  // refused instead of being given a key check over rows of unknown form.
  for (std::string_view probe : {"messages", "sync_cursors", "dispatch_locks", "peer_grants"}) {
    auto exists = hub_table_exists(db, probe);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) return std::unexpected(HubError::store_not_encrypted());
  }
  // Sealed before the transaction begins, so a failure here leaves nothing to roll back.
  auto check = make_key_check(cipher);
  if (!check) return std::unexpected(std::move(check.error()));

  // Tables and key check arrive in one commit. If the process dies before it, store_meta is absent
  // too and the next open starts afresh; a store_meta without its key check would be refused by
  // check_existing.
  auto tx = core::sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto ok = db.execute_batch(store_meta_sql); !ok) return ok;
  if (auto ok = db.execute_batch(schema_batch_sql); !ok) return ok;
  auto ins = db.prepare(
      "INSERT INTO store_meta (meta_key, meta_value) VALUES ('format', ?1), ('key_check', ?2)");
  if (!ins) return std::unexpected(std::move(ins.error()));
  if (auto ok = ins->bind_blob(1, core::as_bytes(hub_store_format_tag)); !ok) return ok;
  if (auto ok = ins->bind_blob(2, *check); !ok) return ok;
  if (auto ok = ins->execute(); !ok) return std::unexpected(std::move(ok.error()));
  return tx->commit();
}

}  // namespace

// Members are built in the order the class declares them, not the order written here: blind_mac_
// reads blind_key_, so blind_key_ must stay declared before it.
SqliteHubStore::SqliteHubStore(AeadCipher cipher, BlindIndexKey blind_key, core::sqlite::Database db)
    : cipher_(std::move(cipher)),
      blind_key_(std::move(blind_key)),
      blind_mac_(core::ByteView(blind_key_.key())),
      connection_(std::move(db)) {}

// Ends the check, then the checkpointer, then removes the hook, whose argument is this object.
// Only after that do the members go, the connection among them.
SqliteHubStore::~SqliteHubStore() {
  {
    // Held across the test and the interrupt, so check_run cannot clear the handle and close its
    // reader between the two.
    std::lock_guard lock(check_.mutex);
    check_.stopping = true;
    // A check of a large file is cut short; the file is read-only to it.
    if (check_.reader) sqlite3_interrupt(static_cast<sqlite3*>(check_.reader));
  }
  // Joined before the connection's lock is taken: the repair at the end of check_run takes the
  // same lock through exec(), and the two would otherwise wait for each other.
  if (checker_.joinable()) checker_.join();
  auto db = connection_.lock_ignoring_poison();
  // Before the connection closes: the last connection to close removes the log.
  checkpointer_.reset();
  sqlite3_commit_hook(db->handle(), nullptr, nullptr);
}

namespace {

// Every commit of the connection waits for the check; a damaged file turns it into a rollback.
int commit_waits_for_check(void* store) { return static_cast<SqliteHubStore*>(store)->writes_allowed() ? 0 : 1; }

// quick_check(1) stops at the first problem and answers with the single row "ok" when there is
// none. It leaves out the comparison of index content with table content that integrity_check
// makes. A failing statement is returned as an error as well, so an interrupted check also looks
// like a failure to the caller.
std::expected<void, HubError> damage_of(core::sqlite::Database& db) {
  auto st = db.prepare("PRAGMA quick_check(1)");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::string verdict = *row ? st->column_text(0) : std::string("no answer");
  if (verdict == "ok") return {};
  return std::unexpected(HubError::storage(core::SqliteFailure{SQLITE_CORRUPT, "the hub store is damaged: " + verdict}));
}

}  // namespace

void SqliteHubStore::check_beside(std::string path) {
  {
    // Cleared before the hook is set and the thread starts. The initial value is true, so a store
    // that was opened without this check has nothing to wait for.
    std::lock_guard lock(check_.mutex);
    check_.answered = false;
  }
  // The guard is a temporary, so the connection is locked for this statement only. The hook stays
  // set after the check has answered; from then on it returns at once.
  sqlite3_commit_hook(connection_.lock_ignoring_poison()->handle(), commit_waits_for_check, this);
  // The thread owns its copy of the path, as the caller's string may be gone before the check
  // ends.
  checker_ = std::thread([this, path = std::move(path)] { check_run(path); });
}

// Runs on checker_ with a connection of its own, so reads on the store's connection go on
// meanwhile. Every way out must pass through answer() first: a commit waiting in writes_allowed
// has no time limit.
void SqliteHubStore::check_run(const std::string& path) {
  // The mutex is released before the notify, so a woken writer can take it straight away.
  auto answer = [this](std::optional<HubError> found) {
    {
      std::lock_guard lock(check_.mutex);
      check_.answered = true;
      check_.found = std::move(found);
    }
    check_.answered_cv.notify_all();
  };
  auto stopping = [this] {
    std::lock_guard lock(check_.mutex);
    return check_.stopping;
  };
  auto reader = core::sqlite::Database::open(path);
  if (!reader) return answer(HubError::storage(std::move(reader.error())));
  // Cleared before the reader closes, so the owner never interrupts a closed connection.
  struct Forget {
    Check& check;
    ~Forget() {
      std::lock_guard lock(check.mutex);
      check.reader = nullptr;
    }
  } forget{check_};
  {
    // From here the destructor can interrupt the check through this handle.
    std::lock_guard lock(check_.mutex);
    check_.reader = reader->handle();
  }
  // The destructor may have set stopping before the handle was stored, and then had nothing to
  // interrupt. Without this second look the close would wait for the whole file to be read.
  if (stopping()) return answer(std::nullopt);

  auto checked = damage_of(*reader);
  // Asked before the result is looked at: an interrupted check comes back as an error, and that
  // must not be recorded as damage.
  if (stopping()) return answer(std::nullopt);
  if (!checked) {
    std::fprintf(stderr, "pellacrest: %s\n", checked.error().display().c_str());
    return answer(std::move(checked.error()));
  }
  // Answered before the counts are compared, so writers do not wait for that. It is also needed
  // for the repair below: its commit runs through the hook and would wait for an answer that this
  // same thread has yet to give.
  answer(std::nullopt);

  // The counts are a cache of the rows: when they disagree, the rows win.
  auto agree = store_counts_agree(*reader);
  // A comparison that failed is no proof of a difference, so the counts are then left as they are.
  if (!agree || *agree || stopping()) return;
  std::fputs("pellacrest: the hub store's folder and unread counts disagreed with its messages; counted again\n",
             stderr);
  // The repair writes through the store's own connection under its lock, not through the reader,
  // so it takes its turn with the other users of the connection.
  auto db = exec();
  auto tx = core::sqlite::Transaction::begin(*db);
  // Leaving here without a commit rolls the transaction back, so a failed rebuild keeps the old
  // counts.
  if (!tx || !thread_summary_rebuild(*db)) return;
  (void)tx->commit();
}

// The commit hook calls this while its thread is using the connection, so others who want the
// connection wait as well. The wait gives up check_.mutex, which lets check_run store its answer.
// The error is handed out as a copy and stays in place, so later commits are refused too.
std::expected<void, HubError> SqliteHubStore::writes_allowed() {
  std::unique_lock lock(check_.mutex);
  check_.answered_cv.wait(lock, [this] { return check_.answered; });
  if (check_.found) return std::unexpected(*check_.found);
  return {};
}

std::optional<HubError> SqliteHubStore::damage() const {
  std::lock_guard lock(check_.mutex);
  return check_.answered ? check_.found : std::nullopt;
}

// Must not be called with the guard from exec() in hand: a repair under way needs that lock and
// the join would not return. A second call finds nothing to join and returns.
void SqliteHubStore::check_join() {
  if (checker_.joinable()) checker_.join();
}

// The checkpointer is given the raw connection handle, which is why the destructor drops it before
// the connection goes.
void SqliteHubStore::checkpoint_beside(const std::string& path) {
  auto db = connection_.lock_ignoring_poison();
  checkpointer_ = std::make_unique<LogCheckpointer>(db->handle(), path, kLogMarks);
}

// The zero byte keeps label and value apart: label "ab" with value "c" gives ab, 0, c, while "a"
// with "bc" gives a, 0, bc. Without it both would be abc and share an index. This holds as long as
// labels contain no zero byte. The hex text is the same for the same input, so it can be compared
// in SQL.
std::string SqliteHubStore::blind(std::string_view label, std::string_view value) const {
  static constexpr std::uint8_t separator = 0;
  const core::ByteView parts[] = {core::as_bytes(label), core::ByteView(&separator, 1),
                                  core::as_bytes(value)};
  return core::hex_lower(blind_mac_.mac(parts));
}

// Looks at tables only; an index or view of the same name does not count.
std::expected<bool, HubError> hub_table_exists(core::sqlite::Database& db, std::string_view table) {
  auto st = db.cached("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ok = (*st)->bind_text(1, table); !ok) return std::unexpected(std::move(ok.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && (*st)->column_int64(0) != 0;
}

// SQLite has no ADD COLUMN IF NOT EXISTS, hence the look at the names first. The index is made
// here and not in the schema batch, because that batch runs earlier and would fail on an older
// table without the column.
std::expected<void, HubError> migrate_message_unread(core::sqlite::Database& db) {
  auto names = column_names(db, "message_meta");
  if (!names) return std::unexpected(std::move(names.error()));
  if (!contains(*names, "unread")) {
    auto ok =
        db.execute_batch("ALTER TABLE message_meta ADD COLUMN unread INTEGER NOT NULL DEFAULT 0;");
    if (!ok) return ok;
  }
  return db.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_message_meta_unread ON message_meta (channel_account_id, "
      "unread);");
}

// Adds the column and index, then fills place once for all stored messages. The marker place_v1,
// not the column, tells whether the filling is finished: if the process dies in between, the
// column is there but the marker is not, and the next open goes through all rows again.
std::expected<void, HubError> migrate_message_place(core::sqlite::Database& db, const AeadCipher& cipher,
                                                    const MessagePlaceReader& place_reader) {
  auto names = column_names(db, "messages");
  if (!names) return std::unexpected(std::move(names.error()));
  if (!contains(*names, "place")) {
    if (auto ok = db.execute_batch("ALTER TABLE messages ADD COLUMN place TEXT;"); !ok) return ok;
  }
  auto ok = db.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_messages_place ON messages (channel_account_id, place);");
  if (!ok) return ok;

  {
    // The block ends the statement before the writes below begin.
    auto done = db.prepare("SELECT 1 FROM store_meta WHERE meta_key = 'place_v1'");
    if (!done) return std::unexpected(std::move(done.error()));
    auto row = done->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) return {};
  }

  // Holds copies, still sealed, because the statement's columns change with each step.
  struct Row {
    std::string id;
    core::Bytes nonce;
    core::Bytes ct;
    std::optional<store_detail::SealedColumns> texts;
  };
  // All rows are read before the first update, so the table is not changed under a running SELECT.
  // The sealed payloads of the whole store are in memory for that time.
  std::vector<Row> rows;
  {
    // The left join keeps messages that have no row in message_texts; column 3 is then null and
    // texts stays empty.
    auto all = db.prepare(
        "SELECT id, messages.payload_nonce, messages.payload_ct, message_texts.payload_nonce, "
        "message_texts.payload_ct FROM messages LEFT JOIN message_texts ON message_texts.message_id = id");
    if (!all) return std::unexpected(std::move(all.error()));
    while (true) {
      auto row = all->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      rows.push_back(Row{all->column_text(0), all->column_blob(1), all->column_blob(2), std::nullopt});
      if (!all->column_is_null(3)) rows.back().texts = store_detail::read_sealed(*all, 3);
    }
  }

  // One transaction covers all updates and the marker. A single row that cannot be opened or
  // decoded ends the function without a commit and undoes the places already written.
  auto tx = core::sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto locked = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM dispatch_locks WHERE channel_account_id = ?1 AND "
      "external_message_id = ?2)");
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto update = db.prepare("UPDATE messages SET place = ?1 WHERE id = ?2");
  if (!update) return std::unexpected(std::move(update.error()));

  for (const Row& row : rows) {
    // The row's id goes into the associated data, so a payload opens only together with the id it
    // was sealed for.
    auto plain = open_row_plaintext(cipher, row_aad(row.id), row.nonce, row.ct);
    if (!plain) return std::unexpected(std::move(plain.error()));
    if (row.texts) {
      auto texts = store_detail::open_sealed(cipher, texts_aad(row.id), *row.texts);
      if (!texts) return std::unexpected(std::move(texts.error()));
      // The texts are sealed apart from the rest of the message; the two parts are joined again so
      // that place_reader gets the whole message.
      auto whole = store_detail::joined_objects(*plain, *texts);
      if (!whole) return std::unexpected(std::move(whole.error()));
      plain = std::move(*whole);
    }
    auto facts = place_reader(core::as_chars(plain->view()));
    if (!facts) return std::unexpected(std::move(facts.error()));

    std::optional<std::string> place;
    // For example, a message of account a1 with external id x7 that the hub did not mark as sent
    // becomes "sent" if dispatch_locks has a row for a1 and x7. Without such a row it gets
    // route_place, and NULL if that is empty.
    if (facts->sent_by_hub) {
      place = "sent";
    } else {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      locked->reset();
      if (auto b = locked->bind_text(1, facts->channel_account_id); !b) return b;
      if (auto b = locked->bind_text(2, facts->external_message_id); !b) return b;
      auto hit = locked->step();
      if (!hit) return std::unexpected(std::move(hit.error()));
      place = (*hit && locked->column_int64(0) != 0) ? std::optional<std::string>("sent")
                                                      : facts->route_place;
    }
    update->reset();
    if (auto b = update->bind_text_opt(1, place); !b) return b;
    if (auto b = update->bind_text(2, row.id); !b) return b;
    if (auto done = update->execute(); !done) return std::unexpected(std::move(done.error()));
  }
  // Written in the same transaction as the places, so the marker cannot exist without them.
  ok = db.execute_batch(
      "INSERT OR REPLACE INTO store_meta (meta_key, meta_value) VALUES ('place_v1', X'01')");
  if (!ok) return ok;
  return tx->commit();
}

// A table made by the current schema batch has both columns already and returns early. Rows stored
// before the columns existed read as NULL in both, so readers must expect a skipped message
// without an envelope.
std::expected<void, HubError> migrate_skipped_envelope(core::sqlite::Database& db) {
  auto names = column_names(db, "skipped_messages");
  if (!names) return std::unexpected(std::move(names.error()));
  int count = 0;
  for (const auto& n : *names)
    if (n == "env_nonce" || n == "env_ct") ++count;
  if (count >= 2) return {};
  return db.execute_batch(
      "ALTER TABLE skipped_messages ADD COLUMN env_nonce BLOB;"
      "ALTER TABLE skipped_messages ADD COLUMN env_ct BLOB;");
}

// Only reads, and needs no key: it looks at the schema and the marker, since hub_store_open asks
// before the key has been checked.
std::expected<bool, HubError> store_upgrade_needed(core::sqlite::Database& db) {
  auto has_meta = hub_table_exists(db, "store_meta");
  if (!has_meta) return std::unexpected(std::move(has_meta.error()));
  if (!*has_meta) return true;  // made now
  // With one of the four indexes missing the count is 3, so 3 = 4 gives 0, the whole AND gives 0
  // and the answer is true. A new index in the list needs the number raised as well, or a complete
  // store would be taken for an old one at each open.
  auto st = db.prepare(
      "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_messages_external', "
      "'idx_messages_place', 'idx_message_meta_unread', 'idx_dispatch_locks_external')) = 4 AND EXISTS (SELECT 1 FROM store_meta WHERE "
      "meta_key = 'place_v1') AND (SELECT COUNT(*) FROM pragma_table_info('skipped_messages') WHERE name IN "
      "('env_nonce', 'env_ct')) = 2");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || st->column_int64(0) == 0) return true;
  return thread_summary_missing(db);
}

std::expected<bool, HubError> store_counts_agree(core::sqlite::Database& db) {
  // Per folder against the summary, and per account the summary against the rows themselves.
  constexpr std::string_view tally =
      "SELECT channel_account_id, place, threads, unread FROM folder_tally WHERE threads != 0 OR unread != 0";
  // A folder without threads has no group here, which is why the tally above leaves out rows whose
  // two counts are both zero.
  constexpr std::string_view tally_counted =
      "SELECT channel_account_id, place, COUNT(*), COALESCE(SUM(unread), 0) FROM thread_summary "
      "GROUP BY channel_account_id, place";
  constexpr std::string_view summary =
      "SELECT channel_account_id, SUM(cnt), SUM(unread) FROM thread_summary GROUP BY channel_account_id";
  // Messages without a message_meta row still count as messages; COALESCE turns the sum into 0
  // when an account has no such row at all, so it can equal the summary's 0.
  constexpr std::string_view rows_counted =
      "SELECT m.channel_account_id, COUNT(*), COALESCE(SUM(mm.unread), 0) FROM messages m LEFT JOIN "
      "message_meta mm ON mm.message_id = m.id GROUP BY m.channel_account_id";
  auto tx = core::sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // EXCEPT finds only what the left side has and the right side lacks, so each pair is compared
  // both ways. With (a, 3) on the left and (a, 3), (b, 1) on the right, the first direction is
  // empty and only the second shows (b, 1).
  auto st = db.prepare(fmt::format(
      "SELECT NOT EXISTS ({0} EXCEPT {1}) AND NOT EXISTS ({1} EXCEPT {0}) AND NOT EXISTS ({2} EXCEPT {3}) "
      "AND NOT EXISTS ({3} EXCEPT {2})",
      tally, tally_counted, summary, rows_counted));
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && st->column_int64(0) != 0;
}

// Must be called outside a transaction, as SQLite refuses VACUUM inside one.
std::expected<void, HubError> store_checkpoint_vacuum(core::sqlite::Database& db) {
  if (!db.main_filename()) return {};
  if (auto ok = db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); !ok) return ok;
  // The copy VACUUM makes is as large as the store: a file for it, not memory.
  if (auto ok = db.execute_batch("PRAGMA temp_store = FILE;"); !ok) return ok;
  // The result is kept until temp_store is back in memory, so a failed VACUUM does not leave the
  // connection with temporary files. Its error is then reported ahead of one from the restore.
  auto vacuumed = db.execute_batch("VACUUM;");
  auto restored = db.execute_batch(std::string(kTempStore));
  if (!vacuumed) return vacuumed;
  if (!restored) return restored;
  // In write-ahead mode VACUUM writes the rebuilt pages to the log; this brings them into the file
  // and empties the log.
  return db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
}

// Derives two keys from the store key under different labels, so the row cipher and the blind
// index do not share one. Each temporary key is cleared as soon as the object that needs it has
// been built.
std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_init(
    core::sqlite::Database db, KeyView store_key, const MessagePlaceReader& place_reader) {
  core::SecretBytes row_key = hub_subkey_derive(store_key, row_cipher_label);
  AeadCipher cipher = aead_cipher_new(KeyView(row_key.data(), 32));
  row_key.clear();
  core::SecretBytes blind_key = hub_subkey_derive(store_key, blind_index_label);
  BlindIndexKey blind(KeyView(blind_key.data(), 32));
  blind_key.clear();

  // Marks the connection before returning, so that its close leaves a leftover log alone. Usable
  // only until db is moved into the store at the end.
  auto fail = [&](HubError error) -> std::expected<std::shared_ptr<SqliteHubStore>, HubError> {
    close_untouched(db);
    return std::unexpected(std::move(error));
  };

  auto has_meta = hub_table_exists(db, "store_meta");
  if (!has_meta) return fail(std::move(has_meta.error()));
  auto checked = *has_meta ? check_existing(db, cipher) : create_new(db, cipher);
  if (!checked) return fail(std::move(checked.error()));

  // The migrations come after the key check and the schema batch, since they alter tables that
  // must exist by then and the place filling needs a cipher that opens the rows. The thread
  // summary, which keeps unread counts by place, follows the steps that add those columns.
  if (auto ok = migrate_message_unread(db); !ok) return fail(std::move(ok.error()));
  if (auto ok = migrate_message_place(db, cipher, place_reader); !ok)
    return fail(std::move(ok.error()));
  if (auto ok = migrate_skipped_envelope(db); !ok) return fail(std::move(ok.error()));
  if (auto ok = migrate_thread_summary(db); !ok) return fail(std::move(ok.error()));

  return std::make_shared<SqliteHubStore>(std::move(cipher), std::move(blind), std::move(db));
}

// SQLite makes a missing file with the umask's mode (and its -wal and -shm like it): the file
// is made first, its owner's alone, and an older one is narrowed to that.
std::expected<void, HubError> store_file_private(const std::string& path) {
  // Without O_TRUNC an existing store keeps its content, and O_NOFOLLOW refuses a symbolic link as
  // the last part of the path. This runs before SQLite opens the file, also because closing any
  // descriptor of a file drops the process's POSIX locks on it, which SQLite relies on.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(HubError::storage(core::SqliteFailure{SQLITE_CANTOPEN, std::strerror(errno)}));
  // The mode given to open applies only to a file it creates; this sets it on an existing one too,
  // through the descriptor and so on the very file that was opened.
  const int changed = ::fchmod(fd, 0600);
  // Saved because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (changed != 0) return std::unexpected(HubError::storage(core::SqliteFailure{SQLITE_CANTOPEN, std::strerror(err)}));
  return {};
}

// Reports the time an upgrade has taken about once a second, once it has taken a second.
struct UpgradeProgress {
  using Clock = std::chrono::steady_clock;
  // Points at the caller's function, which must outlive the opening.
  const std::function<void(std::uint64_t)>* report;
  Clock::time_point start = Clock::now();
  // Computed from start, so it must stay declared after it.
  Clock::time_point next = start + std::chrono::seconds(1);

  // Called by SQLite while statements run. With ticks at 0.4, 1.3, 2.1 and 2.5 seconds, the first
  // is silent, the second reports 1300 and moves next to 2.3, the third is silent again and the
  // fourth reports 2500. The result must be 0, as any other value makes SQLite interrupt the
  // statement.
  static int tick(void* self) {
    auto* p = static_cast<UpgradeProgress*>(self);
    const auto now = Clock::now();
    if (now < p->next) return 0;
    p->next = now + std::chrono::seconds(1);
    (*p->report)(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - p->start).count()));
    return 0;
  }
};

std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_open(
    const std::string& path, KeyView store_key, const MessagePlaceReader& place_reader,
    const StoreOpenOptions& options) {
  if (auto made = store_file_private(path); !made) return std::unexpected(std::move(made.error()));
  // Room for every statement a page, a mark and an ingest batch use, so none is prepared twice.
  auto db = core::sqlite::Database::open(path, core::sqlite::OpenOptions{.cache_capacity = 64});
  if (!db) return std::unexpected(std::move(db.error()));
  // For failures up to the call of hub_store_init; after that the connection has been moved away
  // and hub_store_init closes it on its own failures.
  auto refuse = [&](HubError error) -> std::expected<std::shared_ptr<SqliteHubStore>, HubError> {
    close_untouched(*db);
    return std::unexpected(std::move(error));
  };
  auto ok = db->execute_batch(
      "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON; " + std::string(kTempStore) +
      std::string(kWalCheckpoint) + std::string(kCacheSize));
  if (!ok) return refuse(HubError::storage(std::move(ok.error())));
  // The whole file is read once, so a damaged page is found now and not by a later read: before
  // the open answers, or beside the first reads when nothing is to be written first.
  auto upgrade = store_upgrade_needed(*db);
  if (!upgrade) return refuse(std::move(upgrade.error()));
  // An upgrade overrides the caller's wish: asked for beside_first_reads on a new file, upgrade is
  // true, beside becomes false and the check runs here before anything is built.
  const bool beside = options.check == StoreCheck::beside_first_reads && !*upgrade;
  // The check before an upgrade counts as part of it: both are the wait of a first start.
  std::optional<UpgradeProgress> progress;
  if (*upgrade && options.upgrade_progress) {
    progress.emplace(UpgradeProgress{&options.upgrade_progress});
    // SQLite calls tick after about this many steps of its virtual machine, so a long statement
    // reports too, not just the gaps between statements.
    sqlite3_progress_handler(db->handle(), 100000, UpgradeProgress::tick, &*progress);
  }
  if (!beside) {
    if (auto checked = damage_of(*db); !checked) return refuse(std::move(checked.error()));
  }
  auto store = hub_store_init(std::move(*db), store_key, place_reader);
  // A refused store is closed already; an opened one reports nothing from now on.
  if (!store) return store;
  // progress lives on this function's stack, so the handler must be gone before the return, or a
  // later statement would call it with a dead pointer.
  if (progress) sqlite3_progress_handler((*store)->exec()->handle(), 0, nullptr, nullptr);
  // Started after hub_store_init, so nothing done there waits in the commit hook.
  if (beside) (*store)->check_beside(path);
  (*store)->checkpoint_beside(path);
  return store;
}

// There is no file here, so the private mode, the log settings, the damage check and the
// checkpointer are all left out. The database is empty, so hub_store_init takes the path of a new
// store.
std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_open_in_memory(
    const MessagePlaceReader& place_reader) {
  auto db = core::sqlite::Database::open_in_memory();
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto ok = db->execute_batch("PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON; " + std::string(kTempStore)); !ok)
    return std::unexpected(std::move(ok.error()));
  core::SecretBytes key = random_key_32();
  auto store = hub_store_init(std::move(*db), KeyView(key.data(), 32), place_reader);
  // The store works with the keys derived from this one and does not need it any more.
  key.clear();
  return store;
}

}  // namespace pellacrest::hub
