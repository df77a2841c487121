/*
 * Gives the channel, device and delivery-trace types their JSON words and keys. Each enum has a
 * table pairing its values with text, and each trace struct has one pairing keys with members; the
 * entry's table reaches the other two through its `step` and `facts` members. Tables are
 * function-local statics, built on the first call and shared by reference afterwards.
 */
#include "hub/records/mail_forms.hpp"

#include <limits>

#include "core/json_write.hpp"

namespace pellacrest::hub {

using nlohmann::ordered_json;

// The unnamed argument only selects the overload by its type; its value is ignored, so any
// ChannelKind gets the same table.
const core::JsonEnum<ChannelKind>& json_enum(ChannelKind) {
  static const core::JsonEnum<ChannelKind> e{
      {"email_imap", ChannelKind::email_imap},       {"email_gmail", ChannelKind::email_gmail},
      {"email_graph", ChannelKind::email_graph},     {"email_jmap", ChannelKind::email_jmap},
      {"email_ses", ChannelKind::email_ses},         {"whatsapp_cloud", ChannelKind::whatsapp_cloud},
      {"instagram_dm", ChannelKind::instagram_dm},   {"messenger", ChannelKind::messenger},
      {"telegram_bot", ChannelKind::telegram_bot},   {"sms", ChannelKind::sms},
      {"rcs", ChannelKind::rcs},                     {"voice_call", ChannelKind::voice_call}};
  return e;
}

const core::JsonEnum<DeviceProfile>& json_enum(DeviceProfile) {
  static const core::JsonEnum<DeviceProfile> e{{"headless_receiver", DeviceProfile::headless_receiver},
                                               {"desktop_ac", DeviceProfile::desktop_ac},
                                               {"desktop_battery", DeviceProfile::desktop_battery},
                                               {"mobile_android", DeviceProfile::mobile_android},
                                               {"mobile_ios", DeviceProfile::mobile_ios},
                                               {"web_tab", DeviceProfile::web_tab}};
  return e;
}

const core::JsonEnum<DeliveryTraceStep>& json_enum(DeliveryTraceStep) {
  using S = DeliveryTraceStep;
  // A step added to the enum needs a row here too, since this list is the only link between a step
  // and its word.
  static const core::JsonEnum<DeliveryTraceStep> e{
      {"composed", S::composed},
      {"translated", S::translated},
      {"signature_added", S::signature_added},
      {"threading_headers_set", S::threading_headers_set},
      {"smtp_accepted", S::smtp_accepted},
      {"smtp_refused", S::smtp_refused},
      {"smtp_failed", S::smtp_failed},
      {"sent_copy_stored", S::sent_copy_stored},
      {"sent_copy_provider_kept", S::sent_copy_provider_kept},
      {"sent_copy_skipped", S::sent_copy_skipped},
      {"sent_copy_failed", S::sent_copy_failed},
      {"fetched", S::fetched},
      {"parsed", S::parsed},
      {"triaged", S::triaged},
      {"translation_skipped", S::translation_skipped},
      {"translation_failed", S::translation_failed}};
  return e;
}

const core::JsonRecord<DeliveryTraceFacts>& DeliveryTraceFacts::json_record() {
  using F = DeliveryTraceFacts;
  // The keys are camelCase exactly as the members are, unlike the snake_case of the message
  // records.
  static const auto r = core::record<F>(
      "DeliveryTraceFacts", core::optional("folder", &F::folder), core::optional("uid", &F::uid),
      core::optional("linksRestored", &F::linksRestored), core::optional("inReplyTo", &F::inReplyTo),
      core::optional("references", &F::references), core::optional("targetLang", &F::targetLang),
      core::optional("sourceLang", &F::sourceLang),
      core::optional("translationProvider", &F::translationProvider), core::optional("engine", &F::engine),
      core::optional("destination", &F::destination), core::optional("reasonCode", &F::reasonCode),
      core::optional("errorCode", &F::errorCode));
  return r;
}

const core::JsonRecord<DeliveryTraceEntry>& DeliveryTraceEntry::json_record() {
  using E = DeliveryTraceEntry;
  // The first four keys are required rather than defaulted, so the struct's initial version of 2
  // serves entries built in code. providerCode and facts are left out when absent.
  static const auto r = core::record<E>(
      "DeliveryTraceEntry", core::required("version", &E::version), core::required("step", &E::step),
      core::required("at", &E::at), core::required("deviceId", &E::deviceId),
      core::optional("providerCode", &E::providerCode), core::optional("facts", &E::facts));
  return r;
}

ordered_json delivery_trace_entry_to_json(const DeliveryTraceEntry& e) { return core::write_json_value(e); }

// The limit is held as unsigned so that the comparison stays unsigned; compared as signed, a huge
// input would already look negative.
std::int64_t clamp_ms_to_i64(std::uint64_t ms) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The cast runs only for values that fit: 1500 stays 1500, while 9223372036854775808, one past
  // the signed maximum, becomes 9223372036854775807.
  return ms > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

}  // namespace pellacrest::hub
