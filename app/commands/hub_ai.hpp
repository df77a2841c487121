// The AI commands of the hub window: reading and saving the AI settings, keeping and removing a
// slot's provider key, and testing one slot's provider. The test reduces every provider failure
// to one of five outcome codes, so no provider text reaches the window.
#pragma once

#include "app/commands/command_registry.hpp"
#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::app {

// Argument "slot". Probes the slot's endpoint with the effective configuration, bounded by the
// settings' time limit (0 counts as 1 ms), and answers {"ok", "slot", "latencyMs"}. Stores and
// changes nothing.
core::Task<hub::CommandResult> ai_slot_test(hub::HubStateHandle state, nlohmann::ordered_json args);

core::Task<Json> vadu_ai_get_body(HubCall call);
core::Task<Json> vadu_ai_set_body(HubCall call);
core::Task<Json> vadu_ai_set_key_body(HubCall call);
core::Task<Json> vadu_ai_forget_key_body(HubCall call);
core::Task<Json> vadu_ai_test_body(HubCall call);

}  // namespace pellacrest::app
