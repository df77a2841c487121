/*
 * Each repair first reads a list from the store, then handles one record at a time: if the list
 * cannot be read that repair does nothing, while a failed single write leaves the remaining
 * records to be handled.
 */
#include "hub/runtime/hub_open_repairs.hpp"

#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

void hub_open_fail_interrupted_sends(hub::SqliteHubStore& store, std::uint64_t now_ms) {
  auto queued = hub::store_message_meta_ids_by_state(store, hub::SendState::queued);
  if (!queued) return;
  for (const auto& [message_id, account] : *queued) {
    auto read = hub::store_message_meta_get(store, message_id);
    // A missing or unreadable record is replaced by a default one, so the attempt is still written
    // as failed.
    hub::MessageMeta meta = read && *read ? **read : hub::MessageMeta{};
    meta.send_state = hub::SendState::failed;
    meta.error_code = "interrupted";
    meta.lock_kept = true;
    meta.updated_at_ms = now_ms;
    (void)hub::store_message_meta_put(store, message_id, account, meta);
  }
}

void hub_open_drop_sent_drafts(hub::SqliteHubStore& store) {
  auto drafts = hub::store_drafts_list_all(store);
  if (!drafts) return;
  for (const auto& draft : *drafts) {
    if (!draft.last_attempt_message_id) continue;
    auto meta = hub::store_message_meta_get(store, *draft.last_attempt_message_id);
    // A failed read, an absent record and a record without a send state all keep the draft.
    if (!meta || !*meta || !(*meta)->send_state) continue;
    const auto state = *(*meta)->send_state;
    if (state == hub::SendState::sent || state == hub::SendState::bounced) (void)hub::store_draft_delete(store, draft.draft_id);
  }
}

}  // namespace pellacrest::hub
