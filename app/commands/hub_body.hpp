// What the hub command bodies share: the managed HubState of the call, the answer of an
// operation's result, and the body that forwards the argument object to one operation.
#pragma once

#include <stdexcept>
#include <utility>

#include "app/commands/argument_object.hpp"
#include "app/commands/command_registry.hpp"
#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::app {

// The hub's types that every body names.
using hub::CommandResult;
using hub::HubState;
using hub::HubStateHandle;

inline HubStateHandle hub_state_of(const HubCall& call) {
  auto state = call.hub<HubState>();
  if (!state) throw std::logic_error("the managed hub state is not a HubState");
  return state;
}

inline Json command_answer(hub::CommandResult result) {
  return result ? std::move(*result) : core::command_failure_json(result.error());
}

using HubOperation = core::Task<hub::CommandResult> (*)(HubStateHandle, Json);

// The whole body of a forwarding command: the call's argument object to `operation`, whose
// result is the answer.
inline core::Task<Json> forward_to(HubCall call, HubOperation operation) {
  hub::HubStateHandle state = hub_state_of(call);
  auto task = operation(std::move(state), argument_object(call));
  co_return command_answer(co_await std::move(task));
}

}  // namespace pellacrest::app
