/*
 * Reads and writes mail messages, their long texts, their meta rows and the thread and folder
 * listings in SQLite, with payloads sealed and lookup values stored as blind indexes. A write
 * seals the JSON first and then binds nonce and ciphertext; a read copies the sealed columns out
 * of the statement and opens them afterwards. Functions whose names end in _held work on a
 * connection the caller already has, so several of them can run under one hold, while their plain
 * counterparts take the connection from the store themselves. Listings take order, counts and the
 * newest message id from summary tables and then fetch the messages by id.
 */
#include "hub/store/message_rows.hpp"
#include "hub/store/held_rows.hpp"

#include <string>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "hub/store/store_util.hpp"

namespace pellacrest::hub::rows {

using namespace store_detail;

namespace {

// Both read the thread summary and its tally (thread_summary.hpp) instead of grouping every
// message row. Each filter has its own text, so the index of that form serves the filter and the
// order; `last_at <= ?2` adds nothing to the cursor condition (without a cursor ?2 is the largest
// value) but starts the index range at the cursor. A form without a filter still names its
// parameter (as NULL), so every form binds alike.
#define THREADS_PAGE_SQL(filter)                                                                    \
  "SELECT channel_account_id, thread_id, last_at, cnt, unread, place, newest_id FROM thread_summary " \
  "WHERE " filter " AND last_at <= ?2 AND (?5 OR last_at < ?2 OR (last_at = ?2 AND "                 \
  "(channel_account_id > ?3 OR (channel_account_id = ?3 AND thread_id > ?4)))) "                      \
  "ORDER BY last_at DESC, channel_account_id ASC, thread_id ASC LIMIT ?6"

// The first index says whether an account filter is set, the second whether a place filter is. The
// sort mixes directions, so the cursor condition does too: after a cursor of (500, "A", "t3") come
// the threads with last_at 500 in account "A" above "t3", then those with last_at 500 in later
// accounts, then everything below 500.
constexpr const char* threads_page_sql[2][2] = {
    {THREADS_PAGE_SQL("?1 IS NULL AND ?7 IS NULL"), THREADS_PAGE_SQL("?1 IS NULL AND place = ?7")},
    {THREADS_PAGE_SQL("channel_account_id = ?1 AND ?7 IS NULL"),
     THREADS_PAGE_SQL("channel_account_id = ?1 AND place = ?7")},
};

// Index 0 adds up the tallies of all accounts per place, so 3 threads in one account and 2 in
// another give 5; index 1 reads one account's rows as they stand. Both leave out places without
// threads, and both name ?1 so that the same bind call fits either.
constexpr const char* folder_counts_sql[2] = {
    "SELECT place, SUM(threads), SUM(unread) FROM folder_tally WHERE ?1 IS NULL GROUP BY place "
    "HAVING SUM(threads) > 0 ORDER BY place",
    "SELECT place, threads, unread FROM folder_tally WHERE channel_account_id = ?1 AND threads > 0 "
    "ORDER BY place",
};

// Every read of a message row takes its clear columns and its long texts too (read_row below).
#define MESSAGE_READ_SQL                                                                         \
  "SELECT id, messages.payload_nonce, messages.payload_ct, channel_account_id, "                 \
  "external_message_id, idempotency_key, thread_id, received_at_ms, message_texts.payload_nonce, " \
  "message_texts.payload_ct FROM messages LEFT JOIN message_texts ON message_texts.message_id = id "

// At most one row can match only if ids are unique, which the insert relies on as well;
// threads_page steps this statement once per listed thread.
constexpr const char* message_by_id_sql = MESSAGE_READ_SQL "WHERE id = ?1";

// Newest first, with the id breaking ties between equal times. If rows (200, "b"), (200, "a") and
// (100, "c") exist, a cursor of (200, "b") continues with "a" and then "c", so messages sharing a
// timestamp are neither repeated nor skipped at a page border. ?6 switches the cursor condition
// off for the first page.
constexpr const char* thread_messages_sql =
    MESSAGE_READ_SQL "WHERE channel_account_id = ?1 AND "
    "thread_id = ?2 AND (?6 OR received_at_ms < ?3 OR (received_at_ms = ?3 AND id < ?4)) "
    "ORDER BY received_at_ms DESC, id DESC LIMIT ?5";

// A message row as read, before its payload is opened.
struct SealedMessage {
  // Also part of the associated data for both payloads, so it must be the id they were sealed
  // under.
  std::string id;
  // The head: the whole message when there are no separate long texts, otherwise the part that is
  // joined with them.
  SealedColumns sealed;
  // The external id, idempotency key and thread id in here are the blind values that the insert
  // stored, not the original texts, so they can be compared with other index values but not shown.
  ClearColumns clear;
  // Empty when the join found no row in message_texts, in which case the head alone is the
  // message.
  std::optional<SealedColumns> texts;
};

// Reads by position, so a query that feeds it must keep this order: 0 id, 1 and 2 the sealed head,
// 3 to 7 the clear columns, 8 and 9 the sealed long texts. Further columns may follow, as the
// unread flag in thread_heads does at 10.
SealedMessage read_row(const core::sqlite::Statement& st) {
  SealedMessage row{st.column_text(0), read_sealed(st, 1),
                    ClearColumns{st.column_text(3), st.column_text(4), st.column_text(5),
                                 st.column_text(6), st.column_int64(7)},
                    std::nullopt};
  // A null nonce stands for "no long texts", whether it comes from the left join or from a query
  // that selects NULL on purpose.
  if (!st.column_is_null(8)) row.texts = read_sealed(st, 8);
  return row;
}

// Opens the head, then the long texts if the row has them, and joins the two JSON objects into
// one. A failure in either part or in the join fails the whole row, so a caller does not receive a
// message with its texts silently left out. Head and texts use different associated data, which
// keeps one from being opened as the other.
std::expected<OpenedMessage, HubError> open_row(const SqliteHubStore& store, SealedMessage row) {
  HUB_LET(plain, open_sealed(store.row_cipher(), row_aad(row.id), row.sealed));
  if (row.texts) {
    HUB_LET(texts, open_sealed(store.row_cipher(), texts_aad(row.id), *row.texts));
    HUB_LET(whole, joined_objects(*plain, *texts));
    return OpenedMessage{std::move(row.id), std::move(*whole), std::move(row.clear)};
  }
  return OpenedMessage{std::move(row.id), std::move(*plain), std::move(row.clear)};
}

// Writes (or replaces) the long texts of a message; none leaves the head holding everything.
Result texts_put_held(SqliteHubStore& store, core::sqlite::Database& db, std::string_view id,
                      std::string& texts) {
  // The delete matters when a message is replaced: if the old version had long texts and the new
  // one has none, a leftover row would be joined to the new head on the next read.
  if (texts.empty()) {
    HUB_LET(st, db.cached("DELETE FROM message_texts WHERE message_id = ?1"));
    HUB_TRY(bind_all(**st, id));
    HUB_TRY((*st)->execute());
    return {};
  }
  // The texts are sealed under the message's own id with their own associated data, which open_row
  // must rebuild exactly.
  HUB_LET(sealed, seal_row_json(store.row_cipher(), texts_aad(id), texts));
  HUB_LET(st, db.cached("INSERT OR REPLACE INTO message_texts (message_id, payload_nonce, payload_ct) "
                        "VALUES (?1, ?2, ?3)"));
  HUB_TRY(bind_all(**st, id, nonce_view(*sealed), core::ByteView(sealed->ciphertext)));
  HUB_TRY((*st)->execute());
  return {};
}

// Runs a prepared message read expecting at most one row on a held connection.
template <class... Args>
std::expected<std::optional<SealedMessage>, HubError> one_sealed_held(core::sqlite::Database& db,
                                                                      const char* sql,
                                                                      const Args&... args) {
  // No row gives an empty optional rather than an error. The row is copied out of the statement
  // here but stays sealed, which lets the caller decide when to open it.
  HUB_LET(st, db.cached(sql));
  HUB_TRY(bind_all(**st, args...));
  HUB_LET(row, (*st)->step());
  if (!*row) return std::nullopt;
  return std::optional<SealedMessage>(read_row(**st));
}

// Keeps three outcomes apart: a failed read or a failed opening is an error, a row that was not
// found is an empty optional, and anything else is the opened message.
Opened open_one(SqliteHubStore& store, std::expected<std::optional<SealedMessage>, HubError> found) {
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<OpenedMessage>{};
  HUB_LET(opened, open_row(store, std::move(**found)));
  return std::optional<OpenedMessage>(std::move(*opened));
}

// The same, taking the lock for the read only; the row is opened after it is released.
template <class... Args>
Opened one_message(SqliteHubStore& store, const char* sql, const Args&... args) {
  // Declared outside the block so that the sealed row outlives the connection hold.
  std::expected<std::optional<SealedMessage>, HubError> found;
  {
    auto db = store.exec();
    found = one_sealed_held(*db, sql, args...);
  }
  return open_one(store, std::move(found));
}

constexpr const char* message_by_external_id_sql =
    MESSAGE_READ_SQL "WHERE external_message_id = ?1 AND channel_account_id = ?2 "
    "ORDER BY received_at_ms DESC LIMIT 1";

constexpr const char* message_by_idempotency_sql = MESSAGE_READ_SQL "WHERE idempotency_key = ?1";

// Runs a query whose first column is the count. No row counts as 0, and the signed SQLite integer
// goes through clamp_u64 before it is returned.
template <class... Args>
std::expected<std::uint64_t, HubError> count_of(SqliteHubStore& store, const char* sql,
                                                const Args&... args) {
  auto db = store.exec();
  HUB_LET(st, db->cached(sql));
  HUB_TRY(bind_all(**st, args...));
  HUB_LET(row, (*st)->step());
  return *row ? clamp_u64((*st)->column_int64(0)) : 0;
}

template <class... Args>
std::expected<bool, HubError> changed_one(SqliteHubStore& store, const char* sql,
                                          const Args&... args) {
  auto db = store.exec();
  HUB_LET(st, db->cached(sql));
  HUB_TRY(bind_all(**st, args...));
  HUB_LET(changed, (*st)->execute());
  return *changed > 0;
}

// Keeps "no bound given" distinct from a bound of 0: the first becomes SQL NULL in bind_opt_i64,
// the second an ordinary value.
std::optional<std::int64_t> opt_i64(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return clamp_i64(*v);
}

Result bind_opt_i64(core::sqlite::Statement& s, int index, std::optional<std::int64_t> v) {
  return v ? s.bind_int64(index, *v) : s.bind_null(index);
}

}  // namespace

std::expected<bool, HubError> message_insert(SqliteHubStore& store, const MessageColumns& c,
                                             MessagePayload& payload) {
  auto db = store.exec();
  return message_insert_held(store, *db, c, payload);
}

// Inserts a message unless the table's uniqueness rules already hold a conflicting row; then it
// answers false and leaves the existing row and its long texts alone. The three lookup values are
// stored blind, each under its own label, so a lookup must use the same label to find them. When a
// tag is passed, it receives the nonce of the stored head for a later message_head_swap_held.
std::expected<bool, HubError> message_insert_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                  const MessageColumns& c, MessagePayload& payload,
                                                  HeadTag* tag) {
  HUB_LET(sealed, seal_row_json(store.row_cipher(), row_aad(c.id), payload.head));
  HUB_LET(st, db.cached(
                  "INSERT OR IGNORE INTO messages (id, channel_account_id, external_message_id, "
                  "idempotency_key, thread_id, received_at_ms, payload_nonce, payload_ct, place) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  // received_at_ms goes in unchanged as a signed value (the record's u64 bit pattern).
  HUB_TRY(bind_all(**st, std::string_view(c.id), std::string_view(c.channel_account_id),
                   store.blind(blind_label::external_message_id, c.external_message_id),
                   store.blind(blind_label::idempotency_key, c.idempotency_key),
                   store.blind(blind_label::thread_id, c.thread_id),
                   static_cast<std::int64_t>(c.received_at_ms), nonce_view(*sealed),
                   core::ByteView(sealed->ciphertext), c.place));
  HUB_LET(changed, (*st)->execute());
  // The insert was ignored, so the long texts will not be sealed and stored; they are wiped here
  // because they skip texts_put_held. The tag is left unfilled on this path.
  if (*changed != 1) {
    wipe_string(payload.texts);
    return false;
  }
  HUB_TRY(texts_put_held(store, db, c.id, payload.texts));
  if (tag) tag->nonce.assign(sealed->nonce.begin(), sealed->nonce.end());
  return true;
}

// Replaces the head and place of a message as a compare-and-swap on the nonce. The tag names the
// head the caller worked from; if that row has since been resealed under another nonce, or is
// gone, the update matches nothing and the answer is false. The long texts are not touched, so the
// new head must still fit the texts stored beside it.
std::expected<bool, HubError> message_head_swap_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                     std::string_view message_id,
                                                     const std::optional<std::string>& place, std::string& head,
                                                     const HeadTag& tag) {
  HUB_LET(sealed, seal_row_json(store.row_cipher(), row_aad(message_id), head));
  // The old nonce is part of the WHERE clause, so check and write are one statement and no
  // separate read is needed.
  HUB_LET(st, db.cached("UPDATE messages SET payload_nonce = ?1, payload_ct = ?2, place = ?3 WHERE id = ?4 AND "
                        "payload_nonce = ?5"));
  HUB_TRY(bind_all(**st, nonce_view(*sealed), core::ByteView(sealed->ciphertext), place, message_id,
                   core::ByteView(tag.nonce)));
  HUB_LET(changed, (*st)->execute());
  return *changed == 1;
}

// The connection is given back before the payload is opened; message_get_held does the same lookup
// but opens while its caller still has the connection.
Opened message_get(SqliteHubStore& store, std::string_view message_id) {
  return one_message(store, message_by_id_sql, message_id);
}

// An external id may match several rows of an account; the one received last is chosen. The
// account id is compared in clear, the external id by its blind value.
Opened message_by_external_id(SqliteHubStore& store, std::string_view channel_account_id,
                              std::string_view external_message_id) {
  return one_message(store, message_by_external_id_sql,
                     store.blind(blind_label::external_message_id, external_message_id),
                     channel_account_id);
}

// Looks across all accounts, since the key is the sole condition.
Opened message_by_idempotency(SqliteHubStore& store, std::string_view idempotency_key) {
  return one_message(store, message_by_idempotency_sql,
                     store.blind(blind_label::idempotency_key, idempotency_key));
}

Opened message_get_held(SqliteHubStore& store, core::sqlite::Database& db, std::string_view message_id) {
  return open_one(store, one_sealed_held(db, message_by_id_sql, message_id));
}

Opened message_by_external_id_held(SqliteHubStore& store, core::sqlite::Database& db,
                                   std::string_view channel_account_id, std::string_view external_message_id) {
  return open_one(store, one_sealed_held(db, message_by_external_id_sql,
                                         store.blind(blind_label::external_message_id, external_message_id),
                                         channel_account_id));
}

Opened message_by_idempotency_held(SqliteHubStore& store, core::sqlite::Database& db,
                                   std::string_view idempotency_key) {
  return open_one(store, one_sealed_held(db, message_by_idempotency_sql,
                                         store.blind(blind_label::idempotency_key, idempotency_key)));
}

std::expected<bool, HubError> message_replace_by_idempotency(
    SqliteHubStore& store, std::string_view idempotency_key,
    const std::optional<std::string>& place, MessagePayload& payload) {
  auto db = store.exec();
  return message_replace_by_idempotency_held(store, *db, idempotency_key, place, payload);
}

// Gives the row with this idempotency key a new payload and place. Its id, account, external id,
// thread and receive time columns keep the values of the insert, so its position in the thread
// does not move even if the new payload names another time.
std::expected<bool, HubError> message_replace_by_idempotency_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                                  std::string_view idempotency_key,
                                                                  const std::optional<std::string>& place,
                                                                  MessagePayload& payload) {
  std::string id;
  {
    // The id is needed before sealing, because the associated data is built from it and not from
    // the idempotency key.
    HUB_LET(st, db.cached("SELECT id FROM messages WHERE idempotency_key = ?1"));
    HUB_TRY(bind_all(**st, store.blind(blind_label::idempotency_key, idempotency_key)));
    HUB_LET(row, (*st)->step());
    // Without a matching row nothing gets sealed, so both plain payload parts are wiped here.
    if (!*row) {
      wipe_string(payload.head);
      wipe_string(payload.texts);
      return false;
    }
    id = (*st)->column_text(0);
  }
  // The row keeps opening under its own id, whatever id the new record carries.
  HUB_LET(sealed, seal_row_json(store.row_cipher(), row_aad(id), payload.head));
  HUB_LET(st, db.cached(
                  "UPDATE messages SET payload_nonce = ?1, payload_ct = ?2, place = ?3 WHERE id = ?4"));
  HUB_TRY(bind_all(**st, nonce_view(*sealed), core::ByteView(sealed->ciphertext), place,
                   std::string_view(id)));
  HUB_TRY((*st)->execute());
  // Runs even when the new texts are empty, since that call is also what removes the previous
  // ones.
  HUB_TRY(texts_put_held(store, db, id, payload.texts));
  return false;
}

