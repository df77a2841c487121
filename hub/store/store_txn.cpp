/*
 * Runs a caller's work as one transaction on a connection that is held throughout.
 * store_transaction takes the connection, begins, hands the work a StoreTxn and commits once the
 * work has succeeded and the transaction is still open. The StoreTxn methods pass the held
 * connection on to functions that do not take it themselves. Writes go through still_open first,
 * and message lookups share one path that opens and decodes the row.
 */
#include "hub/store/store_txn.hpp"

#include "hub/store/held_rows.hpp"
#include "hub/store/store_util.hpp"

namespace pellacrest::hub {

using namespace store_detail;

namespace {

// Turns a lookup's result into a message while keeping its three outcomes: error, no row, row. The
// error test must come first, since the optional inside may only be looked at when the lookup
// succeeded.
std::expected<std::optional<CanonicalMessage>, HubError> decoded(const SqliteHubStore& store, rows::Opened opened) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<CanonicalMessage>{};
  HUB_LET(message, message_opened(store, **opened));
  return std::optional<CanonicalMessage>(std::move(*message));
}

}  // namespace

// SQLite can roll a transaction back by itself after some errors, such as a full disk. The
// connection is then in autocommit, where each further write would be committed alone. Asking the
// connection itself catches this even when the work ignored the failed call.
std::expected<void, HubError> StoreTxn::still_open() const {
  if (db_.in_transaction()) return {};
  return std::unexpected(HubError::storage(
      core::sqlite::error_from_code(1, "the transaction was ended by an earlier failure")));
}

std::expected<bool, HubError> StoreTxn::message_upsert(const CanonicalMessage& message, rows::HeadTag* tag) {
  HUB_TRY(still_open());
  return store_message_upsert_held(store_, db_, message, tag);
}

std::expected<bool, HubError> StoreTxn::message_head_update(const CanonicalMessage& message,
                                                            const rows::HeadTag& tag) {
  HUB_TRY(still_open());
  return store_message_head_update_held(store_, db_, message, tag);
}

// The lookups do not call still_open, as they write nothing. They run on the held connection and
// so see the rows this transaction has already written.
std::expected<std::optional<CanonicalMessage>, HubError> StoreTxn::message_get(std::string_view message_id) {
  return decoded(store_, rows::message_get_held(store_, db_, message_id));
}

std::expected<std::optional<CanonicalMessage>, HubError> StoreTxn::message_by_external_id(
    std::string_view channel_account_id, std::string_view external_message_id) {
  return decoded(store_, rows::message_by_external_id_held(store_, db_, channel_account_id, external_message_id));
}

std::expected<std::optional<CanonicalMessage>, HubError> StoreTxn::message_by_idempotency(
    std::string_view idempotency_key) {
  return decoded(store_, rows::message_by_idempotency_held(store_, db_, idempotency_key));
}

// Gets the connection but not the store, so the answer comes without the row cipher.
std::expected<bool, HubError> StoreTxn::message_in_sent_place(std::string_view message_id) {
  return rows::message_in_place_held(db_, message_id);
}

// The optional is passed on as it is, so message_sender_is decides what a missing message means. A
// failed lookup leaves as an error before that.
std::expected<bool, HubError> StoreTxn::message_field_matches(std::string_view idempotency_key,
                                                              std::string_view sender) {
  HUB_LET(message, message_by_idempotency(idempotency_key));
  return message_sender_is(*message, sender);
}

std::expected<bool, HubError> StoreTxn::message_awaits_triage(std::string_view idempotency_key) {
  HUB_LET(message, message_by_idempotency(idempotency_key));
  // The hub:: prefix is needed: inside the class the plain name finds this method, which hides the
  // free function.
  return hub::message_awaits_triage(*message);
}

std::expected<std::optional<MessageMeta>, HubError> StoreTxn::meta_get(std::string_view message_id) {
  HUB_LET(plain, rows::meta_get_held(store_, db_, message_id));
  return meta_decoded(*plain);
}

// The columns and the JSON are both derived from the same meta, so that what SQL sees agrees with
// the full record.
std::expected<void, HubError> StoreTxn::meta_put(std::string_view message_id, std::string_view channel_account_id,
                                                 const MessageMeta& meta) {
  HUB_TRY(still_open());
  std::string json = message_meta_encode(meta);
  return rows::meta_put_held(store_, db_, message_id, channel_account_id, meta_columns_of(meta), json);
}

std::expected<bool, HubError> StoreTxn::meta_modify(std::string_view message_id, std::string_view channel_account_id,
                                                    const MessageMetaChange& change) {
  HUB_TRY(still_open());
  return store_message_meta_modify_held(store_, db_, message_id, channel_account_id, change);
}

// Has no check of its own because meta_modify makes it before writing.
std::expected<bool, HubError> StoreTxn::set_unread(std::string_view message_id, std::string_view channel_account_id,
                                                   bool unread, std::uint64_t now_ms) {
  return meta_modify(message_id, channel_account_id, unread_change(unread, now_ms));
}

// Putting the cursor in the same work as the messages it covers ties them together: if the work
// fails, the cursor does not move past messages that were rolled back.
std::expected<void, HubError> StoreTxn::sync_cursor_put(std::string_view channel_account_id, std::string_view cursor,
                                                        std::int64_t now_ms) {
  HUB_TRY(still_open());
  return store_sync_cursor_put_held(db_, channel_account_id, cursor, now_ms);
}

std::expected<SkippedRow, HubError> StoreTxn::skipped_record(std::string_view channel_account_id,
                                                             std::string_view provider_id, std::string_view reason,
                                                             bool retryable, std::uint32_t max_attempts,
                                                             std::uint64_t now_ms) {
  HUB_TRY(still_open());
  return store_skipped_record_held(store_, db_, channel_account_id, provider_id, reason, retryable, max_attempts,
                                   now_ms);
}

std::expected<bool, HubError> StoreTxn::skipped_envelope_put(std::string_view channel_account_id,
                                                             std::string_view provider_id,
                                                             const SkipEnvelope& envelope) {
  HUB_TRY(still_open());
  return store_skipped_envelope_put_held(store_, db_, channel_account_id, provider_id, envelope);
}

std::expected<bool, HubError> StoreTxn::skipped_delete(std::string_view channel_account_id,
                                                       std::string_view provider_id) {
  HUB_TRY(still_open());
  return store_skipped_delete_held(db_, channel_account_id, provider_id);
}

std::expected<void, HubError> store_transaction(SqliteHubStore& store, const StoreWork& work) {
  // Waits for a check under way without holding the connection, so pages go on meanwhile.
  HUB_TRY(store.writes_allowed());
  auto db = store.exec();
  // tx is declared after db and so is destroyed before it. On an early return the rollback
  // therefore happens while the connection is still held, and nobody else can use it half way.
  HUB_LET(tx, core::sqlite::Transaction::begin(*db));
  StoreTxn txn(store, *db);
  HUB_TRY(work(txn));
  // The work may have swallowed a failed write and answered success. This check turns a
  // transaction that has already ended into an error, so the caller is not told that lost rows
  // were stored.
  HUB_TRY(txn.still_open());
  HUB_TRY(tx->commit());
  return {};
}

}  // namespace pellacrest::hub
