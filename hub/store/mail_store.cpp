/*
 * Keeps the mail bookkeeping rows: sync cursors, drafts, dispatch locks and skipped messages, plus
 * the reset that clears an account. Functions taking only the store lock the connection
 * themselves; the _held variants work on a connection the caller has already locked, so that
 * several can share one transaction. Draft payloads and skipped-message envelopes are sealed with
 * associated data built from the row's own key, and the same key is needed to open them. The plain
 * draft and list reads copy the sealed columns under the lock and decrypt after letting it go.
 */
#include "hub/store/mail_store.hpp"
#include "hub/store/held_rows.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "hub/store/store_util.hpp"

namespace pellacrest::hub {

using namespace store_detail;

namespace {

// The draft id is part of the associated data, so a payload copied into another draft's row fails
// to open instead of appearing under the wrong id.
std::expected<StoredDraft, HubError> open_draft(SqliteHubStore& store, const std::string& id,
                                                const SealedColumns& sealed) {
  return open_decode(store.row_cipher(), table_aad(aad_label::drafts, id), sealed,
                     stored_draft_decode);
}

// Shared by both draft lookups. The SQL must select the draft id, nonce and ciphertext in that
// order and take a single parameter; only the first matching row is read.
std::expected<std::optional<StoredDraft>, HubError> one_draft(SqliteHubStore& store,
                                                              const char* sql,
                                                              std::string_view key) {
  std::string id;
  SealedColumns sealed;
  {
    // The lock lasts only for this block. Everything needed later is copied out, so decryption
    // does not hold up other users of the connection.
    auto db = store.exec();
    HUB_LET(st, db->cached(sql));
    HUB_TRY(bind_all(**st, key));
    HUB_LET(row, (*st)->step());
    if (!*row) return std::optional<StoredDraft>{};
    // The id comes from the row, not from key, because key may be a blind index while the
    // associated data needs the real draft id.
    id = (*st)->column_text(0);
    sealed = read_sealed(**st, 1);
  }
  HUB_LET(draft, open_draft(store, id, sealed));
  return std::optional<StoredDraft>(std::move(*draft));
}

// Both envelope columns must be present for an envelope to exist.
std::optional<SealedColumns> read_envelope(const core::sqlite::Statement& st, int col) {
  // The nonce must sit at col and the ciphertext at col + 1, which fixes the column order of the
  // SELECT lists that use this.
  if (st.column_is_null(col) || st.column_is_null(col + 1)) return std::nullopt;
  return read_sealed(st, col);
}

std::expected<std::optional<SkipEnvelope>, HubError> open_envelope(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view provider_id,
    const std::optional<SealedColumns>& sealed) {
  // A row without an envelope is normal and gives an empty optional; an envelope that is present
  // but cannot be opened or decoded is an error.
  if (!sealed) return std::optional<SkipEnvelope>{};
  HUB_LET(env, open_decode(store.row_cipher(), skipped_message_aad(channel_account_id, provider_id),
                           *sealed, skip_envelope_decode));
  return std::optional<SkipEnvelope>(std::move(*env));
}

// Brings a stored count into the 32-bit range instead of letting the cast wrap: -3 becomes 0, and
// 5000000000 becomes 4294967295.
std::uint32_t attempts_of(std::int64_t stored) {
  if (stored < 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(stored, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::expected<std::optional<std::string>, HubError> store_sync_cursor_get(
    SqliteHubStore& store, std::string_view channel_account_id) {
  auto db = store.exec();
  HUB_LET(st, db->cached("SELECT cursor_value FROM sync_cursors WHERE channel_account_id = ?1"));
  HUB_TRY(bind_all(**st, channel_account_id));
  HUB_LET(row, (*st)->step());
  // No row means that no cursor was ever stored or that a reset removed it, which callers can tell
  // apart from a stored empty string.
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>((*st)->column_text(0));
}

std::expected<void, HubError> store_sync_cursor_put(SqliteHubStore& store,
                                                    std::string_view channel_account_id,
                                                    std::string_view cursor, std::int64_t now_ms) {
  auto db = store.exec();
  return store_sync_cursor_put_held(*db, channel_account_id, cursor, now_ms);
}

// Replaces whatever cursor is there without comparing cursors or times, so the last call wins even
// if its now_ms is older. The caller holds the connection lock.
std::expected<void, HubError> store_sync_cursor_put_held(core::sqlite::Database& db,
                                                         std::string_view channel_account_id,
                                                         std::string_view cursor, std::int64_t now_ms) {
  HUB_LET(st, db.cached(
                  "INSERT INTO sync_cursors (channel_account_id, cursor_value, updated_at_ms) "
                  "VALUES (?1, ?2, ?3) ON CONFLICT(channel_account_id) DO UPDATE SET "
                  "cursor_value = excluded.cursor_value, updated_at_ms = excluded.updated_at_ms"));
  HUB_TRY(bind_all(**st, channel_account_id, cursor, now_ms));
  HUB_TRY((*st)->execute());
  return {};
}

std::expected<std::optional<StoredDraft>, HubError> store_draft_get(SqliteHubStore& store,
                                                                    std::string_view draft_id) {
  return one_draft(store,
                   "SELECT draft_id, payload_nonce, payload_ct FROM drafts WHERE draft_id = ?1",
                   draft_id);
}

std::expected<std::optional<StoredDraft>, HubError> store_draft_get_by_thread(
    SqliteHubStore& store, std::string_view lookup) {
  // The lookup column holds only blind indexes, so the search value must be computed with the same
  // label as in store_draft_put_held; the plain text would match nothing.
  return one_draft(store, "SELECT draft_id, payload_nonce, payload_ct FROM drafts WHERE lookup = ?1",
                   store.blind(blind_label::draft_lookup, lookup));
}

// The query has no ORDER BY, so callers must not rely on the order of the result. One draft that
// fails to open fails the whole list rather than being left out silently.
std::expected<std::vector<StoredDraft>, HubError> store_drafts_list_all(SqliteHubStore& store) {
  std::vector<std::pair<std::string, SealedColumns>> rows;
  {
    auto db = store.exec();
    HUB_LET(st, db->cached("SELECT draft_id, payload_nonce, payload_ct FROM drafts"));
    while (true) {
      HUB_LET(row, (*st)->step());
      if (!*row) break;
      rows.emplace_back((*st)->column_text(0), read_sealed(**st, 1));
    }
  }
  std::vector<StoredDraft> out;
  out.reserve(rows.size());
  for (const auto& [id, sealed] : rows) {
    HUB_LET(draft, open_draft(store, id, sealed));
    out.push_back(std::move(*draft));
  }
  return out;
}

std::expected<void, HubError> store_draft_put(SqliteHubStore& store, const StoredDraft& draft,
                                              std::string_view lookup) {
  auto db = store.exec();
  return store_draft_put_held(store, *db, draft, lookup);
}

std::expected<void, HubError> store_draft_put_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                   const StoredDraft& draft, std::string_view lookup) {
  // Sealing comes before the write, so a failure here leaves any stored draft as it was.
  HUB_LET(sealed, seal_text(store.row_cipher(), table_aad(aad_label::drafts, draft.draft_id),
                            stored_draft_encode(draft)));
  // On conflict the channel_account_id column is not updated: the row keeps the account it was
  // first inserted with, and store_channel_data_reset deletes by that column. The other columns
  // are replaced regardless of which updated_at_ms is newer.
  HUB_LET(st, db.cached(
                  "INSERT INTO drafts (draft_id, channel_account_id, lookup, updated_at_ms, "
                  "payload_nonce, payload_ct) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(draft_id) "
                  "DO UPDATE SET lookup = excluded.lookup, updated_at_ms = excluded.updated_at_ms, "
                  "payload_nonce = excluded.payload_nonce, payload_ct = excluded.payload_ct"));
  HUB_TRY(bind_all(**st, draft.draft_id, draft.channel_account_id,
                   store.blind(blind_label::draft_lookup, lookup), clamp_i64(draft.updated_at_ms),
                   nonce_view(*sealed), core::ByteView(sealed->ciphertext)));
  HUB_TRY((*st)->execute());
  return {};
}

std::expected<bool, HubError> store_draft_delete(SqliteHubStore& store, std::string_view draft_id) {
  auto db = store.exec();
  HUB_LET(st, db->cached("DELETE FROM drafts WHERE draft_id = ?1"));
  HUB_TRY(bind_all(**st, draft_id));
  HUB_LET(changed, (*st)->execute());
  return *changed > 0;
}

std::expected<bool, HubError> store_dispatch_lock_acquire(SqliteHubStore& store,
                                                          std::string_view lock_id,
                                                          std::string_view channel_account_id,
                                                          std::int64_t now_ms) {
  auto db = store.exec();
  // Taking the lock and testing for it are one statement, so two callers cannot both see it free.
  // If the id is already there the insert is ignored, 0 rows change and the answer is false, not
  // an error; the first holder's account and time stay.
  HUB_LET(st, db->cached(
                  "INSERT OR IGNORE INTO dispatch_locks (dispatch_lock_id, channel_account_id, "
                  "external_message_id, created_at_ms) VALUES (?1, ?2, NULL, ?3)"));
  HUB_TRY(bind_all(**st, lock_id, channel_account_id, now_ms));
  HUB_LET(changed, (*st)->execute());
  return *changed == 1;
}

// Records which message the lock led to and thereby makes the lock permanent for
// store_dispatch_lock_release. An unknown lock id changes no row and is still reported as success.
std::expected<void, HubError> store_dispatch_lock_bind(SqliteHubStore& store,
                                                       std::string_view lock_id,
                                                       std::string_view external_message_id) {
  auto db = store.exec();
  HUB_LET(st, db->cached("UPDATE dispatch_locks SET external_message_id = ?1 WHERE dispatch_lock_id = ?2"));
  HUB_TRY(bind_all(**st, external_message_id, lock_id));
  HUB_TRY((*st)->execute());
  return {};
}

std::expected<bool, HubError> store_dispatch_lock_release(SqliteHubStore& store,
                                                          std::string_view lock_id) {
  auto db = store.exec();
  // The IS NULL condition lets only an unbound lock go. A bound one stays, so acquiring the same
  // id again keeps answering false until store_channel_data_reset removes the account's locks.
  // False here means either no such lock or a bound one.
  HUB_LET(st, db->cached(
                  "DELETE FROM dispatch_locks WHERE dispatch_lock_id = ?1 AND external_message_id "
                  "IS NULL"));
  HUB_TRY(bind_all(**st, lock_id));
  HUB_LET(changed, (*st)->execute());
  return *changed > 0;
}

std::expected<SkippedRow, HubError> store_skipped_record(SqliteHubStore& store,
                                                         std::string_view channel_account_id,
                                                         std::string_view provider_id,
                                                         std::string_view reason, bool retryable,
                                                         std::uint32_t max_attempts,
                                                         std::uint64_t now_ms) {
  auto db = store.exec();
  return store_skipped_record_held(store, *db, channel_account_id, provider_id, reason, retryable,
                                   max_attempts, now_ms);
}

// Counts one more failed attempt for a message: reads the earlier row, derives the new count and
// final flag, then upserts. The steps are separate statements, so the caller must hold the
// connection lock across the whole call or two attempts could be counted as one.
std::expected<SkippedRow, HubError> store_skipped_record_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                              std::string_view channel_account_id,
                                                              std::string_view provider_id, std::string_view reason,
                                                              bool retryable, std::uint32_t max_attempts,
                                                              std::uint64_t now_ms) {
  // These are the values for a first failure: both times are now and the count is 1. An existing
  // row overrides first_at_ms and attempts below.
  SkippedRow out{std::string(channel_account_id), std::string(provider_id), std::string(reason),
                 now_ms, now_ms, 1, false, std::nullopt};
  std::optional<SealedColumns> sealed;
  {
    HUB_LET(st, db.cached(
                    "SELECT first_at_ms, attempts, env_nonce, env_ct FROM skipped_messages WHERE "
                    "channel_account_id = ?1 AND provider_id = ?2"));
    HUB_TRY(bind_all(**st, channel_account_id, provider_id));
    HUB_LET(row, (*st)->step());
    if (*row) {
      out.first_at_ms = clamp_u64((*st)->column_int64(0));
      std::uint32_t before = attempts_of((*st)->column_int64(1));
      // The count stops at the 32-bit maximum. Wrapping round to 0 would make a message that had
      // used up its attempts look fresh again.
      out.attempts = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
      sealed = read_envelope(**st, 2);
    }
  }
  // With max_attempts 3 and a retryable reason, the first two calls give attempts 1 and 2 and
  // final false; the third gives 3 >= 3 and final true. A reason that is not retryable is final at
  // once, as is a max_attempts of 0 or 1. The flag is worked out anew each time, so a later call
  // with a higher limit can clear it.
  out.final = out.attempts >= max_attempts || !retryable;
  // The update leaves out first_at_ms and the envelope columns, so the time of the first failure
  // and an envelope stored earlier survive further attempts.
  HUB_LET(st, db.cached(
                  "INSERT INTO skipped_messages (channel_account_id, provider_id, reason, "
                  "first_at_ms, last_at_ms, attempts, final) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                  "ON CONFLICT(channel_account_id, provider_id) DO UPDATE SET reason = "
                  "excluded.reason, last_at_ms = excluded.last_at_ms, attempts = "
                  "excluded.attempts, final = excluded.final"));
  HUB_TRY(bind_all(**st, channel_account_id, provider_id, reason, clamp_i64(out.first_at_ms),
                   clamp_i64(now_ms), std::int64_t{out.attempts}, flag(out.final)));
  HUB_TRY((*st)->execute());
  // Opened only after the upsert, so an envelope that cannot be read does not keep the attempt
  // from being written, though the call then answers an error.
  HUB_LET(env, open_envelope(store, channel_account_id, provider_id, sealed));
  out.envelope = std::move(*env);
  return out;
}

std::expected<bool, HubError> store_skipped_envelope_put(SqliteHubStore& store,
                                                         std::string_view channel_account_id,
                                                         std::string_view provider_id,
                                                         const SkipEnvelope& envelope) {
  // Tested before locking so that an empty envelope costs no wait for the connection; the held
  // variant repeats the test for callers that reach it directly.
  if (!envelope.from && !envelope.from_name && !envelope.subject && !envelope.date_ms) return false;
  auto db = store.exec();
  return store_skipped_envelope_put_held(store, *db, channel_account_id, provider_id, envelope);
}

std::expected<bool, HubError> store_skipped_envelope_put_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                              std::string_view channel_account_id,
                                                              std::string_view provider_id,
                                                              const SkipEnvelope& envelope) {
  // An envelope with none of the four fields writes nothing, so it cannot replace a fuller one
  // stored before.
  if (!envelope.from && !envelope.from_name && !envelope.subject && !envelope.date_ms) return false;
  HUB_LET(sealed, seal_text(store.row_cipher(), skipped_message_aad(channel_account_id, provider_id),
                            skip_envelope_encode(envelope)));
  // This only updates: the skipped message must have been recorded first. Without its row nothing
  // is stored and the answer is false.
  HUB_LET(st, db.cached(
                  "UPDATE skipped_messages SET env_nonce = ?3, env_ct = ?4 WHERE "
                  "channel_account_id = ?1 AND provider_id = ?2"));
  HUB_TRY(bind_all(**st, channel_account_id, provider_id, nonce_view(*sealed),
                   core::ByteView(sealed->ciphertext)));
  HUB_LET(changed, (*st)->execute());
  return *changed > 0;
}

// Lists an account's skipped messages, oldest first failure first, with provider_id settling equal
// times so that the order is stable. Messages without an envelope are included with it empty,
// while one envelope that fails to open fails the whole list.
std::expected<std::vector<SkippedRow>, HubError> store_skipped_list(
    SqliteHubStore& store, std::string_view channel_account_id) {
  std::vector<std::pair<SkippedRow, std::optional<SealedColumns>>> rows;
  {
    auto db = store.exec();
    HUB_LET(st, db->cached(
                    "SELECT provider_id, reason, first_at_ms, last_at_ms, attempts, final, "
                    "env_nonce, env_ct FROM skipped_messages WHERE channel_account_id = ?1 ORDER BY "
                    "first_at_ms ASC, provider_id ASC"));
    HUB_TRY(bind_all(**st, channel_account_id));
    while (true) {
      HUB_LET(row, (*st)->step());
      if (!*row) break;
      // The initializer is positional and the column numbers follow the SELECT list, so a change
      // to either, or to the field order of SkippedRow, must be matched here.
      SkippedRow r{std::string(channel_account_id), (*st)->column_text(0), (*st)->column_text(1),
                   clamp_u64((*st)->column_int64(2)), clamp_u64((*st)->column_int64(3)),
                   attempts_of((*st)->column_int64(4)), (*st)->column_int64(5) != 0, std::nullopt};
      rows.emplace_back(std::move(r), read_envelope(**st, 6));
    }
  }
  std::vector<SkippedRow> out;
  out.reserve(rows.size());
  for (auto& [row, sealed] : rows) {
    HUB_LET(env, open_envelope(store, channel_account_id, row.provider_id, sealed));
    row.envelope = std::move(*env);
    out.push_back(std::move(row));
  }
  return out;
}

std::expected<bool, HubError> store_skipped_delete(SqliteHubStore& store,
                                                   std::string_view channel_account_id,
                                                   std::string_view provider_id) {
  auto db = store.exec();
  return store_skipped_delete_held(*db, channel_account_id, provider_id);
}

// Deleting the row also forgets its attempt count, first failure time and envelope; if the same
// message is skipped again, it starts at attempt 1.
std::expected<bool, HubError> store_skipped_delete_held(core::sqlite::Database& db,
                                                        std::string_view channel_account_id,
                                                        std::string_view provider_id) {
  HUB_LET(st, db.cached(
                  "DELETE FROM skipped_messages WHERE channel_account_id = ?1 AND provider_id = ?2"));
  HUB_TRY(bind_all(**st, channel_account_id, provider_id));
  HUB_LET(changed, (*st)->execute());
  return *changed > 0;
}

// Removes an account's mail data in one transaction, then shrinks the files so that the deleted
// content does not linger in them. The connection lock is held throughout, so other store
// operations wait for the vacuum too.
std::expected<std::uint64_t, HubError> store_channel_data_reset(
    SqliteHubStore& store, std::string_view channel_account_id) {
  auto db = store.exec();
  std::uint64_t deleted = 0;
  {
    // An early return before the commit drops the transaction and undoes every delete, so an
    // account is never left half cleared.
    HUB_LET(tx, core::sqlite::Transaction::begin(*db));
    {
      // Every thread of the account empties, so its summaries go first; the delete triggers then
      // find nothing to recompute, message by message.
      HUB_LET(st, db->cached("DELETE FROM thread_summary WHERE channel_account_id = ?1"));
      HUB_TRY(bind_all(**st, channel_account_id));
      HUB_TRY((*st)->execute());
    }
    {
      HUB_LET(st, db->cached("DELETE FROM messages WHERE channel_account_id = ?1"));
      HUB_TRY(bind_all(**st, channel_account_id));
      HUB_LET(changed, (*st)->execute());
      // Only rows deleted from messages are counted in the answer; summaries, drafts and the other
      // tables are not.
      deleted = clamp_u64(*changed);
    }
    // Fixed table names only; the account id is always a bound parameter.
    for (const char* table :
         {"sync_cursors", "drafts", "message_meta", "skipped_messages", "dispatch_locks", "folder_tally"}) {
      HUB_LET(st, db->cached(std::string("DELETE FROM ") + table +
                             " WHERE channel_account_id = ?1"));
      HUB_TRY(bind_all(**st, channel_account_id));
      HUB_TRY((*st)->execute());
    }
    // The transaction must be committed and its scope left before the vacuum below, since SQLite
    // refuses VACUUM inside an open transaction.
    HUB_TRY(tx->commit());
  }
  // The deletes are already committed here, so an error from this step means that the files were
  // not fully compacted, not that the rows are still there.
  HUB_TRY(store_checkpoint_vacuum(*db));
  return deleted;
}

}  // namespace pellacrest::hub
