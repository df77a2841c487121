// The list of command bodies this build carries: one line per body (see command_registry.hpp).
#include "app/commands/command_registry.hpp"

#include "app/commands/connect_channel.hpp"
#include "app/commands/directory_lookup.hpp"
#include "app/commands/lease_state.hpp"
#include "app/email/channel_commands.hpp"

namespace pellacrest::app {

void register_command_bodies(CommandRegistry& registry) {
  registry.hub_direct("vadu_connect_channel", &vadu_connect_channel);
  registry.hub_task("vadu_lease_state", &vadu_lease_state);
  registry.hub_task("vadu_directory_lookup", &vadu_directory_lookup);
  registry.hub_task("vadu_connect_email", &vadu_connect_email);
  registry.hub_task("vadu_test_email", &vadu_test_email);
  registry.hub_task("vadu_list_channels", &vadu_list_channels);
}

}  // namespace pellacrest::app
