// The lease answer of vadu_lease_state: this desktop serves every channel account alone, so
// it always names itself the leader with one lease over every account it knows.
#pragma once

#include "app/commands/command_registry.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::app {

// {"mode": "single_node", "leaderDeviceId", "otherDevices": 0, "candidates": [lease record]};
// the record lists the ids of the registry and the connector table, each once, sorted.
Json lease_state_answer(hub::HubState& state);

core::Task<Json> vadu_lease_state(HubCall call);

}  // namespace pellacrest::app
