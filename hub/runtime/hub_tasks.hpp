// The hub's named background tasks: one sync loop per e-mail account under the account's id,
// replaced or aborted by name or all at once (only the hub's own tasks), and the start-up task
// that starts every account's loop and restores the assistant link.
#pragma once

#include <string>
#include <string_view>

#include "hub/runtime/hub_state.hpp"
#include "core/runtime.hpp"

namespace pellacrest::hub {

// Starts the account's sync loop under `name`, aborting a task already running under it before
// returning. Does nothing with tasks disabled or when not called on the runtime's threads.
void runtime_spawn_task(const HubStateHandle& state, std::string name);
// Aborts the task of that name, when there is one.
void runtime_abort_task(HubState& state, std::string_view name);
// Aborts every task of the hub's table and empties it; other subsystems' tasks keep running.
void runtime_abort_all_tasks(HubState& state);
// The quit path: every task of the hub's table aborted, the assistant link stopped, and the
// probe slots closed.
void hub_shutdown(HubState& state);
// One sync loop per account in the connector table; nothing after a failed start.
void runtime_spawn_channel_tasks(const HubStateHandle& state);

// Spawned once by start-up after the state is installed. Ends quietly on every failure, except
// that an assistant link that is enabled but fails to start is stored as disabled.
core::Task<void> hub_start_task(HubStateHandle state);

}  // namespace pellacrest::hub
