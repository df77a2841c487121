/*
 * Forwards each store operation to the row function that implements it, passing the shared store
 * along and handing its value or error back unchanged. Nothing is locked, cached or translated
 * here; locking is left to the functions called.
 */
#include "hub/store/hub_store_port.hpp"

#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::hub {

std::expected<bool, HubError> SqliteHubStorePort::upsert_message(const CanonicalMessage& message) {
  return store_message_upsert(*store_, message);
}

std::expected<std::optional<std::string>, HubError> SqliteHubStorePort::get_sync_cursor(
    std::string_view channel_account_id) {
  return store_sync_cursor_get(*store_, channel_account_id);
}

std::expected<void, HubError> SqliteHubStorePort::put_sync_cursor(
    std::string_view channel_account_id, std::string_view cursor, std::int64_t now_ms) {
  return store_sync_cursor_put(*store_, channel_account_id, cursor, now_ms);
}

std::expected<bool, HubError> SqliteHubStorePort::acquire_dispatch_lock(
    std::string_view lock_id, std::string_view channel_account_id, std::int64_t now_ms) {
  return store_dispatch_lock_acquire(*store_, lock_id, channel_account_id, now_ms);
}

// Once a lock is bound, release_dispatch_lock no longer removes it.
std::expected<void, HubError> SqliteHubStorePort::bind_dispatch_lock(
    std::string_view lock_id, std::string_view external_message_id) {
  return store_dispatch_lock_bind(*store_, lock_id, external_message_id);
}

std::expected<bool, HubError> SqliteHubStorePort::release_dispatch_lock(std::string_view lock_id) {
  return store_dispatch_lock_release(*store_, lock_id);
}

std::expected<std::optional<PeerGrant>, HubError> SqliteHubStorePort::get_peer_grant(
    std::string_view device_id) {
  return store_peer_grant_get(*store_, device_id);
}

std::expected<void, HubError> SqliteHubStorePort::put_peer_grant(const PeerGrant& grant,
                                                                 std::int64_t now_ms) {
  return store_peer_grant_put(*store_, grant, now_ms);
}

std::expected<bool, HubError> SqliteHubStorePort::already_sent(
    std::string_view channel_account_id, std::string_view external_message_id) {
  return store_message_already_sent(*store_, channel_account_id, external_message_id);
}

std::expected<bool, HubError> SqliteHubStorePort::store_message_field_matches(
    std::string_view idempotency_key, std::string_view sender) {
  // The hub:: qualifier is required: inside the class the unqualified name finds this member,
  // which hides the free function taking the store.
  return hub::store_message_field_matches(*store_, idempotency_key, sender);
}

std::expected<bool, HubError> SqliteHubStorePort::message_exists(std::string_view idempotency_key) {
  // The question asked is narrower than the name: false also covers a message that is stored but
  // already triaged or sent by the hub, so it does not prove that the row is absent.
  return store_message_awaits_triage(*store_, idempotency_key);
}

std::expected<void, HubError> SqliteHubStorePort::transaction(const StoreWork& work) {
  // The work runs under a connection hold that is already taken, so it has to use the row
  // operations that accept an open connection.
  return store_transaction(*store_, work);
}

}  // namespace pellacrest::hub