std::expected<bool, HubError> message_in_place(SqliteHubStore& store, std::string_view message_id) {
  auto db = store.exec();
  return message_in_place_held(*db, message_id);
}

// True when the message's place is "sent". SQL compares a null place to NULL, which is why the
// null check is there; such a row gives false, as does an unknown id.
std::expected<bool, HubError> message_in_place_held(core::sqlite::Database& db, std::string_view message_id) {
  HUB_LET(st, db.cached("SELECT place = ?2 FROM messages WHERE id = ?1"));
  HUB_TRY(bind_all(**st, message_id, std::string_view("sent")));
  HUB_LET(row, (*st)->step());
  return *row && !(*st)->column_is_null(0) && (*st)->column_int64(0) != 0;
}

std::expected<bool, HubError> message_delete(SqliteHubStore& store,
                                             std::string_view channel_account_id,
                                             std::string_view message_id) {
  auto db = store.exec();
  return message_delete_held(*db, channel_account_id, message_id);
}

// The account must match as well as the id, so an id belonging to another account deletes nothing
// and gives false.
std::expected<bool, HubError> message_delete_held(core::sqlite::Database& db, std::string_view channel_account_id,
                                                  std::string_view message_id) {
  HUB_LET(st, db.cached("DELETE FROM messages WHERE id = ?1 AND channel_account_id = ?2"));
  HUB_TRY(bind_all(**st, message_id, channel_account_id));
  HUB_LET(changed, (*st)->execute());
  return *changed > 0;
}

