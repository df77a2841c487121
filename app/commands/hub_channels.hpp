// The bodies of the hub's channel, status and search commands: hub_status, vadu_search,
// vadu_health_check, vadu_sync_now, vadu_disconnect_channel and vadu_cred_apply. A failure is
// answered as the command failure object.
#pragma once

#include <optional>

#include "app/commands/command_registry.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::app {

// The hub status object at the payload's "now_ms" (a whole number 0..2^64-1), else the clock.
// Reads no store, so it answers on a hub whose store failed to open or that awaits a reset.
Json hub_status_answer(hub::HubState& state, const std::optional<Json>& payload);

core::Task<Json> hub_status(HubCall call);
core::Task<Json> vadu_search(HubCall call);
core::Task<Json> vadu_health_check(HubCall call);
core::Task<Json> vadu_cred_apply(HubCall call);
core::Task<Json> vadu_sync_now(HubCall call);
core::Task<Json> vadu_disconnect_channel(HubCall call);

}  // namespace pellacrest::app
