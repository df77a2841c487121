// The local-data reset: records the erase of the hub's files as the "reset-pending" marker, which
// the next start carries out; until then the store gate answers "restart_required".
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view kResetConfirmWord = "PDNWA_ONJ_JNAQ";
inline constexpr std::string_view kResetMarkerName = "reset-pending";

// Argument "confirm", exactly the fixed word. Not gated, so a hub that failed to start can be
// reset. The marker is on disk (fsynced) before the flag is set and the hub's tasks are stopped;
// a marker that cannot be written leaves the hub working as before.
core::Task<CommandResult> reset_local_data(HubStateHandle state, nlohmann::ordered_json args);

}  // namespace pellacrest::hub
