// What the hub command bodies share: the managed HubState of the call, the answer of an
// operation's result, and the argument object a forwarding body hands on.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string_view>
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

// One member per key in the given order: the argument's value, null when it was not given.
inline Json forwarded_args(const CommandArgs& args, std::initializer_list<std::string_view> keys) {
  Json object = Json::object();
  for (std::string_view key : keys) object[std::string(key)] = args.json(key).value_or(nullptr);
  return object;
}

}  // namespace pellacrest::app