// The strict form of thread_message_rows: the first row that does not open fails the whole page.
// Use the other function where one damaged message should not hide its neighbours.
std::expected<std::vector<OpenedMessage>, HubError> thread_messages(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    const std::optional<MessagePageCursor>& cursor, std::uint64_t limit) {
  HUB_LET(rows, thread_message_rows(store, channel_account_id, thread_id, cursor, limit));
  std::vector<OpenedMessage> out;
  out.reserve(rows->size());
  for (PageMessage& row : *rows) {
    if (!row.opened) return std::unexpected(std::move(row.opened.error()));
    out.push_back(std::move(*row.opened));
  }
  return out;
}

namespace {

// Each row opened on its own, so one that does not open leaves the others as they are.
std::vector<PageMessage> opened_each(const SqliteHubStore& store, std::vector<SealedMessage> sealed) {
  std::vector<PageMessage> out;
  out.reserve(sealed.size());
  for (SealedMessage& row : sealed) {
    // The id is copied before the row is moved into open_row, so a row that fails to open can
    // still be named in the result.
    std::string id = row.id;
    // Undoes the signed cast made at insert, giving back the original 64 bits.
    const auto received = static_cast<std::uint64_t>(row.clear.received_at_ms);
    out.push_back(PageMessage{std::move(id), received, open_row(store, std::move(row))});
  }
  return out;
}

}  // namespace

