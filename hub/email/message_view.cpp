/*
 * Builds the JSON the window shows for a message by adding direction, read or send state, trace,
 * translation and bounce details to the serialized record. Those come from the message's metadata
 * and its place in the store. A lookup that fails is treated as if nothing were recorded, so a
 * message is still shown, with fewer details.
 */
#include "hub/email/message_view.hpp"

#include <string>

#include "hub/email/email_text.hpp"
#include "core/json_or_null.hpp"
#include "email-parser/stage1/stage1.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

std::optional<hub::MessageMeta> meta_or_none(hub::SqliteHubStore& store, const std::string& message_id) {
  auto meta = hub::store_message_meta_get(store, message_id);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// A failed lookup counts as not sent, which leaves the other signs to decide the direction.
bool in_sent_place(hub::SqliteHubStore& store, const std::string& message_id) {
  auto sent = hub::store_message_in_place(store, message_id);
  return sent && *sent;
}

// Besides its own object this changes the view: a finished translation also sets translated_text,
// and fills detected_lang if the record gave none or null. Other states leave the view alone, and
// an unlisted state yields just the state and the languages.
Json translation_json(const hub::StoredTranslation& t, Json& view) {
  Json out = Json::object();
  out["state"] = t.state;
  out["lang"] = t.lang;
  out["sourceLang"] = core::json_or_null(t.source_lang);
  if (t.state == "done") {
    out["text"] = core::json_or_null(t.text);
    view["translated_text"] = core::json_or_null(t.text);
    auto lang = view.find("detected_lang");
    if (lang == view.end() || lang->is_null()) view["detected_lang"] = core::json_or_null(t.source_lang);
  } else if (t.state == "failed") {
    out["errorCode"] = core::json_or_null(t.error_code);
  } else if (t.state == "sent") {
    out["text"] = core::json_or_null(t.text);
    out["originalText"] = core::json_or_null(t.original_text);
  }
  return out;
}

}  // namespace

bool message_is_outgoing(const hub::CanonicalMessage& message, bool sent_place,
                         const std::optional<hub::MessageMeta>& meta) {
  return message.body.sent_by_hub || sent_place || (meta && meta->send_state);
}

// True for outgoing mail, by the same three signs as message_is_outgoing, so the two must be kept
// in step. It does its own lookups and stops at the first sign: a message sent by the hub costs no
// store read, and the metadata is read only when the place does not settle it.
bool vadu_message_filtered_out(hub::SqliteHubStore& store, const hub::CanonicalMessage& message) {
  if (message.body.sent_by_hub || in_sent_place(store, message.id)) return true;
  auto meta = meta_or_none(store, message.id);
  return meta && meta->send_state;
}

Json message_view_json(hub::SqliteHubStore& store, const hub::CanonicalMessage& message) {
  Json view = hub::canonical_message_serialize(message);
  // Setting a member by name throws on JSON that is neither an object nor null, so anything else
  // is replaced by an empty object.
  if (!view.is_object()) view = Json::object();
  const std::optional<hub::MessageMeta> meta = meta_or_none(store, message.id);
  const bool outgoing = message_is_outgoing(message, in_sent_place(store, message.id), meta);
  view["direction"] = outgoing ? "out" : "in";
  view["threadKey"] = join_with_colon(message.channel_account_id, message.thread_id);
  if (message.original_text == email_parser::kUnreadablePlaceholder) view["unreadable"] = true;
  view["hasHiddenPart"] = message.body.full_text.has_value();
  if (outgoing) {
    // An outgoing message without a recorded send state, such as one known only by its place, is
    // shown as "sent".
    view["sendState"] = meta && meta->send_state ? std::string(hub::send_state_text(*meta->send_state)) : "sent";
  } else {
    // Without metadata an incoming message counts as read.
    view["read"] = !(meta && meta->unread);
  }
  // Everything above is given for each message; what follows needs the metadata.
  if (!meta) return view;
  if (!meta->delivery_trace.empty()) {
    Json trace = Json::array();
    for (const auto& entry : meta->delivery_trace) trace.push_back(hub::delivery_trace_entry_to_json(entry));
    view["deliveryTrace"] = std::move(trace);
  }
  // The call adds members to the view itself. The right side of an assignment is evaluated first,
  // so the slot for "translation" is looked up after those insertions, which could otherwise move
  // it, as ordered_json keeps its members in a vector.
  if (meta->translation) view["translation"] = translation_json(*meta->translation, view);
  if (outgoing) {
    if (meta->error_code) view["errorCode"] = *meta->error_code;
    if (meta->bounce_reason) view["bounceReason"] = *meta->bounce_reason;
    if (meta->bounced_recipient) view["bouncedRecipient"] = *meta->bounced_recipient;
    if (meta->bounce_reported_by) view["bounceReportedBy"] = *meta->bounce_reported_by;
    if (meta->lock_kept) view["lockKept"] = true;
  }
  // Not limited to outgoing mail, unlike the bounce details above: this one describes the message
  // that the present one reports as bounced.
  if (meta->bounce_of) {
    const hub::BounceOf& b = *meta->bounce_of;
    view["bounceOf"] = Json{{"messageId", core::json_or_null(b.message_id)},
                            {"reason", b.reason},
                            {"recipient", core::json_or_null(b.recipient)},
                            {"reportedBy", core::json_or_null(b.reported_by)}};
  }
  return view;
}

// Keeps the order given and does the store lookups of message_view_json once per message, so it
// belongs on the blocking pool.
Json message_views_collect(hub::SqliteHubStore& store, const std::vector<hub::CanonicalMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(message_view_json(store, m));
  return out;
}

}  // namespace pellacrest::hub
