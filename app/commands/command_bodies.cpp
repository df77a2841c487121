// The list of command bodies this build carries: one line per body (see command_registry.hpp).
#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

void register_command_bodies(CommandRegistry& registry) {
  (void)registry;
}

}  // namespace pellacrest::app
