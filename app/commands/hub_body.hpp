// What the hub command bodies share: the managed HubState of the call and the answer of an
// operation's result (the argument object is argument_object.hpp's).
#pragma once

#include <stdexcept>
#include <utility>

#include "app/commands/command_registry.hpp"
#include "app/email/mail_command.hpp"
#include "app/runtime/hub_state.hpp"

namespace pellacrest::app {

inline HubStateHandle hub_state_of(const HubCall& call) {
  auto state = call.hub<HubState>();
  if (!state) throw std::logic_error("the managed hub state is not a HubState");
  return state;
}

inline Json command_answer(CommandResult result) {
  return result ? std::move(*result) : core::command_failure_json(result.error());
}

}  // namespace pellacrest::app
