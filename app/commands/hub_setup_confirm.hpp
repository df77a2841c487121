// vadu_setup_proposal_confirm: the hub window's confirmation of a setup proposal, with the
// account's passwords when the proposal connects one.
#pragma once

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

core::Task<Json> vadu_setup_proposal_confirm_body(HubCall call);

}  // namespace pellacrest::app
