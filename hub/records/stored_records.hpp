// The hub store's records other than messages: reply drafts and their parts, the envelope of a
// skipped message, setup proposals, paired assistant programs, setup chat messages, peer
// grants, and the "assistant_link" settings row. Compact JSON text is the format at rest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace pellacrest::hub {

struct DraftPart {
  std::string part_id;
  std::string text;
  std::uint64_t at_ms = 0;

  bool operator==(const DraftPart&) const = default;
  static const core::JsonRecord<DraftPart>& json_record();
};

struct StoredDraft {
  std::string draft_id;
  std::string channel_account_id;
  std::optional<std::string> thread_key;
  std::string to;
  std::optional<std::string> subject;
  std::vector<DraftPart> parts;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::string> last_attempt_message_id;
  std::optional<std::string> reply_to_differs_from;
  std::optional<std::string> recipient_from_message_id;

  bool operator==(const StoredDraft&) const = default;
  static const core::JsonRecord<StoredDraft>& json_record();
};

struct SkipEnvelope {
  std::optional<std::string> from;
  std::optional<std::string> from_name;
  std::optional<std::string> subject;
  std::optional<std::uint64_t> date_ms;

  bool operator==(const SkipEnvelope&) const = default;
  static const core::JsonRecord<SkipEnvelope>& json_record();
};

// `kind`, `source` and `state` are kept as given (the setup assistant owns their values).
struct StoredProposal {
  std::string proposal_id;
  std::string kind;
  std::string source;
  std::string source_name;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::string state;
  nlohmann::ordered_json args;     // present, may be null
  nlohmann::ordered_json summary;  // present, may be null
  std::optional<std::string> channel_account_id;
  std::optional<nlohmann::ordered_json> result;
  std::optional<std::string> error_code;

  bool operator==(const StoredProposal&) const = default;
  static const core::JsonRecord<StoredProposal>& json_record();
};

// The program's token is not kept here: its row holds only the token's blind index.
struct StoredAssistantClient {
  std::string client_id;
  std::string name;
  std::uint64_t paired_at_ms = 0;
  std::optional<std::uint64_t> last_used_at_ms;

  bool operator==(const StoredAssistantClient&) const = default;
  static const core::JsonRecord<StoredAssistantClient>& json_record();
};

struct StoredChatMessage {
  std::string role;
  std::string text;
  std::uint64_t at_ms = 0;
  nlohmann::ordered_json details;  // null when missing

  bool operator==(const StoredChatMessage&) const = default;
  static const core::JsonRecord<StoredChatMessage>& json_record();
};

enum class GrantMode { direct_key_sync, delegated_hub_proxy };
const core::JsonEnum<GrantMode>& json_enum(GrantMode);

struct PeerGrant {
  std::string device_id;
  GrantMode mode = GrantMode::direct_key_sync;
  std::vector<std::string> allowed_channel_account_ids;
  bool can_send = false;
  bool can_search = false;
  bool can_translate = false;
  bool revoked = false;

  bool operator==(const PeerGrant&) const = default;
  static const core::JsonRecord<PeerGrant>& json_record();
};

// The "assistant_link" settings row.
struct StoredLinkSetting {
  bool enabled = false;

  bool operator==(const StoredLinkSetting&) const = default;
  static const core::JsonRecord<StoredLinkSetting>& json_record();
};

// The "signature_policy" settings row: the person's choice of the reply signature line,
// none until the person makes one.
struct SignaturePolicy {
  std::optional<bool> line_enabled;

  bool operator==(const SignaturePolicy&) const = default;
  static const core::JsonRecord<SignaturePolicy>& json_record();
};

std::string stored_draft_encode(const StoredDraft& d);
std::expected<StoredDraft, core::ReadError> stored_draft_decode(std::string_view bytes);
std::string skip_envelope_encode(const SkipEnvelope& e);
std::expected<SkipEnvelope, core::ReadError> skip_envelope_decode(std::string_view bytes);
std::string stored_proposal_encode(const StoredProposal& p);
std::expected<StoredProposal, core::ReadError> stored_proposal_decode(std::string_view bytes);
std::string stored_assistant_client_encode(const StoredAssistantClient& c);
std::expected<StoredAssistantClient, core::ReadError> stored_assistant_client_decode(std::string_view bytes);
std::string stored_chat_message_encode(const StoredChatMessage& m);
std::expected<StoredChatMessage, core::ReadError> stored_chat_message_decode(std::string_view bytes);
std::string peer_grant_encode(const PeerGrant& g);
std::expected<PeerGrant, core::ReadError> peer_grant_decode(std::string_view bytes);
std::string stored_link_setting_serialize(const StoredLinkSetting& s);
std::expected<StoredLinkSetting, core::ReadError> stored_link_setting_from_bytes(std::string_view bytes);
std::string signature_policy_serialize(const SignaturePolicy& p);
std::expected<SignaturePolicy, core::ReadError> signature_policy_from_bytes(std::string_view bytes);

}  // namespace pellacrest::hub
