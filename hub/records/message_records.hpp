// The two sealed records of every stored message: `CanonicalMessage` (the message with its
// flattened parsed body) and `MessageMeta` (send state, bounce, translation, unread, trace).
// Their compact JSON text is the format at rest; the same writer feeds the front end's views.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/triage/triage_record.hpp"
#include "core/json_read.hpp"
#include "hub/records/mail_forms.hpp"

namespace pellacrest::hub {

struct AttachmentInfo {
  std::optional<std::string> filename;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  bool is_inline_image = false;

  bool operator==(const AttachmentInfo&) const = default;
  static const core::JsonRecord<AttachmentInfo>& json_record();
};

// Written into the message object itself, after received_at_ms; never nested.
struct ParsedBody {
  std::optional<std::string> full_text;
  std::optional<std::uint64_t> new_part_end;
  std::vector<AttachmentInfo> attachments;
  std::optional<std::string> reply_to;
  std::optional<std::string> reply_to_name;
  bool sent_by_hub = false;
  std::optional<std::uint64_t> date_ms;

  bool operator==(const ParsedBody&) const = default;
};

struct CanonicalMessage {
  std::string id;
  ChannelKind channel = ChannelKind::email_imap;
  std::string channel_account_id;
  std::string external_message_id;
  std::string idempotency_key;
  std::string thread_id;
  std::string sender_handle;
  std::optional<std::string> sender_name;
  std::string recipient_handle;
  std::optional<std::string> subject;
  std::string original_text;
  std::optional<std::string> translated_text;
  std::optional<std::string> detected_lang;
  std::optional<ai::TriageRecord> triage;
  std::optional<ai::RouteDecision> route;
  std::uint64_t received_at_ms = 0;
  ParsedBody body;

  bool operator==(const CanonicalMessage&) const = default;
  static const core::JsonRecord<CanonicalMessage>& json_record();
};

enum class SendState { queued, sent, failed, bounced };
const core::JsonEnum<SendState>& json_enum(SendState);
std::string_view send_state_text(SendState s);

struct BounceOf {
  std::optional<std::string> message_id;
  std::string reason;
  std::optional<std::string> recipient;
  std::optional<std::string> reported_by;

  bool operator==(const BounceOf&) const = default;
  static const core::JsonRecord<BounceOf>& json_record();
};

// `state` is kept as given: "done", "failed" and "sent" are the values the views tell apart.
struct StoredTranslation {
  std::string state;
  std::string lang;
  std::optional<std::string> source_lang;
  std::optional<std::string> text;
  std::optional<std::string> error_code;
  std::optional<std::string> original_text;

  bool operator==(const StoredTranslation&) const = default;
  static const core::JsonRecord<StoredTranslation>& json_record();
};

struct MessageMeta {
  std::optional<SendState> send_state;
  std::optional<std::string> error_code;
  std::optional<std::string> bounce_reason;
  std::optional<std::string> bounced_recipient;
  std::optional<BounceOf> bounce_of;
  std::optional<std::string> bounce_reported_by;
  bool lock_kept = false;
  std::optional<StoredTranslation> translation;
  bool unread = false;
  std::vector<DeliveryTraceEntry> delivery_trace;
  std::uint64_t updated_at_ms = 0;

  bool operator==(const MessageMeta&) const = default;
  static const core::JsonRecord<MessageMeta>& json_record();
};

nlohmann::ordered_json canonical_message_serialize(const CanonicalMessage& m);
std::string canonical_message_encode(const CanonicalMessage& m);
std::expected<CanonicalMessage, core::ReadError> canonical_message_decode(std::string_view bytes);

nlohmann::ordered_json message_meta_to_json(const MessageMeta& m);
std::string message_meta_encode(const MessageMeta& m);
std::expected<MessageMeta, core::ReadError> message_meta_decode(std::string_view bytes);

// The folder place held in the `place` column: "sent" for the hub's own mail, else the route's
// destination word, else none.
std::optional<std::string> message_place_for(const CanonicalMessage& m);

}  // namespace pellacrest::hub