// Answers one page of a thread, newest first, with success or error kept per message. The sealed
// rows are collected under the connection hold and opened after it ends, so decrypting a long page
// does not keep other users of the connection waiting.
std::expected<std::vector<PageMessage>, HubError> thread_message_rows(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    const std::optional<MessagePageCursor>& cursor, std::uint64_t limit) {
  std::vector<SealedMessage> sealed;
  {
  auto db = store.exec();
  HUB_LET(st, db->cached(thread_messages_sql));
  // The table holds the thread id only in blind form, so the plain id must be turned into the same
  // index value before it can match.
  std::string index = store.blind(blind_label::thread_id, thread_id);
  if (cursor) {
    HUB_TRY(bind_all(**st, channel_account_id, std::string_view(index),
                     clamp_i64(cursor->received_at_ms), std::string_view(cursor->id),
                     clamp_i64(limit), std::int64_t{0}));
  } else {
    // On the first page the flag of 1 makes the cursor condition true by itself; the time and id
    // are fillers that keep the parameter count the same.
    HUB_TRY(bind_all(**st, channel_account_id, std::string_view(index), std::int64_t{INT64_MAX},
                     std::string_view(""), clamp_i64(limit), std::int64_t{1}));
  }
  while (true) {
    HUB_LET(row, (*st)->step());
    if (!*row) break;
    sealed.push_back(read_row(**st));
  }
  }
  return opened_each(store, std::move(sealed));
}

