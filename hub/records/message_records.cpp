#include "hub/records/message_records.hpp"

#include "core/json_write.hpp"

namespace pellacrest::hub {

using nlohmann::ordered_json;

namespace {

ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

template <class V>
void put_opt(ordered_json& o, const char* name, const std::optional<V>& v) {
  if (v) o[name] = *v;
}

}  // namespace

const core::JsonRecord<AttachmentInfo>& AttachmentInfo::json_record() {
  using A = AttachmentInfo;
  static const auto r = core::record<A>("AttachmentInfo", core::optional("filename", &A::filename),
                                        core::defaulted("mime_type", &A::mime_type),
                                        core::defaulted("size_bytes", &A::size_bytes),
                                        core::defaulted("is_inline_image", &A::is_inline_image));
  return r;
}


// The body members are written flat into the message's own object, so they are read from the
// same table through accessors into the nested body.
const core::JsonRecord<CanonicalMessage>& CanonicalMessage::json_record() {
  using M = CanonicalMessage;
  static const auto r = core::record<M>(
      "CanonicalMessage", core::required("id", &M::id), core::required("channel", &M::channel),
      core::required("channel_account_id", &M::channel_account_id),
      core::required("external_message_id", &M::external_message_id),
      core::required("idempotency_key", &M::idempotency_key), core::required("thread_id", &M::thread_id),
      core::required("sender_handle", &M::sender_handle), core::optional("sender_name", &M::sender_name),
      core::required("recipient_handle", &M::recipient_handle), core::optional("subject", &M::subject),
      core::required("original_text", &M::original_text), core::optional("translated_text", &M::translated_text),
      core::optional("detected_lang", &M::detected_lang), core::optional("triage", &M::triage),
      core::optional("route", &M::route), core::required("received_at_ms", &M::received_at_ms),
      core::optional_at<M>("full_text", [](M& m) -> auto& { return m.body.full_text; }),
      core::optional_at<M>("new_part_end", [](M& m) -> auto& { return m.body.new_part_end; }),
      core::defaulted_at<M>("attachments", [](M& m) -> auto& { return m.body.attachments; }),
      core::optional_at<M>("reply_to", [](M& m) -> auto& { return m.body.reply_to; }),
      core::optional_at<M>("reply_to_name", [](M& m) -> auto& { return m.body.reply_to_name; }),
      core::defaulted_at<M>("sent_by_hub", [](M& m) -> auto& { return m.body.sent_by_hub; }),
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

std::string_view send_state_text(SendState s) { return json_enum(s).name(s); }

const core::JsonRecord<BounceOf>& BounceOf::json_record() {
  using B = BounceOf;
  static const auto r = core::record<B>("BounceOf", core::optional("message_id", &B::message_id),
                                        core::required("reason", &B::reason),
                                        core::optional("recipient", &B::recipient),
                                        core::optional("reported_by", &B::reported_by));
  return r;
}

const core::JsonRecord<StoredTranslation>& StoredTranslation::json_record() {
  using T = StoredTranslation;
  static const auto r = core::record<T>(
      "StoredTranslation", core::required("state", &T::state), core::required("lang", &T::lang),
      core::optional("source_lang", &T::source_lang), core::optional("text", &T::text),
      core::optional("error_code", &T::error_code), core::optional("original_text", &T::original_text));
  return r;
}

const core::JsonRecord<MessageMeta>& MessageMeta::json_record() {
  using M = MessageMeta;
  static const auto r = core::record<M>(
      "MessageMeta", core::optional("send_state", &M::send_state), core::optional("error_code", &M::error_code),
      core::optional("bounce_reason", &M::bounce_reason),
      core::optional("bounced_recipient", &M::bounced_recipient), core::optional("bounce_of", &M::bounce_of),
      core::optional("bounce_reported_by", &M::bounce_reported_by), core::defaulted("lock_kept", &M::lock_kept),
      core::optional("translation", &M::translation), core::defaulted("unread", &M::unread),
      core::defaulted("delivery_trace", &M::delivery_trace), core::defaulted("updated_at_ms", &M::updated_at_ms));
  return r;
}

ordered_json attachment_info_to_json(const AttachmentInfo& a) {
  ordered_json o = ordered_json::object();
  o["filename"] = text_or_null(a.filename);
  o["mime_type"] = a.mime_type;
  o["size_bytes"] = a.size_bytes;
  o["is_inline_image"] = a.is_inline_image;
  return o;
}

void parsed_body_serialize(const ParsedBody& b, ordered_json& into) {
  put_opt(into, "full_text", b.full_text);
  put_opt(into, "new_part_end", b.new_part_end);
  if (!b.attachments.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& a : b.attachments) list.push_back(attachment_info_to_json(a));
    into["attachments"] = std::move(list);
  }
  put_opt(into, "reply_to", b.reply_to);
  put_opt(into, "reply_to_name", b.reply_to_name);
  if (b.sent_by_hub) into["sent_by_hub"] = true;
  put_opt(into, "date_ms", b.date_ms);
}

ordered_json canonical_message_serialize(const CanonicalMessage& m) {
  ordered_json o = ordered_json::object();
  o["id"] = m.id;
  o["channel"] = channel_kind_to_json(m.channel);
  o["channel_account_id"] = m.channel_account_id;
  o["external_message_id"] = m.external_message_id;
  o["idempotency_key"] = m.idempotency_key;
  o["thread_id"] = m.thread_id;
  o["sender_handle"] = m.sender_handle;
  o["sender_name"] = text_or_null(m.sender_name);
  o["recipient_handle"] = m.recipient_handle;
  o["subject"] = text_or_null(m.subject);
  o["original_text"] = m.original_text;
  o["translated_text"] = text_or_null(m.translated_text);
  o["detected_lang"] = text_or_null(m.detected_lang);
  o["triage"] = m.triage ? ai::triage_record_to_json(*m.triage) : ordered_json(nullptr);
  o["route"] = m.route ? ai::route_decision_to_json(*m.route) : ordered_json(nullptr);
  o["received_at_ms"] = m.received_at_ms;
  parsed_body_serialize(m.body, o);
  return o;
}

std::string canonical_message_encode(const CanonicalMessage& m) {
  return core::json_write_compact(canonical_message_serialize(m));
}

std::expected<CanonicalMessage, core::ReadError> canonical_message_decode(std::string_view bytes) {
  return core::read_json_text<CanonicalMessage>(bytes);
}

ordered_json message_meta_to_json(const MessageMeta& m) {
  ordered_json o = ordered_json::object();
  o["send_state"] = m.send_state ? ordered_json(std::string(send_state_text(*m.send_state))) : ordered_json(nullptr);
  o["error_code"] = text_or_null(m.error_code);
  o["bounce_reason"] = text_or_null(m.bounce_reason);
  o["bounced_recipient"] = text_or_null(m.bounced_recipient);
  if (m.bounce_of) {
    ordered_json b = ordered_json::object();
    b["message_id"] = text_or_null(m.bounce_of->message_id);
    b["reason"] = m.bounce_of->reason;
    b["recipient"] = text_or_null(m.bounce_of->recipient);
    put_opt(b, "reported_by", m.bounce_of->reported_by);
    o["bounce_of"] = std::move(b);
  } else {
    o["bounce_of"] = nullptr;
  }
  put_opt(o, "bounce_reported_by", m.bounce_reported_by);
  if (m.lock_kept) o["lock_kept"] = true;
  if (m.translation) {
    const auto& t = *m.translation;
    ordered_json j = ordered_json::object();
    j["state"] = t.state;
    j["lang"] = t.lang;
    j["source_lang"] = text_or_null(t.source_lang);
    j["text"] = text_or_null(t.text);
    j["error_code"] = text_or_null(t.error_code);
    j["original_text"] = text_or_null(t.original_text);
    o["translation"] = std::move(j);
  }
  o["unread"] = m.unread;
  if (!m.delivery_trace.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& e : m.delivery_trace) list.push_back(delivery_trace_entry_to_json(e));
    o["delivery_trace"] = std::move(list);
  }
  o["updated_at_ms"] = m.updated_at_ms;
  return o;
}

std::string message_meta_encode(const MessageMeta& m) { return core::json_write_compact(message_meta_to_json(m)); }

std::expected<MessageMeta, core::ReadError> message_meta_decode(std::string_view bytes) {
  return core::read_json_text<MessageMeta>(bytes);
}

std::optional<std::string> message_place_for(const CanonicalMessage& m) {
  if (m.body.sent_by_hub) return std::string("sent");
  if (m.route) return std::string(json_enum(m.route->destination).name(m.route->destination));
  return std::nullopt;
}

}  // namespace pellacrest::hub
