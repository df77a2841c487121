// Row writes on a connection the caller already holds, so several of them share one
// transaction of the caller's (inside hub/store only; callers hold store.exec()).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"
#include "core/sqlite.hpp"
#include "hub/error.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_rows.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

namespace rows {

// With a tag, the head's seal is kept in it when a row was inserted.
std::expected<bool, HubError> message_insert_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                  const MessageColumns& columns, MessagePayload& payload,
                                                  HeadTag* tag = nullptr);
// Reseals only the head (and rewrites the place) of the row, while its head is still the one
// the tag names; its long texts stay as they are. false when it is not (nothing written).
std::expected<bool, HubError> message_head_swap_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                     std::string_view message_id,
                                                     const std::optional<std::string>& place, std::string& head,
                                                     const HeadTag& tag);
std::expected<bool, HubError> message_delete_held(core::sqlite::Database& db, std::string_view channel_account_id,
                                                  std::string_view message_id);
std::expected<std::optional<core::SecretBytes>, HubError> meta_get_held(SqliteHubStore& store,
                                                                        core::sqlite::Database& db,
                                                                        std::string_view message_id);
std::expected<void, HubError> meta_put_held(SqliteHubStore& store, core::sqlite::Database& db,
                                            std::string_view message_id, std::string_view channel_account_id,
                                            const MetaColumns& columns, std::string& json);
std::expected<bool, HubError> meta_delete_held(core::sqlite::Database& db, std::string_view message_id);
std::expected<bool, HubError> meta_modify_held(SqliteHubStore& store, core::sqlite::Database& db,
                                               std::string_view message_id, std::string_view channel_account_id,
                                               const MetaChange& change);
Opened message_get_held(SqliteHubStore& store, core::sqlite::Database& db, std::string_view message_id);
Opened message_by_external_id_held(SqliteHubStore& store, core::sqlite::Database& db,
                                   std::string_view channel_account_id, std::string_view external_message_id);
Opened message_by_idempotency_held(SqliteHubStore& store, core::sqlite::Database& db,
                                   std::string_view idempotency_key);
std::expected<bool, HubError> message_replace_by_idempotency_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                                  std::string_view idempotency_key,
                                                                  const std::optional<std::string>& place,
                                                                  MessagePayload& payload);
std::expected<bool, HubError> message_in_place_held(core::sqlite::Database& db, std::string_view message_id);

}  // namespace rows

// An opened message row decoded and held against its clear columns ("store_tampered" when they
// disagree).
std::expected<CanonicalMessage, HubError> message_opened(const SqliteHubStore& store, const rows::OpenedMessage& row);
// A stored meta's plain text opened; none stays none.
std::expected<std::optional<MessageMeta>, HubError> meta_decoded(const std::optional<core::SecretBytes>& plain);
// The meta row's plain columns of a meta.
rows::MetaColumns meta_columns_of(const MessageMeta& meta);
// The change store_message_set_unread makes: none when the meta already says so.
MessageMetaChange unread_change(bool unread, std::uint64_t now_ms);
// A stored message, when there is one, sent by `sender` (trimmed, ASCII case ignored).
bool message_sender_is(const std::optional<CanonicalMessage>& message, std::string_view sender);
// A stored message, when there is one, that has no triage and is not one the hub sent.
bool message_awaits_triage(const std::optional<CanonicalMessage>& message);

// The typed operations of message_store.hpp and mail_store.hpp on a held connection.
// A message's payload as the store writes it, and its head alone.
rows::MessagePayload message_payload_of(const CanonicalMessage& message);
std::string message_head_of(const CanonicalMessage& message);

// With a tag, the seal of the head is kept in it when a row was written afresh.
std::expected<bool, HubError> store_message_upsert_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                        const CanonicalMessage& message,
                                                        rows::HeadTag* tag = nullptr);
// A message whose row the caller wrote with `tag`, changed only outside its long texts (the
// triage a batch adds), which it need not carry: its head alone is resealed. When the row
// changed since, or the tag is empty (the row was there before), the ordinary upsert rule
// decides with the long texts the row holds; nothing is written when no row has its key.
std::expected<bool, HubError> store_message_head_update_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                             const CanonicalMessage& message,
                                                             const rows::HeadTag& tag);
std::expected<bool, HubError> store_message_meta_modify_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                             std::string_view message_id,
                                                             std::string_view channel_account_id,
                                                             const MessageMetaChange& change);
std::expected<void, HubError> store_sync_cursor_put_held(core::sqlite::Database& db,
                                                         std::string_view channel_account_id,
                                                         std::string_view cursor, std::int64_t now_ms);
std::expected<SkippedRow, HubError> store_skipped_record_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                              std::string_view channel_account_id,
                                                              std::string_view provider_id, std::string_view reason,
                                                              bool retryable, std::uint32_t max_attempts,
                                                              std::uint64_t now_ms);
std::expected<bool, HubError> store_skipped_envelope_put_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                              std::string_view channel_account_id,
                                                              std::string_view provider_id,
                                                              const SkipEnvelope& envelope);
std::expected<bool, HubError> store_skipped_delete_held(core::sqlite::Database& db,
                                                        std::string_view channel_account_id,
                                                        std::string_view provider_id);

// store_draft_put on a connection the caller holds (inside its own transaction).
std::expected<void, HubError> store_draft_put_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                   const StoredDraft& draft, std::string_view lookup);

}  // namespace pellacrest::hub