// Reads all messages of a thread without their long texts, in no particular order and without a
// limit. Selecting NULL for the text columns makes read_row and open_row treat the head as the
// whole message, so fields kept in the long texts are absent from these results.
std::expected<std::vector<ThreadHead>, HubError> thread_heads(SqliteHubStore& store,
                                                              std::string_view channel_account_id,
                                                              std::string_view thread_id) {
  std::vector<SealedMessage> sealed;
  // Runs in step with the sealed rows: entry i belongs to row i, so both must be pushed together.
  // A message without a meta row has a null flag, which COALESCE turns into "not unread".
  std::vector<bool> unread;
  {
    auto db = store.exec();
    // Two empty text columns where read_row looks for the long texts; the unread flag after them.
    HUB_LET(st, db->cached("SELECT m.id, m.payload_nonce, m.payload_ct, m.channel_account_id, "
                           "m.external_message_id, m.idempotency_key, m.thread_id, m.received_at_ms, NULL, "
                           "NULL, COALESCE(mm.unread = 1, 0) FROM messages m LEFT JOIN message_meta mm ON "
                           "mm.message_id = m.id WHERE m.channel_account_id = ?1 AND m.thread_id = ?2"));
    HUB_TRY(bind_all(**st, channel_account_id, store.blind(blind_label::thread_id, thread_id)));
    while (true) {
      HUB_LET(row, (*st)->step());
      if (!*row) break;
      sealed.push_back(read_row(**st));
      unread.push_back((*st)->column_int64(10) != 0);
    }
  }
  std::vector<ThreadHead> out;
  out.reserve(sealed.size());
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string id = sealed[i].id;
    out.push_back(ThreadHead{std::move(id), unread[i], open_row(store, std::move(sealed[i]))});
  }
  return out;
}

