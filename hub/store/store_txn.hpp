// Several row operations in one transaction under one hold of the store's connection lock. The
// work runs synchronously (nothing can be awaited inside) and commits only when it answers
// success; a failure or a throw rolls everything back. Every write checks that the transaction is
// still open first, so once SQLite has ended it on its own no row slips out in autocommit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"
#include "hub/error.hpp"
#include "hub/records/message_records.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

// The operations of message_store.hpp and mail_store.hpp of the same names, on the held
// connection. Valid only inside the work it was handed to; the work must not call any function
// that takes the store's lock itself (that would wait for ever).
class StoreTxn {
 public:
  StoreTxn(const StoreTxn&) = delete;
  StoreTxn& operator=(const StoreTxn&) = delete;

  SqliteHubStore& store() noexcept { return store_; }

  // store_message_upsert: true for a new row; a stored one is replaced only by a richer one.
  // With a tag, the seal of a row written afresh is kept in it for message_head_update.
  std::expected<bool, HubError> message_upsert(const CanonicalMessage& message, rows::HeadTag* tag = nullptr);
  // The message upserted with `tag`, changed since only outside its long texts (original_text,
  // full_text), which it need not carry: its head alone is written again, unless the row
  // changed in between or the tag is empty; then the ordinary rule decides with the stored texts.
  std::expected<bool, HubError> message_head_update(const CanonicalMessage& message, const rows::HeadTag& tag);
  std::expected<std::optional<CanonicalMessage>, HubError> message_get(std::string_view message_id);
  std::expected<std::optional<CanonicalMessage>, HubError> message_by_external_id(
      std::string_view channel_account_id, std::string_view external_message_id);
  std::expected<std::optional<CanonicalMessage>, HubError> message_by_idempotency(std::string_view idempotency_key);
  // The row's place is "sent".
  std::expected<bool, HubError> message_in_sent_place(std::string_view message_id);
  std::expected<bool, HubError> message_field_matches(std::string_view idempotency_key, std::string_view sender);
  std::expected<bool, HubError> message_awaits_triage(std::string_view idempotency_key);

  std::expected<std::optional<MessageMeta>, HubError> meta_get(std::string_view message_id);
  std::expected<void, HubError> meta_put(std::string_view message_id, std::string_view channel_account_id,
                                         const MessageMeta& meta);
  // A stored meta that cannot be opened fails and is left as it is. true when written.
  std::expected<bool, HubError> meta_modify(std::string_view message_id, std::string_view channel_account_id,
                                            const MessageMetaChange& change);
  std::expected<bool, HubError> set_unread(std::string_view message_id, std::string_view channel_account_id,
                                           bool unread, std::uint64_t now_ms);

  std::expected<void, HubError> sync_cursor_put(std::string_view channel_account_id, std::string_view cursor,
                                                std::int64_t now_ms);

  std::expected<SkippedRow, HubError> skipped_record(std::string_view channel_account_id,
                                                     std::string_view provider_id, std::string_view reason,
                                                     bool retryable, std::uint32_t max_attempts,
                                                     std::uint64_t now_ms);
  std::expected<bool, HubError> skipped_envelope_put(std::string_view channel_account_id,
                                                     std::string_view provider_id, const SkipEnvelope& envelope);
  std::expected<bool, HubError> skipped_delete(std::string_view channel_account_id, std::string_view provider_id);

 private:
  friend std::expected<void, HubError> store_transaction(SqliteHubStore& store,
                                                         const std::function<std::expected<void, HubError>(StoreTxn&)>& work);
  StoreTxn(SqliteHubStore& store, core::sqlite::Database& db) : store_(store), db_(db) {}
  std::expected<void, HubError> still_open() const;

  SqliteHubStore& store_;
  core::sqlite::Database& db_;
};

using StoreWork = std::function<std::expected<void, HubError>(StoreTxn&)>;

// Begins, runs the work and commits. The work's failure is the answer, with nothing written.
std::expected<void, HubError> store_transaction(SqliteHubStore& store, const StoreWork& work);

}  // namespace pellacrest::hub
