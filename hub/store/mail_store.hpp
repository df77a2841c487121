// The store's rows that sending and syncing rely on: sealed reply drafts (found by a blind index
// of the caller's lookup text), dispatch locks that make a send happen at most once, per-account
// sync cursors, skipped messages with their sealed envelopes, and the reset of one account.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/error.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/store/hub_store.hpp"

namespace pellacrest::hub {

struct SkippedRow {
  std::string channel_account_id;
  std::string provider_id;
  std::string reason;
  std::uint64_t first_at_ms = 0;
  std::uint64_t last_at_ms = 0;
  std::uint32_t attempts = 0;
  bool final = false;
  std::optional<SkipEnvelope> envelope;
  bool operator==(const SkippedRow&) const = default;
};

std::expected<std::optional<std::string>, HubError> store_sync_cursor_get(
    SqliteHubStore& store, std::string_view channel_account_id);
std::expected<void, HubError> store_sync_cursor_put(SqliteHubStore& store,
                                                    std::string_view channel_account_id,
                                                    std::string_view cursor, std::int64_t now_ms);

std::expected<std::optional<StoredDraft>, HubError> store_draft_get(SqliteHubStore& store,
                                                                    std::string_view draft_id);
std::expected<std::optional<StoredDraft>, HubError> store_draft_get_by_thread(
    SqliteHubStore& store, std::string_view lookup);
std::expected<std::vector<StoredDraft>, HubError> store_drafts_list_all(SqliteHubStore& store);
// Upsert; the account id stays that of the first insert. A lookup text already used by another
// draft fails with Storage and writes nothing.
std::expected<void, HubError> store_draft_put(SqliteHubStore& store, const StoredDraft& draft,
                                              std::string_view lookup);
std::expected<bool, HubError> store_draft_delete(SqliteHubStore& store, std::string_view draft_id);

// true when this call took the lock.
std::expected<bool, HubError> store_dispatch_lock_acquire(SqliteHubStore& store,
                                                          std::string_view lock_id,
                                                          std::string_view channel_account_id,
                                                          std::int64_t now_ms);
// Records the sent message's external id in clear; an unknown lock id changes nothing.
std::expected<void, HubError> store_dispatch_lock_bind(SqliteHubStore& store,
                                                       std::string_view lock_id,
                                                       std::string_view external_message_id);
// Removes the lock only while unbound.
std::expected<bool, HubError> store_dispatch_lock_release(SqliteHubStore& store,
                                                          std::string_view lock_id);

std::expected<SkippedRow, HubError> store_skipped_record(SqliteHubStore& store,
                                                         std::string_view channel_account_id,
                                                         std::string_view provider_id,
                                                         std::string_view reason, bool retryable,
                                                         std::uint32_t max_attempts,
                                                         std::uint64_t now_ms);
// false without touching the store when the envelope is empty or the row does not exist.
std::expected<bool, HubError> store_skipped_envelope_put(SqliteHubStore& store,
                                                         std::string_view channel_account_id,
                                                         std::string_view provider_id,
                                                         const SkipEnvelope& envelope);
std::expected<std::vector<SkippedRow>, HubError> store_skipped_list(
    SqliteHubStore& store, std::string_view channel_account_id);
std::expected<bool, HubError> store_skipped_delete(SqliteHubStore& store,
                                                   std::string_view channel_account_id,
                                                   std::string_view provider_id);

// Deletes every message, cursor, draft, meta row, skipped row and lock of the account in one
// transaction, then squeezes the deleted content out of the files. Answers the messages deleted.
std::expected<std::uint64_t, HubError> store_channel_data_reset(
    SqliteHubStore& store, std::string_view channel_account_id);

}  // namespace pellacrest::hub
