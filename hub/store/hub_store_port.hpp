// HubStore: the store as the orchestrator sees it (ingest and dispatch), with no SQLite in
// sight. Every operation is synchronous, may wait for the store's connection lock, and answers
// its value or a HubError. SqliteHubStorePort is the one implementation, over the shared store.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub/error.hpp"
#include "hub/records/message_records.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/store_txn.hpp"

namespace pellacrest::hub {

class HubStore {
 public:
  virtual ~HubStore() = default;

  // true when new; a stored message is replaced only by a strictly richer one.
  virtual std::expected<bool, HubError> upsert_message(const CanonicalMessage& message) = 0;
  virtual std::expected<std::optional<std::string>, HubError> get_sync_cursor(
      std::string_view channel_account_id) = 0;
  virtual std::expected<void, HubError> put_sync_cursor(std::string_view channel_account_id,
                                                        std::string_view cursor,
                                                        std::int64_t now_ms) = 0;
  // Exactly one caller gets true for a lock id while the lock exists.
  virtual std::expected<bool, HubError> acquire_dispatch_lock(std::string_view lock_id,
                                                              std::string_view channel_account_id,
                                                              std::int64_t now_ms) = 0;
  virtual std::expected<void, HubError> bind_dispatch_lock(std::string_view lock_id,
                                                           std::string_view external_message_id) = 0;
  virtual std::expected<bool, HubError> release_dispatch_lock(std::string_view lock_id) = 0;
  virtual std::expected<std::optional<PeerGrant>, HubError> get_peer_grant(
      std::string_view device_id) = 0;
  virtual std::expected<void, HubError> put_peer_grant(const PeerGrant& grant,
                                                       std::int64_t now_ms) = 0;
  virtual std::expected<bool, HubError> already_sent(std::string_view channel_account_id,
                                                     std::string_view external_message_id) = 0;
  virtual std::expected<bool, HubError> store_message_field_matches(
      std::string_view idempotency_key, std::string_view sender) = 0;
  // Stored, not triaged and not sent by the hub: ingest triages it again.
  virtual std::expected<bool, HubError> message_exists(std::string_view idempotency_key) = 0;
  // Several row operations in one transaction under one hold of the connection (store_txn.hpp).
  virtual std::expected<void, HubError> transaction(const StoreWork& work) = 0;
};

// The port over a shared SqliteHubStore (the same object, connection and lock the hub state uses).
class SqliteHubStorePort final : public HubStore {
 public:
  explicit SqliteHubStorePort(std::shared_ptr<SqliteHubStore> store) : store_(std::move(store)) {}

  const std::shared_ptr<SqliteHubStore>& store() const noexcept { return store_; }

  std::expected<bool, HubError> upsert_message(const CanonicalMessage& message) override;
  std::expected<std::optional<std::string>, HubError> get_sync_cursor(
      std::string_view channel_account_id) override;
  std::expected<void, HubError> put_sync_cursor(std::string_view channel_account_id,
                                                std::string_view cursor,
                                                std::int64_t now_ms) override;
  std::expected<bool, HubError> acquire_dispatch_lock(std::string_view lock_id,
                                                      std::string_view channel_account_id,
                                                      std::int64_t now_ms) override;
  std::expected<void, HubError> bind_dispatch_lock(std::string_view lock_id,
                                                   std::string_view external_message_id) override;
  std::expected<bool, HubError> release_dispatch_lock(std::string_view lock_id) override;
  std::expected<std::optional<PeerGrant>, HubError> get_peer_grant(
      std::string_view device_id) override;
  std::expected<void, HubError> put_peer_grant(const PeerGrant& grant, std::int64_t now_ms) override;
  std::expected<bool, HubError> already_sent(std::string_view channel_account_id,
                                             std::string_view external_message_id) override;
  std::expected<bool, HubError> store_message_field_matches(std::string_view idempotency_key,
                                                            std::string_view sender) override;
  std::expected<bool, HubError> message_exists(std::string_view idempotency_key) override;
  std::expected<void, HubError> transaction(const StoreWork& work) override;

 private:
  std::shared_ptr<SqliteHubStore> store_;
};

}  // namespace pellacrest::hub
