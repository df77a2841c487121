// The store's small non-mail tables: sealed settings rows ("ai.settings", "assistant_link"),
// setup proposals, paired assistant programs (found only by a blind index of their token), the
// setup chat kept to its newest rows, and the grants given to other devices of the hub.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/settings/ai_settings.hpp"
#include "hub/error.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/store/hub_store.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view setting_key_ai = "ai.settings";
inline constexpr std::string_view setting_key_assistant_link = "assistant_link";
inline constexpr std::string_view setting_key_signature_policy = "signature_policy";

// One operation per record type: ai::StoredAi, StoredLinkSetting and SignaturePolicy.
template <class Record>
std::expected<std::optional<Record>, HubError> hub_setting_get(SqliteHubStore& store,
                                                               std::string_view key);
template <class Record>
std::expected<void, HubError> hub_setting_put(SqliteHubStore& store, std::string_view key,
                                              const Record& record, std::uint64_t now_ms);

std::expected<std::optional<StoredProposal>, HubError> store_setup_proposal_get(
    SqliteHubStore& store, std::string_view proposal_id);
// Upsert; created_at_ms keeps the first insert's value in its column.
std::expected<void, HubError> store_setup_proposal_put(SqliteHubStore& store,
                                                       const StoredProposal& proposal);
// Newest first (created_at_ms, then proposal id, both descending).
std::expected<std::vector<StoredProposal>, HubError> store_setup_proposals_list(
    SqliteHubStore& store);
std::expected<bool, HubError> store_setup_proposal_delete(SqliteHubStore& store,
                                                          std::string_view proposal_id);
std::expected<std::uint64_t, HubError> store_setup_proposals_delete_by_channel(
    SqliteHubStore& store, std::string_view channel_account_id);

// InvalidConfig "a paired client needs a token" without a token; Storage for an id or token
// already paired.
std::expected<void, HubError> store_assistant_client_insert(SqliteHubStore& store,
                                                            const StoredAssistantClient& client,
                                                            const std::optional<std::string>& token,
                                                            std::uint64_t now_ms);
// By paired_at_ms, then client id.
std::expected<std::vector<StoredAssistantClient>, HubError> store_assistant_clients_list(
    SqliteHubStore& store);
// Payload and time only; the token index never changes.
std::expected<bool, HubError> store_assistant_client_update(SqliteHubStore& store,
                                                            const StoredAssistantClient& client,
                                                            std::uint64_t now_ms);
std::expected<bool, HubError> store_assistant_client_delete(SqliteHubStore& store,
                                                            std::string_view client_id);
std::expected<std::optional<StoredAssistantClient>, HubError> store_assistant_client_by_token(
    SqliteHubStore& store, const std::optional<std::string>& token);

std::expected<std::vector<std::pair<std::uint64_t, StoredChatMessage>>, HubError>
store_setup_chat_list(SqliteHubStore& store);
// Appends under one transaction and keeps the newest `keep` rows (at least 1); answers the seq.
std::expected<std::uint64_t, HubError> store_setup_chat_append(SqliteHubStore& store,
                                                               const StoredChatMessage& message,
                                                               std::uint64_t keep);
std::expected<std::uint64_t, HubError> store_setup_chat_clear(SqliteHubStore& store);

std::expected<std::optional<PeerGrant>, HubError> store_peer_grant_get(SqliteHubStore& store,
                                                                       std::string_view device_id);
std::expected<void, HubError> store_peer_grant_put(SqliteHubStore& store, const PeerGrant& grant,
                                                   std::int64_t now_ms);

}  // namespace pellacrest::hub
