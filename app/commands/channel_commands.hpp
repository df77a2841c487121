// The bodies of the channel account commands: vadu_connect_email, vadu_test_email and
// vadu_list_channels. A failure is answered as the command failure object.
#pragma once

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

core::Task<Json> vadu_connect_email(HubCall call);
core::Task<Json> vadu_test_email(HubCall call);
core::Task<Json> vadu_list_channels(HubCall call);

}  // namespace pellacrest::app