// Pages by time alone. The empty id in the cursor sorts before any other text, so no message at
// exactly before_ms passes the tie rule: with before_ms 200, a message at 200 is left out and one
// at 199 is included.
std::expected<std::vector<OpenedMessage>, HubError> thread_messages_opt(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    std::optional<std::uint64_t> before_ms, std::uint64_t limit) {
  std::optional<MessagePageCursor> cursor;
  if (before_ms) cursor = MessagePageCursor{"", *before_ms};
  return thread_messages(store, channel_account_id, thread_id, cursor, limit);
}

// Lists threads by latest activity in three steps: read a page of summaries, fetch the newest
// message each one names, then open those messages after the connection is released. The cursor's
// thread index is compared with the stored column directly, so it must be the blind value handed
// out in an earlier row, not a plain thread id.
std::expected<std::vector<ThreadRow>, HubError> threads_page(
    SqliteHubStore& store, const std::optional<std::string>& channel_account_id,
    const std::optional<std::string>& place, const std::optional<ThreadPageCursor>& cursor,
    std::uint64_t limit) {
  struct Summary {
    std::string ch, th, place;
    std::int64_t last_at, cnt, unread;
    SealedMessage latest;
  };
  std::vector<Summary> summaries;
  {
    auto db = store.exec();
    {
      HUB_LET(st, db->cached(threads_page_sql[channel_account_id ? 1 : 0][place ? 1 : 0]));
      const bool first_page = !cursor.has_value();
      HUB_TRY(bind_all(**st, channel_account_id,
                       first_page ? std::int64_t{INT64_MAX} : clamp_i64(cursor->last_at_ms),
                       std::string_view(first_page ? "" : cursor->channel_account_id),
                       std::string_view(first_page ? "" : cursor->thread_index),
                       flag(first_page), clamp_i64(limit), place));
      while (true) {
        HUB_LET(row, (*st)->step());
        if (!*row) break;
        Summary s{(*st)->column_text(0), (*st)->column_text(1), (*st)->column_text(5),
                  (*st)->column_int64(2), (*st)->column_int64(3), (*st)->column_int64(4), {}};
        // Just the id is known at this point; the second loop overwrites the whole sealed row once
        // it has been read.
        s.latest.id = (*st)->column_text(6);
        summaries.push_back(std::move(s));
      }
    }
    // Same hold: no writer can remove a thread between its summary and its newest message. The
    // summary names that message, so each read is one primary-key lookup.
    HUB_LET(newest, db->cached(message_by_id_sql));
    // One cached statement serves all summaries. It is reset at the start of each round because
    // SQLite rejects new bindings on a statement that has been stepped and not reset.
    for (Summary& s : summaries) {
      (*newest)->reset();
      HUB_TRY(bind_all(**newest, std::string_view(s.latest.id)));
      HUB_LET(row, (*newest)->step());
      if (!*row)
        return std::unexpected(HubError::storage(
            core::SqliteFailure{0, "the newest message of a listed thread is missing"}));
      s.latest = read_row(**newest);
    }
  }
  std::vector<ThreadRow> out;
  out.reserve(summaries.size());
  for (Summary& s : summaries) {
    // As in the thread page, the id is saved before the move, and an opening error stays inside
    // its own row so the other threads still appear.
    std::string id = s.latest.id;
    out.push_back(ThreadRow{std::move(id), open_row(store, std::move(s.latest)), std::move(s.ch),
                            std::move(s.th), std::move(s.place), clamp_u64(s.last_at),
                            clamp_u64(s.cnt), clamp_u64(s.unread)});
  }
  return out;
}

std::expected<std::vector<FolderCount>, HubError> folder_counts(
    SqliteHubStore& store, const std::optional<std::string>& channel_account_id) {
  auto db = store.exec();
  HUB_LET(st, db->cached(folder_counts_sql[channel_account_id ? 1 : 0]));
  HUB_TRY(bind_all(**st, channel_account_id));
  std::vector<FolderCount> out;
  while (true) {
    HUB_LET(row, (*st)->step());
    if (!*row) break;
    out.push_back(FolderCount{(*st)->column_text(0), clamp_u64((*st)->column_int64(1)),
                              clamp_u64((*st)->column_int64(2))});
  }
  return out;
}

