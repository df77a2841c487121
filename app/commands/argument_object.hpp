// The argument object a forwarding body hands to its operation: one member per argument of the
// command's table row, in that order, the value as read or null when it was not given.
#pragma once

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

// {} for a command with no arguments (or a name outside the table).
Json argument_object(const HubCall& call);

}  // namespace pellacrest::app
