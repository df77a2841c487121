// The hub's AI state (current settings, the set-by-user flag, the working and ingest pipelines,
// the issues and flags of the last rebuild), each part behind its own lock, and the operations
// that replace it: rebuilding the engines, applying saved settings and forgetting a slot key.
// The vault and store arrive as parameters (null when not open) from a caller that has passed
// the store gate; no lock is held across another or across an AI call.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/pipeline/ai_engines.hpp"
#include "ai/settings/ai_settings.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "core/app_error.hpp"
#include "core/poison_mutex.hpp"
#include "core/runtime.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/vault/vault.hpp"

namespace pellacrest::hub {

struct AiEngineFlags {
  bool decision_active = false;
  bool generative_active = false;
};

// What the hub installs at start-up for its AI work.
struct AiWiring {
  const ai::AiEndpoints* endpoints = &ai::ai_endpoints_published();  // tests aim it at stand-ins
  // Rebuilds the hub runtime's message pipeline from the new ingest pipeline; none: nothing to do.
  std::function<void()> hub_rebuild_pipeline;
};

// HubState keeps one of these.
struct AiHubState {
  core::RwLock<ai::AiSettings> settings{ai::ai_settings_default()};
  std::atomic<bool> set_by_user{false};
  core::RwLock<std::shared_ptr<const ai::AiEngines>> pipeline;  // the hub's own AI work; null: none
  core::RwLock<std::vector<core::ConfigIssue>> issues;
  core::RwLock<AiEngineFlags> flags;
  core::RwLock<std::shared_ptr<const ai::AiEngines>> ingest_pipeline;  // held for message ingest
  core::PoisonMutex<AiWiring> wiring;
};

// What building the engines needs beyond the state.
struct AiBuildContext {
  core::Runtime& runtime;
  const ai::AiEndpoints& endpoints;
  // Asks the hub runtime to rebuild its message pipeline from the new ingest pipeline.
  std::function<void()> hub_rebuild_pipeline;
};

// "none", "optional" or "required": whether the slot's chosen provider takes a key.
std::string_view ai_key_need(const ai::AiSettings& settings, ai::AiSlot slot);

// A copy of the current settings; "internal_error" when the lock is poisoned.
std::expected<ai::AiSettings, core::AppError> ai_settings_current(AiHubState& state);
// A new reference to the working pipeline, or null; the lock is held only for the copy.
std::shared_ptr<const ai::AiEngines> ai_pipeline_current(AiHubState& state);

// Builds both pipelines from the current settings and the bound keys, records the issues
// (with "decision.type"/"generative.type" "invalid" for a failed build) and flags, swaps them
// in and asks the hub runtime to rebuild.
void ai_engines_rebuild(AiHubState& state, hub::Vault* vault, const AiBuildContext& context);

// The settings view of the current state.
std::expected<nlohmann::ordered_json, core::AppError> ai_settings_view_of(AiHubState& state, hub::Vault* vault,
                                                                          const ai::AiEndpoints& endpoints);

// The body of vadu_ai_set after the store gate: validates {"config"}, binds or drops the
// stored keys, stores {settings, set_by_user: true} as "ai.settings", rebuilds and answers the
// settings view.
std::expected<nlohmann::ordered_json, core::AppError> ai_settings_apply(AiHubState& state, hub::Vault* vault,
                                                                        hub::SqliteHubStore& store,
                                                                        const nlohmann::ordered_json& args,
                                                                        const AiBuildContext& context,
                                                                        std::int64_t now_ms);

// The body of vadu_ai_forget_key after the store gate: removes the slot's key, rebuilds and
// answers the settings view. A closed vault is "vault_unavailable", as for storing a key.
std::expected<nlohmann::ordered_json, core::AppError> vadu_ai_forget_key(AiHubState& state, hub::Vault* vault,
                                                                         const nlohmann::ordered_json& args,
                                                                         const AiBuildContext& context);

}  // namespace pellacrest::hub
