// The hub window's commands over the assistant link: its status, switching it on and off,
// a pairing code for a new program, and removing a paired program.
#pragma once

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

core::Task<Json> vadu_assistant_link_get(HubCall call);
// On: start, then save "on" (a failed start saves "off"; a failed save stops it again). Off:
// stop, expire the paired programs' pending proposals, save "off".
core::Task<Json> vadu_assistant_link_set(HubCall call);
core::Task<Json> vadu_assistant_link_pair(HubCall call);
core::Task<Json> vadu_assistant_link_revoke(HubCall call);

}  // namespace pellacrest::app
