/*
 * Connects the setup proposal and setup chat commands to their hub operations. Each body goes
 * through forward_to, which expects a function taking the hub and an argument object. The small
 * adapters give the operations that shape, and those that need no arguments drop them.
 */
#include "app/commands/hub_setup.hpp"

#include <utility>

#include "app/commands/hub_body.hpp"
#include "hub/setup_chat/setup_chat.hpp"
#include "hub/setup_tools/setup_proposals.hpp"

namespace pellacrest::app {

namespace {

// An ordinary function, not a coroutine: it passes on the operation's own task, which forward_to
// then awaits.
core::Task<hub::CommandResult> proposals_list(HubStateHandle state, Json) {
  return hub::setup_proposals_list_all(std::move(state));
}
core::Task<hub::CommandResult> chat_get(HubStateHandle state, Json) { return hub::setup_chat_snapshot(std::move(state)); }
core::Task<hub::CommandResult> chat_send(HubStateHandle state, Json args) {
  return hub::setup_chat_turn(std::move(state), std::move(args));
}
core::Task<hub::CommandResult> chat_reset(HubStateHandle state, Json) {
  return hub::setup_chat_reset_all(std::move(state));
}

}  // namespace

core::Task<Json> vadu_setup_proposals_list_body(HubCall call) { return forward_to(std::move(call), &proposals_list); }
core::Task<Json> vadu_setup_proposal_reject_body(HubCall call) {
  // Already has the signature forward_to expects, so it needs no adapter.
  return forward_to(std::move(call), &hub::setup_proposal_reject);
}
core::Task<Json> vadu_setup_chat_get_body(HubCall call) { return forward_to(std::move(call), &chat_get); }
core::Task<Json> vadu_setup_chat_send_body(HubCall call) { return forward_to(std::move(call), &chat_send); }
core::Task<Json> vadu_setup_chat_reset_body(HubCall call) { return forward_to(std::move(call), &chat_reset); }

}  // namespace pellacrest::app
