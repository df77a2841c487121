/*
 * Maps the hub's smaller stored records to compact JSON text and back. Each struct has one static
 * table of keys and members, and its encode and decode functions are thin wrappers that both go by
 * this table. Encoding builds a JSON value and prints it; decoding returns either the filled
 * struct or a read error. A member without a table entry would silently not be stored, and a
 * renamed key would no longer match rows already written.
 */
#include "hub/records/stored_records.hpp"

#include "core/json_write.hpp"

namespace pellacrest::hub {

using nlohmann::ordered_json;

const core::JsonRecord<DraftPart>& DraftPart::json_record() {
  // All three keys are required, so a part with empty text still writes `text` as an empty string.
  static const auto r = core::record<DraftPart>("DraftPart", core::required("part_id", &DraftPart::part_id),
                                                core::required("text", &DraftPart::text),
                                                core::required("at_ms", &DraftPart::at_ms));
  return r;
}

const core::JsonRecord<StoredDraft>& StoredDraft::json_record() {
  using D = StoredDraft;
  // `parts` is required, so a draft with no parts still writes an empty list. The thread, subject
  // and last attempt are null when absent, while the final two keys are left out altogether.
  static const auto r = core::record<D>(
      "StoredDraft", core::required("draft_id", &D::draft_id),
      core::required("channel_account_id", &D::channel_account_id),
      core::optional("thread_key", &D::thread_key).null_when_absent(), core::required("to", &D::to),
      core::optional("subject", &D::subject).null_when_absent(), core::required("parts", &D::parts),
      core::required("created_at_ms", &D::created_at_ms), core::required("updated_at_ms", &D::updated_at_ms),
      core::optional("last_attempt_message_id", &D::last_attempt_message_id).null_when_absent(),
      core::optional("reply_to_differs_from", &D::reply_to_differs_from),
      core::optional("recipient_from_message_id", &D::recipient_from_message_id));
  return r;
}

const core::JsonRecord<SkipEnvelope>& SkipEnvelope::json_record() {
  using E = SkipEnvelope;
  // Nothing is required and nothing is written as null, so an envelope with no known header
  // encodes as an empty object and reads back as one.
  static const auto r = core::record<E>("SkipEnvelope", core::optional("from", &E::from),
                                        core::optional("from_name", &E::from_name),
                                        core::optional("subject", &E::subject), core::optional("date_ms", &E::date_ms));
  return r;
}

const core::JsonRecord<StoredProposal>& StoredProposal::json_record() {
  using P = StoredProposal;
  // `args` and `summary` must be present but may hold null. For `result`, null also stands for
  // absent: a result that is itself JSON null and no result at all give the same text, so a reader
  // cannot tell them apart.
  static const auto r = core::record<P>(
      "StoredProposal", core::required("proposal_id", &P::proposal_id), core::required("kind", &P::kind),
      core::required("source", &P::source), core::required("source_name", &P::source_name),
      core::required("created_at_ms", &P::created_at_ms), core::required("expires_at_ms", &P::expires_at_ms),
      core::required("updated_at_ms", &P::updated_at_ms), core::required("state", &P::state),
      core::required("args", &P::args), core::required("summary", &P::summary),
      core::optional("channel_account_id", &P::channel_account_id).null_when_absent(),
      core::optional("result", &P::result).null_when_absent(),
      core::optional("error_code", &P::error_code).null_when_absent());
  return r;
}

const core::JsonRecord<StoredAssistantClient>& StoredAssistantClient::json_record() {
  using C = StoredAssistantClient;
  // `last_used_at_ms` is null until a use is recorded, which keeps "not used yet" distinct from a
  // time of 0.
  static const auto r = core::record<C>("StoredAssistantClient", core::required("client_id", &C::client_id),
                                        core::required("name", &C::name),
                                        core::required("paired_at_ms", &C::paired_at_ms),
                                        core::optional("last_used_at_ms", &C::last_used_at_ms).null_when_absent());
  return r;
}

const core::JsonRecord<StoredChatMessage>& StoredChatMessage::json_record() {
  using M = StoredChatMessage;
  // `details` is defaulted, so a text without it still decodes, and the member stays at JSON null.
  static const auto r = core::record<M>("StoredChatMessage", core::required("role", &M::role),
                                        core::required("text", &M::text), core::required("at_ms", &M::at_ms),
                                        core::defaulted("details", &M::details));
  return r;
}

const core::JsonEnum<GrantMode>& json_enum(GrantMode) {
  // These words are what a grant's `mode` holds at rest, so changing one breaks the match with
  // grants already stored.
  static const core::JsonEnum<GrantMode> e{{"direct_key_sync", GrantMode::direct_key_sync},
                                           {"delegated_hub_proxy", GrantMode::delegated_hub_proxy}};
  return e;
}

const core::JsonRecord<PeerGrant>& PeerGrant::json_record() {
  using G = PeerGrant;
  // Every key is required, so a text lacking `revoked` is refused rather than read as a live grant
  // through the struct's default of false. An empty account list is likewise written out, not
  // dropped.
  static const auto r = core::record<G>(
      "PeerGrant", core::required("device_id", &G::device_id), core::required("mode", &G::mode),
      core::required("allowed_channel_account_ids", &G::allowed_channel_account_ids),
      core::required("can_send", &G::can_send), core::required("can_search", &G::can_search),
      core::required("can_translate", &G::can_translate), core::required("revoked", &G::revoked));
  return r;
}

const core::JsonRecord<StoredLinkSetting>& StoredLinkSetting::json_record() {
  // With the setting on, the row's text is {"enabled":true}; a row without the key is an error,
  // not "off".
  static const auto r =
      core::record<StoredLinkSetting>("StoredLinkSetting", core::required("enabled", &StoredLinkSetting::enabled));
  return r;
}

const core::JsonRecord<SignaturePolicy>& SignaturePolicy::json_record() {
  // Three states must survive storage: true, false and no choice yet. The last is written as
  // {"line_enabled":null}, so callers can tell it from a deliberate false.
  static const auto r = core::record<SignaturePolicy>(
      "SignaturePolicy", core::optional("line_enabled", &SignaturePolicy::line_enabled).null_when_absent());
  return r;
}

// The encoders from here on share one path, struct to ordered JSON to compact text, so key order
// follows the tables above.
std::string stored_draft_encode(const StoredDraft& d) { return core::json_write_compact(core::write_json_value(d)); }
std::string skip_envelope_encode(const SkipEnvelope& e) { return core::json_write_compact(core::write_json_value(e)); }
std::string stored_proposal_encode(const StoredProposal& p) {
  return core::json_write_compact(core::write_json_value(p));
}
std::string stored_assistant_client_encode(const StoredAssistantClient& c) {
  return core::json_write_compact(core::write_json_value(c));
}
std::string stored_chat_message_encode(const StoredChatMessage& m) {
  return core::json_write_compact(core::write_json_value(m));
}
std::string peer_grant_encode(const PeerGrant& g) { return core::json_write_compact(core::write_json_value(g)); }
std::string stored_link_setting_serialize(const StoredLinkSetting& s) {
  return core::json_write_compact(core::write_json_value(s));
}

// Each decoder must be paired with the encoder of the same record. The text carries no type name
// to check, and some shapes overlap: an empty object is a valid SkipEnvelope.
std::expected<StoredDraft, core::ReadError> stored_draft_decode(std::string_view b) {
  return core::read_json_text<StoredDraft>(b);
}
std::expected<SkipEnvelope, core::ReadError> skip_envelope_decode(std::string_view b) {
  return core::read_json_text<SkipEnvelope>(b);
}
std::expected<StoredProposal, core::ReadError> stored_proposal_decode(std::string_view b) {
  return core::read_json_text<StoredProposal>(b);
}
std::expected<StoredAssistantClient, core::ReadError> stored_assistant_client_decode(std::string_view b) {
  return core::read_json_text<StoredAssistantClient>(b);
}
std::expected<StoredChatMessage, core::ReadError> stored_chat_message_decode(std::string_view b) {
  return core::read_json_text<StoredChatMessage>(b);
}
std::expected<PeerGrant, core::ReadError> peer_grant_decode(std::string_view b) {
  return core::read_json_text<PeerGrant>(b);
}
// Reports unreadable bytes as an error instead of falling back to a disabled setting; that choice
// is left to the caller.
std::expected<StoredLinkSetting, core::ReadError> stored_link_setting_from_bytes(std::string_view b) {
  return core::read_json_text<StoredLinkSetting>(b);
}

std::string signature_policy_serialize(const SignaturePolicy& p) {
  return core::json_write_compact(core::write_json_value(p));
}
std::expected<SignaturePolicy, core::ReadError> signature_policy_from_bytes(std::string_view b) {
  return core::read_json_text<SignaturePolicy>(b);
}

}  // namespace pellacrest::hub
