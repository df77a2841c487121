// The list of command bodies this build carries: one line per body (see command_registry.hpp).
#include "app/commands/command_registry.hpp"

#include "app/commands/connect_channel.hpp"
#include "app/commands/desktop_sign_in.hpp"
#include "app/commands/directory_lookup.hpp"
#include "app/commands/hub_ai.hpp"
#include "app/commands/hub_assistant_link.hpp"
#include "app/commands/hub_drafts.hpp"
#include "app/commands/hub_channels.hpp"
#include "app/commands/hub_mailbox.hpp"
#include "app/commands/hub_setup.hpp"
#include "app/commands/hub_microsoft.hpp"
#include "app/commands/hub_setup_confirm.hpp"
#include "app/commands/lease_state.hpp"
#include "app/commands/onsite_legs.hpp"
#include "app/commands/receiver_engine.hpp"
#include "app/commands/receiver_sink.hpp"
#include "app/commands/receiver_window.hpp"
#include "app/commands/channel_commands.hpp"

namespace pellacrest::app {

// The method each line calls has to match the family in the command's table row. On a mismatch, an
// unknown name, an empty body or a name already taken, the registry stores nothing, and the
// dispatcher then returns false for a command left without a body. The order of the lines matters
// only for a repeated name, where the first one stays.
void register_command_bodies(CommandRegistry& registry) {
  // Direct bodies are coroutines that return an Answer, so they can reject the page's call as well
  // as resolve it. They run only when hub state is managed and the arguments were read.
  registry.hub_direct("vadu_connect_channel", &vadu_connect_channel);
  registry.hub_direct("vadu_microsoft_sign_in", &vadu_microsoft_sign_in);
  registry.hub_direct("vadu_microsoft_reauth", &vadu_microsoft_reauth);
  // The parentheses matter: this calls a function now and stores the callable it returns, while
  // the neighbouring lines store a function's address.
  registry.hub_direct("desktop_oauth_roundtrip", desktop_oauth_roundtrip_command());
  // Task bodies return plain Json, so a failure is a value that resolves the page's call. An
  // exception, or a task dropped before it ends, is turned into such a failure value by the
  // dispatcher.
  registry.hub_task("vadu_lease_state", &vadu_lease_state);
  // The dispatcher compares this name literally to fill HubCall::input, so a rename has to be made
  // there and in the command table too.
  registry.hub_task("vadu_directory_lookup", &vadu_directory_lookup);
  registry.hub_task("vadu_draft_get", &vadu_draft_get_body);
  registry.hub_task("vadu_draft_add_part", &vadu_draft_add_part_body);
  registry.hub_task("vadu_draft_edit_part", &vadu_draft_edit_part_body);
  registry.hub_task("vadu_draft_remove_part", &vadu_draft_remove_part_body);
  registry.hub_task("vadu_draft_discard", &vadu_draft_discard_body);
  registry.hub_task("vadu_draft_send", &vadu_draft_send_body);
  registry.hub_task("vadu_draft_translate", &vadu_draft_translate_body);
  registry.hub_task("vadu_get_signature_policy", &vadu_get_signature_policy_body);
  registry.hub_task("vadu_set_signature_policy", &vadu_set_signature_policy_body);
  registry.hub_task("vadu_ai_get", &vadu_ai_get_body);
  registry.hub_task("vadu_ai_set", &vadu_ai_set_body);
  registry.hub_task("vadu_ai_set_key", &vadu_ai_set_key_body);
  registry.hub_task("vadu_ai_forget_key", &vadu_ai_forget_key_body);
  registry.hub_task("vadu_ai_test", &vadu_ai_test_body);
  registry.hub_task("vadu_connect_email", &vadu_connect_email);
  registry.hub_task("vadu_test_email", &vadu_test_email);
  registry.hub_task("vadu_list_channels", &vadu_list_channels);
  registry.hub_task("hub_status", &hub_status);
  registry.hub_task("vadu_search", &vadu_search);
  registry.hub_task("vadu_health_check", &vadu_health_check);
  registry.hub_task("vadu_cred_apply", &vadu_cred_apply);
  registry.hub_task("vadu_sync_now", &vadu_sync_now);
  registry.hub_task("vadu_disconnect_channel", &vadu_disconnect_channel);
  registry.hub_task("vadu_list_threads", &vadu_list_threads);
  registry.hub_task("vadu_list_messages", &vadu_list_messages);
  registry.hub_task("vadu_folder_counts", &vadu_folder_counts);
  registry.hub_task("vadu_list_skipped", &vadu_list_skipped);
  registry.hub_task("vadu_mark_read", &vadu_mark_read);
  registry.hub_task("vadu_mark_unread", &vadu_mark_unread);
  // This name is also matched in the dispatcher: an answer with "ok": true from this body sets off
  // the after-reset hook.
  registry.hub_task("vadu_reset_local_data", &vadu_reset_local_data);
  registry.hub_task("vadu_assistant_link_get", &vadu_assistant_link_get);
  registry.hub_task("vadu_assistant_link_set", &vadu_assistant_link_set);
  registry.hub_task("vadu_assistant_link_pair", &vadu_assistant_link_pair);
  registry.hub_task("vadu_assistant_link_revoke", &vadu_assistant_link_revoke);
  registry.hub_task("vadu_setup_proposals_list", &vadu_setup_proposals_list_body);
  registry.hub_task("vadu_setup_proposal_reject", &vadu_setup_proposal_reject_body);
  registry.hub_task("vadu_setup_chat_get", &vadu_setup_chat_get_body);
  registry.hub_task("vadu_setup_chat_send", &vadu_setup_chat_send_body);
  registry.hub_task("vadu_setup_chat_reset", &vadu_setup_chat_reset_body);
  registry.hub_task("vadu_setup_proposal_confirm", &vadu_setup_proposal_confirm_body);
  // Window bodies are coroutines and must cope with a null receiver_handle, since the dispatcher
  // starts them even when no receiver state is managed.
  registry.receiver_window("receiver_ui_call", &receiver_ui_call_body);
  registry.receiver_window("receiver_ui_subscribe", &receiver_ui_subscribe_body);
  // Engine bodies are ordinary functions that may block. Without receiver state the call is
  // rejected with "unavailable" before the body is reached.
  registry.receiver_engine("receiver_engine_boot", &receiver_engine_boot_body);
  registry.receiver_engine("receiver_engine_call", &receiver_engine_call_body);
  // The result of the call is stored, so whatever it captured lives as long as the registry entry.
  registry.receiver_engine("receiver_sink_open", receiver_sink_open_command());
  registry.receiver_engine("receiver_sink_write", receiver_sink_write_command());
  registry.receiver_engine("receiver_sink_finish", &receiver_sink_finish_body);
  registry.receiver_engine("receiver_sink_abort_file", &receiver_sink_abort_file_body);
  registry.receiver_engine("receiver_sink_abort", &receiver_sink_abort_body);
  registry.receiver_engine("receiver_sink_attach_roots", receiver_sink_attach_roots_command());
  registry.receiver_engine("onsite_leg_open", &onsite_leg_open_body);
  registry.receiver_engine("onsite_leg_send", &onsite_leg_send_body);
  registry.receiver_engine("onsite_leg_send_binary", &onsite_leg_send_binary_body);
  registry.receiver_engine("onsite_leg_close", &onsite_leg_close_body);
}

}  // namespace pellacrest::app
