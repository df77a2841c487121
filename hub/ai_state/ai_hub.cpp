/*
 * Joins the whole-hub AI commands to the functions of the same names that work on a bare vault
 * pointer and the AI state. Each operation needing keys goes through with_vault, which hands its
 * body the vault under lock, or null when it is closed. The command bodies check hub_store_handles
 * first, and flat then merges a lock failure with the body's own failure. Plain reads of the
 * settings and the engines use the AI state alone.
 */
#include "hub/ai_state/ai_hub.hpp"

#include <utility>

#include "hub/ai_state/ai_engines_state.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"

namespace pellacrest::hub {

using nlohmann::ordered_json;

namespace {

using VaultGuard = core::PoisonMutex<std::optional<hub::Vault>>::Guard;

core::AppError vault_lock_poisoned() { return core::app_error_new("internal_error", "vault lock poisoned"); }

// The open vault under its guard, or null when it is not open.
hub::Vault* vault_of(VaultGuard& guard) { return guard->has_value() ? &**guard : nullptr; }

// Returns a copy, so the wiring's lock is held only for this one expression and is free before
// with_vault takes the vault's lock.
AiWiring wiring_of(HubState& hub) { return *hub_ai_state(hub).wiring.lock_ignoring_poison(); }

// Runs `body` with the open vault (or null) and a build context whose pipeline rebuild is only
// noted; the hub runtime rebuilds once the vault's lock is released, so the lock never spans it.
template <class Body>
auto with_vault(HubState& hub, Body&& body) -> std::expected<std::invoke_result_t<Body, hub::Vault*, const AiBuildContext&>,
                                                             core::AppError> {
  const AiWiring wiring = wiring_of(hub);
  bool rebuilt = false;
  // The context refers to `rebuilt` and to the endpoints owned by the local `wiring`, so a body
  // must not keep it after returning.
  const AiBuildContext context{*hub.runtime, *wiring.endpoints, [&rebuilt] { rebuilt = true; }};
  using Result = std::invoke_result_t<Body, hub::Vault*, const AiBuildContext&>;
  std::optional<Result> result;
  {
    auto guard = hub.vault.lock();
    // A poisoned vault lock ends the call before `body` runs, so nothing was changed and no
    // rebuild is due.
    if (!guard) return std::unexpected(vault_lock_poisoned());
    result.emplace(std::forward<Body>(body)(vault_of(*guard), context));
  }
  // Depends only on the flag, not on the body's answer: a body that asked for a rebuild and then
  // failed still gets one.
  if (rebuilt && wiring.hub_rebuild_pipeline) wiring.hub_rebuild_pipeline();
  return std::move(*result);
}

// Flattens a command body's answer run under with_vault.
std::expected<ordered_json, core::AppError> flat(
    std::expected<std::expected<ordered_json, core::AppError>, core::AppError> outer) {
  // The outer error means the body never ran; the inner one is the command's own answer.
  if (!outer) return std::unexpected(std::move(outer.error()));
  return std::move(*outer);
}

}  // namespace

std::expected<ai::AiSettings, core::AppError> ai_settings_current(HubState& hub) {
  return ai_settings_current(hub_ai_state(hub));
}

std::shared_ptr<const ai::AiEngines> ai_pipeline_current(HubState& hub) { return ai_pipeline_current(hub_ai_state(hub)); }

// A poisoned lock gives the same empty keys as a closed vault, so callers cannot tell the two
// apart.
ai::AiSlotKeys ai_slot_keys_resolve(HubState& hub, const ai::AiSettings& settings, bool accept_pending) {
  auto keys = with_vault(hub, [&](hub::Vault* vault, const AiBuildContext&) {
    return ai_slot_keys_resolve(vault, settings, accept_pending);
  });
  return keys ? std::move(*keys) : ai::AiSlotKeys{};
}

void ai_engines_rebuild(HubState& hub) {
  (void)with_vault(hub, [&](hub::Vault* vault, const AiBuildContext& context) {
    ai_engines_rebuild(hub_ai_state(hub), vault, context);
    // with_vault keeps the answer in a std::optional, which cannot hold void, so the body needs
    // some value to return.
    return true;
  });
}

std::expected<ordered_json, core::AppError> ai_settings_view_checked(HubState& hub) {
  if (auto gate = hub_store_handles(hub); !gate) return std::unexpected(std::move(gate.error()));
  return flat(with_vault(hub, [&](hub::Vault* vault, const AiBuildContext& context) {
    return ai_settings_view_of(hub_ai_state(hub), vault, context.endpoints);
  }));
}

std::expected<ordered_json, core::AppError> ai_slot_key_set(HubState& hub, const ordered_json& args,
                                                            std::int64_t now_ms) {
  if (auto gate = hub_store_handles(hub); !gate) return std::unexpected(std::move(gate.error()));
  return flat(with_vault(hub, [&](hub::Vault* vault, const AiBuildContext&) { return ai_slot_key_set(vault, args, now_ms); }));
}

std::expected<ordered_json, core::AppError> ai_settings_apply(HubState& hub, const ordered_json& args,
                                                              std::int64_t now_ms) {
  if (auto gate = hub_store_handles(hub); !gate) return std::unexpected(std::move(gate.error()));
  // The body dereferences the store, so a null one has to be answered here, before the vault is
  // locked.
  if (!hub.store) return std::unexpected(core::app_error_new("storage_error", "the hub store is not open"));
  return flat(with_vault(hub, [&](hub::Vault* vault, const AiBuildContext& context) {
    return ai_settings_apply(hub_ai_state(hub), vault, *hub.store, args, context, now_ms);
  }));
}

std::expected<ordered_json, core::AppError> vadu_ai_forget_key(HubState& hub, const ordered_json& args) {
  if (auto gate = hub_store_handles(hub); !gate) return std::unexpected(std::move(gate.error()));
  return flat(with_vault(hub, [&](hub::Vault* vault, const AiBuildContext& context) {
    return vadu_ai_forget_key(hub_ai_state(hub), vault, args, context);
  }));
}

}  // namespace pellacrest::hub