// Takes the tally from the summary instead of counting meta rows. A sum over no rows is NULL in
// SQL, so COALESCE makes an unknown thread give 0.
std::expected<std::uint64_t, HubError> thread_unread_count(SqliteHubStore& store,
                                                           std::string_view channel_account_id,
                                                           std::string_view thread_id) {
  return count_of(store,
                  "SELECT COALESCE(SUM(unread), 0) FROM thread_summary WHERE channel_account_id = ?1 AND "
                  "thread_id = ?2",
                  channel_account_id, store.blind(blind_label::thread_id, thread_id));
}

std::expected<std::uint64_t, HubError> channel_unread_count(SqliteHubStore& store,
                                                            std::string_view channel_account_id) {
  return count_of(store, "SELECT COALESCE(SUM(unread), 0) FROM folder_tally WHERE channel_account_id = ?1",
                  channel_account_id);
}

// Answers the unread messages oldest first. The time bound is inclusive, so up_to_ms 200 takes in
// a message received at exactly 200; without a bound ?3 is NULL and all unread ones match. The
// inner join leaves out messages that have no meta row.
std::expected<std::vector<std::string>, HubError> thread_unread_ids(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    std::optional<std::uint64_t> up_to_ms) {
  auto db = store.exec();
  HUB_LET(st, db->cached(
                  "SELECT m.id FROM messages m JOIN message_meta mm ON mm.message_id = m.id "
                  "WHERE m.channel_account_id = ?1 AND m.thread_id = ?2 AND mm.unread = 1 AND "
                  "(?3 IS NULL OR m.received_at_ms <= ?3) ORDER BY m.received_at_ms ASC, m.id ASC"));
  HUB_TRY(bind_all(**st, channel_account_id, store.blind(blind_label::thread_id, thread_id)));
  // Bound separately at its own index, after bind_all has filled positions 1 and 2.
  HUB_TRY(bind_opt_i64(**st, 3, opt_i64(up_to_ms)));
  std::vector<std::string> out;
  while (true) {
    HUB_LET(row, (*st)->step());
    if (!*row) break;
    out.push_back((*st)->column_text(0));
  }
  return out;
}

std::expected<std::optional<core::SecretBytes>, HubError> meta_get(SqliteHubStore& store,
                                                                   std::string_view message_id) {
  auto db = store.exec();
  return meta_get_held(store, *db, message_id);
}

namespace {

constexpr const char* meta_get_sql = "SELECT payload_nonce, payload_ct FROM message_meta WHERE message_id = ?1";

// Overwrites all stored columns of an existing row, including the account and the unread flag, so
// a caller must supply complete values rather than just the changed ones.
constexpr const char* meta_upsert_sql =
    "INSERT INTO message_meta (message_id, channel_account_id, send_state, "
    "updated_at_ms, payload_nonce, payload_ct, unread) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7) ON CONFLICT(message_id) DO UPDATE SET channel_account_id = "
    "excluded.channel_account_id, send_state = excluded.send_state, updated_at_ms = "
    "excluded.updated_at_ms, payload_nonce = excluded.payload_nonce, payload_ct = "
    "excluded.payload_ct, unread = excluded.unread";

}  // namespace

// A message without a meta row gives an empty optional, while a row that cannot be opened is an
// error; a caller can therefore tell "nothing recorded yet" from "unreadable".
std::expected<std::optional<core::SecretBytes>, HubError> meta_get_held(SqliteHubStore& store,
                                                                        core::sqlite::Database& db,
                                                                        std::string_view message_id) {
  SealedColumns sealed;
  {
    HUB_LET(st, db.cached(meta_get_sql));
    HUB_TRY(bind_all(**st, message_id));
    HUB_LET(row, (*st)->step());
    if (!*row) return std::optional<core::SecretBytes>{};
    sealed = read_sealed(**st, 0);
  }
  HUB_LET(plain, open_sealed(store.row_cipher(), table_aad(aad_label::message_meta, message_id), sealed));
  return std::optional<core::SecretBytes>(std::move(*plain));
}

// Holds the connection across read, change and write, so another user of it cannot slip an update
// in between and have it overwritten.
std::expected<bool, HubError> meta_modify(SqliteHubStore& store, std::string_view message_id,
                                          std::string_view channel_account_id, const MetaChange& change) {
  auto db = store.exec();
  return meta_modify_held(store, *db, message_id, channel_account_id, change);
}

std::expected<bool, HubError> meta_modify_held(SqliteHubStore& store, core::sqlite::Database& db,
                                               std::string_view message_id, std::string_view channel_account_id,
                                               const MetaChange& change) {
  // The change function sees the current JSON, or an empty optional when there is no row, and so
  // decides about creation as well as update. If it answers nothing, the row stays as it is and
  // the result is false; if it fails, its error is passed on before anything is written.
  HUB_LET(plain, meta_get_held(store, db, message_id));
  HUB_LET(write, change(*plain));
  if (!*write) return false;
  HUB_TRY(meta_put_held(store, db, message_id, channel_account_id, (*write)->columns, (*write)->json));
  return true;
}

