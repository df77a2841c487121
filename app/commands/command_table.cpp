/*
 * Holds the static description of the application's commands and the small lookups over it.
 * Argument lists are constant arrays, and each table row points at one of them through a span, so
 * rows with the same payload shape share a list and an edit to that list changes every command
 * using it. Everything is built at compile time and stays for the life of the program, so the
 * views and pointers handed out never dangle and need no locking or set-up call.
 */
#include "app/commands/command_table.hpp"

#include <algorithm>
#include <array>

namespace pellacrest::app {

namespace {

using K = ArgKind;
using F = CommandFamily;

constexpr ArgDef kNone[] = {{"", K::opt_any_json}};  // placeholder; spans below use size 0

// Argument order within these arrays matters, because the payload is read in that order. When
// several arguments are bad, the earlier one is met first.
constexpr ArgDef a_hub_status[] = {{"payload", K::opt_any_json}};
constexpr ArgDef a_connect_channel[] = {{"kind", K::opt_text}, {"label", K::opt_text}, {"settings", K::opt_any_json}, {"credentialsRef", K::opt_text}};
// Shared by vadu_test_email and vadu_connect_email, so both take the same payload. any_json lets
// null through as a value, which leaves the inner shape of both arguments to the command bodies.
constexpr ArgDef a_settings_secret[] = {{"settings", K::any_json}, {"secret", K::any_json}};
constexpr ArgDef a_address[] = {{"address", K::text}};
constexpr ArgDef a_channel_id[] = {{"channelAccountId", K::text}};
// The kinds differ on purpose: a u32 ends at 4294967295, which as milliseconds is less than 50
// days, so beforeMs needs the u64 kind while limit does not.
constexpr ArgDef a_list_threads[] = {{"channelAccountId", K::opt_text}, {"destination", K::opt_text}, {"limit", K::opt_u32}, {"beforeMs", K::opt_u64}, {"cursor", K::opt_text}};
// Unlike the thread list, where every filter may be left out, this list needs its threadId.
constexpr ArgDef a_list_messages[] = {{"threadId", K::text}, {"limit", K::opt_u32}, {"beforeMs", K::opt_u64}, {"cursor", K::opt_text}};
constexpr ArgDef a_mark_read[] = {{"channelAccountId", K::opt_text}, {"threadKey", K::opt_text}, {"upToMs", K::opt_u64}};
constexpr ArgDef a_mark_unread[] = {{"channelAccountId", K::opt_text}, {"messageId", K::opt_text}};
constexpr ArgDef a_opt_channel[] = {{"channelAccountId", K::opt_text}};
constexpr ArgDef a_confirm[] = {{"confirm", K::opt_text}};
constexpr ArgDef a_draft_get[] = {{"threadKey", K::opt_text}, {"channelAccountId", K::opt_text}, {"to", K::opt_text}, {"signatureLine", K::opt_text}};
constexpr ArgDef a_draft_add_part[] = {{"draftId", K::opt_text}, {"threadKey", K::opt_text}, {"channelAccountId", K::opt_text}, {"to", K::opt_text}, {"subject", K::opt_text}, {"text", K::opt_text}, {"signatureLine", K::opt_text}};
constexpr ArgDef a_draft_edit_part[] = {{"draftId", K::opt_text}, {"partId", K::opt_text}, {"text", K::opt_text}, {"signatureLine", K::opt_text}};
constexpr ArgDef a_draft_remove_part[] = {{"draftId", K::opt_text}, {"partId", K::opt_text}, {"signatureLine", K::opt_text}};
constexpr ArgDef a_draft_id[] = {{"draftId", K::opt_text}};
// useTranslation accepts any JSON value, so its type is not settled by this table; confirmResend
// is held to a boolean.
constexpr ArgDef a_draft_send[] = {{"draftId", K::opt_text}, {"dispatchLock", K::opt_text}, {"signatureLine", K::opt_text}, {"useTranslation", K::opt_any_json}, {"confirmResend", K::opt_bool}};
constexpr ArgDef a_line_enabled[] = {{"lineEnabled", K::opt_bool}};
constexpr ArgDef a_search[] = {{"query", K::text}, {"channelAccountIds", K::opt_text_list}};
constexpr ArgDef a_envelope[] = {{"envelope", K::opt_any_json}};
// identifiers is declared as any JSON rather than a list, so that directory_lookup can answer a
// wrong shape with its own sentence.
constexpr ArgDef a_directory[] = {{"identifiers", K::opt_any_json}, {"kind", K::opt_text}, {"identifier", K::opt_text}, {"hash", K::opt_text}};
constexpr ArgDef a_config[] = {{"config", K::opt_any_json}};
constexpr ArgDef a_slot_key[] = {{"slot", K::opt_text}, {"key", K::opt_text}};
constexpr ArgDef a_slot[] = {{"slot", K::opt_text}};
constexpr ArgDef a_translate[] = {{"draftId", K::opt_text}, {"targetLang", K::opt_text}};
constexpr ArgDef a_proposal_confirm[] = {{"id", K::opt_text}, {"password", K::opt_text}, {"smtpPassword", K::opt_text}};
constexpr ArgDef a_id[] = {{"id", K::opt_text}};
constexpr ArgDef a_enabled[] = {{"enabled", K::opt_bool}};
constexpr ArgDef a_client_id[] = {{"clientId", K::opt_text}};
constexpr ArgDef a_text[] = {{"text", K::opt_text}};
constexpr ArgDef a_oauth[] = {{"url", K::text}, {"redirectUri", K::opt_text}, {"expectedState", K::opt_text}, {"signInHost", K::opt_text}};
// Shared across two callers and families: receiver_ui_call from the main window and
// receiver_engine_call from the engine.
constexpr ArgDef a_req[] = {{"req", K::any_json}};
constexpr ArgDef a_events[] = {{"events", K::channel}};
constexpr ArgDef a_push[] = {{"push", K::channel}};
constexpr ArgDef a_payload[] = {{"payload", K::any_json}};
// The key is empty because a raw body has no payload key; the kind alone says where the data comes
// from.
constexpr ArgDef a_raw[] = {{"", K::raw_body}};
// Finishing and aborting a file take the same pair, while aborting the whole sink takes sinkId
// alone through a_sink.
constexpr ArgDef a_sink_file[] = {{"sinkId", K::number_u64}, {"file", K::number_u64}};
constexpr ArgDef a_sink[] = {{"sinkId", K::number_u64}};
constexpr ArgDef a_sink_roots[] = {{"sinkId", K::number_u64}, {"roots", K::list}};
constexpr ArgDef a_leg_text[] = {{"leg", K::number_u64}, {"text", K::text}};
// Mixes a named number with the raw body. Text for a leg goes through a_leg_text instead, as a
// required JSON string.
constexpr ArgDef a_leg_raw[] = {{"leg", K::number_u64}, {"", K::raw_body}};
constexpr ArgDef a_leg[] = {{"leg", K::number_u64}};

// The explicit size of 0 is what makes this an empty list. Converting kNone directly would give a
// span of one argument with an empty key.
constexpr std::span<const ArgDef> none{kNone, 0};

// Short aliases keep the rows readable; the text compared with a caller's label is still the
// constant from the header.
constexpr std::string_view H = kHubLabel;
constexpr std::string_view M = kMainLabel;
constexpr std::string_view E = kEngineLabel;

// The length is written out, so a new command means raising it together with adding the row. One
// row too many does not compile, but one too few leaves a value-initialised row at the end, whose
// empty name find_command would match for an empty string. Keep the row order, since the
// dispatcher matches in it, and take care with the caller and family columns: in these rows H goes
// with the two hub families, M with receiver_window and E with receiver_engine.
constexpr std::array<CommandDef, 60> kCommands{{
    {"hub_status", H, F::hub_task, a_hub_status},
    {"vadu_list_channels", H, F::hub_task, none},
    {"vadu_connect_channel", H, F::hub_direct, a_connect_channel},
    {"vadu_test_email", H, F::hub_task, a_settings_secret},
    {"vadu_connect_email", H, F::hub_task, a_settings_secret},
    {"vadu_microsoft_sign_in", H, F::hub_direct, a_address},
    {"vadu_microsoft_reauth", H, F::hub_direct, a_channel_id},
    {"vadu_disconnect_channel", H, F::hub_task, a_channel_id},
    {"vadu_health_check", H, F::hub_task, a_channel_id},
    {"vadu_sync_now", H, F::hub_task, a_channel_id},
    {"vadu_list_threads", H, F::hub_task, a_list_threads},
    {"vadu_list_messages", H, F::hub_task, a_list_messages},
    {"vadu_mark_read", H, F::hub_task, a_mark_read},
    {"vadu_mark_unread", H, F::hub_task, a_mark_unread},
    {"vadu_folder_counts", H, F::hub_task, a_opt_channel},
    {"vadu_list_skipped", H, F::hub_task, a_channel_id},
    {"vadu_reset_local_data", H, F::hub_task, a_confirm},
    {"vadu_draft_get", H, F::hub_task, a_draft_get},
    {"vadu_draft_add_part", H, F::hub_task, a_draft_add_part},
    {"vadu_draft_edit_part", H, F::hub_task, a_draft_edit_part},
    {"vadu_draft_remove_part", H, F::hub_task, a_draft_remove_part},
    {"vadu_draft_discard", H, F::hub_task, a_draft_id},
    {"vadu_draft_send", H, F::hub_task, a_draft_send},
    {"vadu_set_signature_policy", H, F::hub_task, a_line_enabled},
    {"vadu_get_signature_policy", H, F::hub_task, none},
    {"vadu_search", H, F::hub_task, a_search},
    {"vadu_lease_state", H, F::hub_task, none},
    {"vadu_cred_apply", H, F::hub_task, a_envelope},
    {"vadu_directory_lookup", H, F::hub_task, a_directory},
    {"vadu_ai_get", H, F::hub_task, none},
    {"vadu_ai_set", H, F::hub_task, a_config},
    {"vadu_ai_set_key", H, F::hub_task, a_slot_key},
    {"vadu_ai_forget_key", H, F::hub_task, a_slot},
    {"vadu_ai_test", H, F::hub_task, a_slot},
    {"vadu_draft_translate", H, F::hub_task, a_translate},
    {"vadu_setup_proposals_list", H, F::hub_task, none},
    {"vadu_setup_proposal_confirm", H, F::hub_task, a_proposal_confirm},
    {"vadu_setup_proposal_reject", H, F::hub_task, a_id},
    {"vadu_assistant_link_get", H, F::hub_task, none},
    {"vadu_assistant_link_set", H, F::hub_task, a_enabled},
    {"vadu_assistant_link_pair", H, F::hub_task, none},
    {"vadu_assistant_link_revoke", H, F::hub_task, a_client_id},
    {"vadu_setup_chat_send", H, F::hub_task, a_text},
    {"vadu_setup_chat_get", H, F::hub_task, none},
    {"vadu_setup_chat_reset", H, F::hub_task, none},
    {"desktop_oauth_roundtrip", H, F::hub_direct, a_oauth},
    {"receiver_ui_call", M, F::receiver_window, a_req},
    {"receiver_ui_subscribe", M, F::receiver_window, a_events},
    {"receiver_engine_boot", E, F::receiver_engine, a_push},
    {"receiver_engine_call", E, F::receiver_engine, a_req},
    {"receiver_sink_open", E, F::receiver_engine, a_payload},
    {"receiver_sink_write", E, F::receiver_engine, a_raw},
    {"receiver_sink_finish", E, F::receiver_engine, a_sink_file},
    {"receiver_sink_abort_file", E, F::receiver_engine, a_sink_file},
    {"receiver_sink_abort", E, F::receiver_engine, a_sink},
    {"receiver_sink_attach_roots", E, F::receiver_engine, a_sink_roots},
    {"onsite_leg_open", E, F::receiver_engine, none},
    {"onsite_leg_send", E, F::receiver_engine, a_leg_text},
    {"onsite_leg_send_binary", E, F::receiver_engine, a_leg_raw},
    {"onsite_leg_close", E, F::receiver_engine, a_leg},
}};

}  // namespace

// Returns a view of the static array, not a copy, so callers may keep it.
std::span<const CommandDef> command_table() { return kCommands; }

// Scans from the top and returns the first match, so a duplicate name would hide the later row. An
// unknown name gives null, which the caller has to test before using the result.
const CommandDef* find_command(std::string_view name) {
  // Iterating by reference is needed: the address returned below must be that of the table's row,
  // not of a loop copy.
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Replaces every underscore in a copy of the name and leaves other characters alone, so
// "hub_status" becomes "hub-status". Two names differing only in "_" against "-" would come out
// equal.
std::string kebab_case(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace pellacrest::app
