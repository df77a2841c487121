// The AI settings commands and state operations over the whole HubState: each command body
// passes the store gate first, then takes the vault's lock for the vault work and releases it
// before the hub runtime is asked to rebuild its pipeline.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include <nlohmann/json.hpp>

#include "ai/pipeline/ai_engines.hpp"
#include "ai/settings/ai_settings.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "hub/runtime/hub_state.hpp"
#include "core/app_error.hpp"

namespace pellacrest::hub {

std::expected<ai::AiSettings, core::AppError> ai_settings_current(HubState& hub);
std::shared_ptr<const ai::AiEngines> ai_pipeline_current(HubState& hub);
// The slot keys bound under `settings` (or pending, when accepted); none while the vault is closed.
ai::AiSlotKeys ai_slot_keys_resolve(HubState& hub, const ai::AiSettings& settings, bool accept_pending);
void ai_engines_rebuild(HubState& hub);

// vadu_ai_get: the store gate, then the settings view.
std::expected<nlohmann::ordered_json, core::AppError> ai_settings_view_checked(HubState& hub);
// vadu_ai_set_key.
std::expected<nlohmann::ordered_json, core::AppError> ai_slot_key_set(HubState& hub, const nlohmann::ordered_json& args,
                                                                      std::int64_t now_ms);
// vadu_ai_set and an applied "ai_settings" proposal.
std::expected<nlohmann::ordered_json, core::AppError> ai_settings_apply(HubState& hub, const nlohmann::ordered_json& args,
                                                                        std::int64_t now_ms);
// vadu_ai_forget_key.
std::expected<nlohmann::ordered_json, core::AppError> vadu_ai_forget_key(HubState& hub,
                                                                         const nlohmann::ordered_json& args);

}  // namespace pellacrest::hub
