/*
 * Turns a message and its meta record into compact JSON text and back. Each struct's static table
 * pairs JSON keys with members, and writing and reading both go by that table, so the two
 * directions agree on names. Encoding builds an ordered JSON tree first and then prints it;
 * decoding goes from text to the struct or yields a read error. Nested structs, such as an
 * attachment in a message or a bounce in the meta, bring their own tables.
 */
#include "hub/records/message_records.hpp"

#include "core/json_write.hpp"

namespace pellacrest::hub {

using nlohmann::ordered_json;

const core::JsonRecord<AttachmentInfo>& AttachmentInfo::json_record() {
  using A = AttachmentInfo;
  // An absent filename is written as null. The other three fall back to the struct's defaults when
  // missing, so an entry without `size_bytes` reads as 0.
  static const auto r = core::record<A>("AttachmentInfo", core::optional("filename", &A::filename).null_when_absent(),
                                        core::defaulted("mime_type", &A::mime_type),
                                        core::defaulted("size_bytes", &A::size_bytes),
                                        core::defaulted("is_inline_image", &A::is_inline_image));
  return r;
}

// The body members are written flat into the message's own object, so they are read from the
// same table through accessors into the nested body. Absent header texts, triage and route are
// written as null; the body's members only when they carry something.
const core::JsonRecord<CanonicalMessage>& CanonicalMessage::json_record() {
  using M = CanonicalMessage;
  // Each accessor needs its `-> auto&`: plain deduction would return a copy, and the table could
  // not reach the member inside the message. ParsedBody has no table of its own, so a member added
  // there must get an accessor here, or it is lost at rest although operator== still compares it.
  static const auto r = core::record<M>(
      "CanonicalMessage", core::required("id", &M::id), core::required("channel", &M::channel),
      core::required("channel_account_id", &M::channel_account_id),
      core::required("external_message_id", &M::external_message_id),
      core::required("idempotency_key", &M::idempotency_key), core::required("thread_id", &M::thread_id),
      core::required("sender_handle", &M::sender_handle),
      core::optional("sender_name", &M::sender_name).null_when_absent(),
      core::required("recipient_handle", &M::recipient_handle),
      core::optional("subject", &M::subject).null_when_absent(),
      core::required("original_text", &M::original_text),
      core::optional("translated_text", &M::translated_text).null_when_absent(),
      core::optional("detected_lang", &M::detected_lang).null_when_absent(),
      core::optional("triage", &M::triage).null_when_absent(),
      core::optional("route", &M::route).null_when_absent(),
      core::required("received_at_ms", &M::received_at_ms),
      core::optional_at<M>("full_text", [](M& m) -> auto& { return m.body.full_text; }),
      core::optional_at<M>("new_part_end", [](M& m) -> auto& { return m.body.new_part_end; }),
      core::defaulted_at<M>("attachments", [](M& m) -> auto& { return m.body.attachments; })
          .omit_when_empty(),
      core::optional_at<M>("reply_to", [](M& m) -> auto& { return m.body.reply_to; }),
      core::optional_at<M>("reply_to_name", [](M& m) -> auto& { return m.body.reply_to_name; }),
      core::defaulted_at<M>("sent_by_hub", [](M& m) -> auto& { return m.body.sent_by_hub; })
          .omit_when_empty(),
      core::optional_at<M>("date_ms", [](M& m) -> auto& { return m.body.date_ms; }));
  return r;
}

const core::JsonEnum<SendState>& json_enum(SendState) {
  static const core::JsonEnum<SendState> e{{"queued", SendState::queued},
                                           {"sent", SendState::sent},
                                           {"failed", SendState::failed},
                                           {"bounced", SendState::bounced}};
  return e;
}

// Uses the same table as the JSON, so the text form and the stored word cannot drift apart.
std::string_view send_state_text(SendState s) { return json_enum(s).name(s); }

const core::JsonRecord<BounceOf>& BounceOf::json_record() {
  using B = BounceOf;
  // Only `reported_by` disappears when absent; `message_id` and `recipient` stay visible as null.
  static const auto r = core::record<B>(
      "BounceOf", core::optional("message_id", &B::message_id).null_when_absent(),
      core::required("reason", &B::reason),
      core::optional("recipient", &B::recipient).null_when_absent(),
      core::optional("reported_by", &B::reported_by));
  return r;
}

const core::JsonRecord<StoredTranslation>& StoredTranslation::json_record() {
  using T = StoredTranslation;
  // `state` and `lang` must be present, while the other four are written as null until they have a
  // value.
  static const auto r = core::record<T>(
      "StoredTranslation", core::required("state", &T::state), core::required("lang", &T::lang),
      core::optional("source_lang", &T::source_lang).null_when_absent(),
      core::optional("text", &T::text).null_when_absent(),
      core::optional("error_code", &T::error_code).null_when_absent(),
      core::optional("original_text", &T::original_text).null_when_absent());
  return r;
}

const core::JsonRecord<MessageMeta>& MessageMeta::json_record() {
  using M = MessageMeta;
  // Three treatments of an empty value meet here. Most absent optionals are written as null, but
  // `bounce_reported_by` and `translation` are left out. A false `lock_kept` and an empty trace
  // are omitted too, whereas `unread` and `updated_at_ms` are written even as false and 0.
  static const auto r = core::record<M>(
      "MessageMeta", core::optional("send_state", &M::send_state).null_when_absent(),
      core::optional("error_code", &M::error_code).null_when_absent(),
      core::optional("bounce_reason", &M::bounce_reason).null_when_absent(),
      core::optional("bounced_recipient", &M::bounced_recipient).null_when_absent(),
      core::optional("bounce_of", &M::bounce_of).null_when_absent(),
      core::optional("bounce_reported_by", &M::bounce_reported_by),
      core::defaulted("lock_kept", &M::lock_kept).omit_when_empty(),
      core::optional("translation", &M::translation), core::defaulted("unread", &M::unread),
      core::defaulted("delivery_trace", &M::delivery_trace).omit_when_empty(),
      core::defaulted("updated_at_ms", &M::updated_at_ms));
  return r;
}

ordered_json canonical_message_serialize(const CanonicalMessage& m) { return core::write_json_value(m); }

std::string canonical_message_encode(const CanonicalMessage& m) {
  return core::json_write_compact(canonical_message_serialize(m));
}

// Bad input comes back as the error side of the result, so callers must check it before using the
// message.
std::expected<CanonicalMessage, core::ReadError> canonical_message_decode(std::string_view bytes) {
  return core::read_json_text<CanonicalMessage>(bytes);
}

ordered_json message_meta_to_json(const MessageMeta& m) { return core::write_json_value(m); }

std::string message_meta_encode(const MessageMeta& m) { return core::json_write_compact(message_meta_to_json(m)); }

std::expected<MessageMeta, core::ReadError> message_meta_decode(std::string_view bytes) {
  return core::read_json_text<MessageMeta>(bytes);
}

// The order decides: a message sent by the hub is placed under "sent" even when it also carries a
// route.
std::optional<std::string> message_place_for(const CanonicalMessage& m) {
  if (m.body.sent_by_hub) return std::string("sent");
  // The destination is passed twice: first to pick the overload for its enum type, then as the
  // value whose word is looked up.
  if (m.route) return std::string(json_enum(m.route->destination).name(m.route->destination));
  return std::nullopt;
}

}  // namespace pellacrest::hub
