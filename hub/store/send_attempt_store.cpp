/*
 * Records a send attempt in one transaction on one connection, and looks up dispatch locks. The
 * order matters: the earlier attempt goes first, then the new record, its meta and the draft are
 * written. A step that fails returns before the commit.
 */
#include "hub/store/send_attempt_store.hpp"

#include "hub/store/held_rows.hpp"
#include "hub/store/store_util.hpp"

namespace pellacrest::hub {

using namespace store_detail;

std::expected<MessageMeta, HubError> store_send_attempt_write(SqliteHubStore& store, const SendAttemptWrite& w) {
  const CanonicalMessage& m = w.record;
  auto db = store.exec();
  HUB_LET(tx, core::sqlite::Transaction::begin(*db));
  // Deleting first frees the old row's id and key; otherwise a new record sharing either would not
  // be inserted.
  if (w.replaced_message_id) {
    HUB_TRY(rows::message_delete_held(*db, w.draft.channel_account_id, *w.replaced_message_id));
    HUB_TRY(rows::meta_delete_held(*db, *w.replaced_message_id));
  }
  rows::MessageColumns columns{m.id,        m.channel_account_id, m.external_message_id, m.idempotency_key,
                               m.thread_id, m.received_at_ms,     message_place_for(m)};
  rows::MessagePayload message_payload = message_payload_of(m);
  HUB_TRY(rows::message_insert_held(store, *db, columns, message_payload));

  // Read inside the transaction, after the delete: if the replaced id equals the new one, the
  // callback gets no stored meta.
  HUB_LET(plain, rows::meta_get_held(store, *db, m.id));
  HUB_LET(stored, meta_decoded(*plain));
  MessageMeta meta = w.meta(std::move(*stored));
  std::string meta_json = message_meta_encode(meta);
  HUB_TRY(rows::meta_put_held(store, *db, m.id, m.channel_account_id, meta_columns_of(meta), meta_json));

  HUB_TRY(store_draft_put_held(store, *db, w.draft, w.draft_lookup));
  HUB_TRY(tx->commit());
  return meta;
}

std::expected<bool, HubError> store_dispatch_lock_exists(SqliteHubStore& store, std::string_view lock_id) {
  auto db = store.exec();
  HUB_LET(st, db->cached("SELECT EXISTS(SELECT 1 FROM dispatch_locks WHERE dispatch_lock_id = ?1)"));
  HUB_TRY(bind_all(**st, lock_id));
  HUB_LET(row, (*st)->step());
  // EXISTS yields one row holding 0 or 1, so the column decides the answer, not the row's
  // presence.
  return *row && (*st)->column_int64(0) != 0;
}

}  // namespace pellacrest::hub
