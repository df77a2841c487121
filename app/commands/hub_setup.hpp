// The setup proposal and chat commands of the hub window: the list of proposals, rejecting
// one, and the setup chat's snapshot, turn and reset. Each forwards its argument object to the
// setup assistant's operation and answers its result.
#pragma once

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

core::Task<Json> vadu_setup_proposals_list_body(HubCall call);
core::Task<Json> vadu_setup_proposal_reject_body(HubCall call);
core::Task<Json> vadu_setup_chat_get_body(HubCall call);
core::Task<Json> vadu_setup_chat_send_body(HubCall call);
core::Task<Json> vadu_setup_chat_reset_body(HubCall call);

}  // namespace pellacrest::app