std::expected<void, HubError> meta_put(SqliteHubStore& store, std::string_view message_id,
                                       std::string_view channel_account_id,
                                       const MetaColumns& c, std::string& json) {
  auto db = store.exec();
  return meta_put_held(store, *db, message_id, channel_account_id, c, json);
}

// The JSON is sealed under the meta table's label plus the message id, matching meta_get_held.
// Send state, update time and unread flag are also stored outside the seal, where SQL can filter
// on them.
std::expected<void, HubError> meta_put_held(SqliteHubStore& store, core::sqlite::Database& db,
                                            std::string_view message_id, std::string_view channel_account_id,
                                            const MetaColumns& c, std::string& json) {
  HUB_LET(sealed, seal_row_json(store.row_cipher(), table_aad(aad_label::message_meta, message_id), json));
  HUB_LET(st, db.cached(meta_upsert_sql));
  HUB_TRY(bind_all(**st, message_id, channel_account_id, c.send_state, clamp_i64(c.updated_at_ms),
                   nonce_view(*sealed), core::ByteView(sealed->ciphertext), flag(c.unread)));
  HUB_TRY((*st)->execute());
  return {};
}

std::expected<bool, HubError> meta_delete(SqliteHubStore& store, std::string_view message_id) {
  auto db = store.exec();
  return meta_delete_held(*db, message_id);
}

std::expected<bool, HubError> meta_delete_held(core::sqlite::Database& db, std::string_view message_id) {
  HUB_LET(st, db.cached("DELETE FROM message_meta WHERE message_id = ?1"));
  HUB_TRY(bind_all(**st, message_id));
  HUB_LET(changed, (*st)->execute());
  return *changed > 0;
}

// Each pair is the message id first and the account id second, sorted by message id; the sealed
// payloads are not read.
std::expected<std::vector<std::pair<std::string, std::string>>, HubError> meta_ids_by_state(
    SqliteHubStore& store, std::string_view send_state_word) {
  auto db = store.exec();
  HUB_LET(st, db->cached(
                  "SELECT message_id, channel_account_id FROM message_meta WHERE send_state = ?1 "
                  "ORDER BY message_id"));
  HUB_TRY(bind_all(**st, send_state_word));
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    HUB_LET(row, (*st)->step());
    if (!*row) break;
    out.emplace_back((*st)->column_text(0), (*st)->column_text(1));
  }
  return out;
}

// Checks two records of a send: the external ids bound to dispatch locks, and stored messages
// whose place is "sent". Either one is enough. Both must be searched with and without angle
// brackets, since an id may have been stored in either form.
std::expected<bool, HubError> message_already_sent(SqliteHubStore& store,
                                                   std::string_view channel_account_id,
                                                   std::string_view external_message_id) {
  // Brings the input to one base form: " <x1> " becomes "x1", and the bracketed form "<x1>" is
  // built from that. An id with nothing left after trimming is answered with false before the
  // store is asked.
  std::string_view bare = core::str_trim_angle_brackets(core::trim_white_space(external_message_id));
  if (bare.empty()) return false;
  // g++ 12 reports an overlap inside this inlined string concatenation that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  std::string bracketed = "<" + std::string(bare) + ">";
#pragma GCC diagnostic pop

  auto db = store.exec();
  {
    // Dispatch locks keep the external id in clear, so the plain texts are compared here.
    HUB_LET(st, db->cached(
                    "SELECT EXISTS(SELECT 1 FROM dispatch_locks WHERE channel_account_id = ?1 AND "
                    "external_message_id IN (?2, ?3))"));
    HUB_TRY(bind_all(**st, channel_account_id, bare, std::string_view(bracketed)));
    HUB_LET(row, (*st)->step());
    if (*row && (*st)->column_int64(0) != 0) return true;
  }
  HUB_LET(st, db->cached(
                  "SELECT EXISTS(SELECT 1 FROM messages WHERE channel_account_id = ?1 AND place = "
                  "?2 AND external_message_id IN (?3, ?4))"));
  // Messages keep the external id blind, and a blind value changes with its text, so the bare and
  // bracketed forms each need an index value of their own.
  HUB_TRY(bind_all(**st, channel_account_id, std::string_view("sent"),
                   store.blind(blind_label::external_message_id, bare),
                   store.blind(blind_label::external_message_id, bracketed)));
  HUB_LET(row, (*st)->step());
  return *row && (*st)->column_int64(0) != 0;
}

}  // namespace pellacrest::hub::rows
