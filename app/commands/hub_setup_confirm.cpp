/*
 * Confirms a setup proposal: takes the hub state from the call, passes it on with the id and both
 * password arguments, and answers what the assistant's task yields.
 */
#include "app/commands/hub_setup_confirm.hpp"

#include "app/commands/hub_body.hpp"
#include "hub/setup_tools/setup_confirm.hpp"

namespace pellacrest::app {

core::Task<Json> vadu_setup_proposal_confirm_body(HubCall call) {
  HubStateHandle state = hub_state_of(call);
  auto task = hub::setup_proposal_confirm(std::move(state), call.args.text("id"), call.args.text("password"),
                                          call.args.text("smtpPassword"));
  co_return co_await std::move(task);
}

}  // namespace pellacrest::app
