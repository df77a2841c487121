/*
 * Keeps the hub's AI engines in step with its settings and slot keys. Applying settings validates
 * them, binds stored keys to their provider, saves, updates the state and then rebuilds;
 * forgetting a key deletes it and rebuilds. A rebuild reads the settings from the shared state, so
 * new ones must be written there first. It makes two engine sets, one for ingest with a default to
 * fall back on and one for the hub's own work that may be null. Both operations end by answering
 * the settings view, read from the state just replaced.
 */
#include "hub/ai_state/ai_engines_state.hpp"

#include <utility>

#include "ai/provider/translators.hpp"
#include "hub/error_codes.hpp"
#include "hub/store/sealing.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::hub {

using nlohmann::ordered_json;

namespace {

constexpr ai::AiSlot kSlots[] = {ai::AiSlot::decision, ai::AiSlot::generative};

// Prefix "decision" covers "decision.type" and other fields beneath it; issues without a field do
// not count.
bool any_field_starts_with(const std::vector<core::ConfigIssue>& issues, std::string_view prefix) {
  for (const auto& i : issues) {
    if (i.field && i.field->starts_with(prefix)) return true;
  }
  return false;
}

core::AppError lock_poisoned(std::string_view what) {
  return core::app_error_new("internal_error", std::string(what) + " lock poisoned");
}

}  // namespace

// Visits the provider variant of the chosen slot. A provider type not named in a branch counts as
// "required", so a new provider that can run without a key needs a branch of its own.
std::string_view ai_key_need(const ai::AiSettings& settings, ai::AiSlot slot) {
  if (slot == ai::AiSlot::decision) {
    return std::visit(
        [](const auto& d) -> std::string_view {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, ai::SlotDisabled>) return "none";
          if constexpr (std::is_same_v<T, ai::OrvaneLocalDecision>) return "optional";
          return "required";
        },
        settings.decision.value);
  }
  return std::visit(
      [](const auto& g) -> std::string_view {
        using T = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<T, ai::SlotDisabled>) return "none";
        if constexpr (std::is_same_v<T, ai::LocalOpenAiCompat>) return "optional";
        return "required";
      },
      settings.generative.value);
}

std::expected<ai::AiSettings, core::AppError> ai_settings_current(AiHubState& state) {
  auto guard = state.settings.read();
  if (!guard) return std::unexpected(lock_poisoned("AI settings"));
  // The copy is made while the guard is held, so the caller gets a consistent value and keeps no
  // lock.
  return **guard;
}

std::shared_ptr<const ai::AiEngines> ai_pipeline_current(AiHubState& state) {
  // Copying a handle cannot leave it half-changed, so a poisoned lock still gives it.
  return *state.pipeline.read_ignoring_poison();
}

void ai_engines_rebuild(AiHubState& state, hub::Vault* vault, const AiBuildContext& context) {
  // The guard is a temporary and is released at the end of this statement, so the slow work below
  // runs on a copy without the lock.
  const ai::AiSettings settings = *state.settings.read_ignoring_poison();
  const ai::AiSlotKeys keys = ai_slot_keys_resolve(vault, settings, false);
  const ai::AiRuntimeConfig runtime = ai::resolve_ai_runtime(settings, keys, context.endpoints);
  std::vector<core::ConfigIssue> issues = runtime.issues;

  std::shared_ptr<const ai::AiEngines> ingest;
  if (auto built = ai::build_ai_engines(runtime, context.runtime, context.endpoints)) {
    ingest = std::move(*built);
  } else {
    // This issue also turns decision_active off below, because its field starts with "decision";
    // the fallback engines therefore do not show up as an active decision slot.
    issues.push_back({"decision.type", "invalid"});
    ai::AiRuntimeConfig fallback = ai::ai_runtime_default();
    // The defaults replace the chosen providers, but the user's language carries over.
    fallback.user_preferred_lang = settings.user_preferred_lang;
    // If the defaults cannot be built either, ingest stays null and decision_active is false.
    if (auto plain = ai::build_ai_engines(fallback, context.runtime, context.endpoints)) ingest = std::move(*plain);
  }
  AiEngineFlags flags;
  // Needs three things: an ingest engine set, a decision slot that is on in the settings, and no
  // issue about that slot. A missing key reported under "decision" is enough to clear it.
  flags.decision_active = ingest && !std::holds_alternative<ai::SlotDisabled>(settings.decision.value) &&
                          !any_field_starts_with(issues, "decision");

  // The runtime's slot, not the settings': a slot whose key is missing was turned off there and
  // must not count as an active generative engine.
  std::shared_ptr<const ai::AiEngines> working;
  if (!std::holds_alternative<ai::SlotDisabled>(runtime.generative)) {
    // A second build from the same inputs, so the working set is an object separate from the
    // ingest one.
    if (auto built = ai::build_ai_engines(runtime, context.runtime, context.endpoints)) {
      working = std::move(*built);
    } else {
      issues.push_back({"generative.type", "invalid"});
    }
  }
  flags.generative_active = working != nullptr;

  // One lock after the other, in this order; readers may briefly see a new pipeline with the
  // old issues.
  *state.pipeline.write_ignoring_poison() = std::move(working);
  *state.issues.write_ignoring_poison() = std::move(issues);
  *state.flags.write_ignoring_poison() = flags;
  *state.ingest_pipeline.write_ignoring_poison() = std::move(ingest);
  // Called last, because the hook rebuilds from the ingest pipeline and must find the new one in
  // place.
  if (context.hub_rebuild_pipeline) context.hub_rebuild_pipeline();
}

std::expected<ordered_json, core::AppError> ai_settings_view_of(AiHubState& state, hub::Vault* vault,
                                                                const ai::AiEndpoints& endpoints) {
  auto settings = ai_settings_current(state);
  if (!settings) return std::unexpected(std::move(settings.error()));
  AiViewState view;
  view.settings = std::move(*settings);
  view.set_by_user = state.set_by_user.load();
  {
    // Each guard lives in its own block and is released before the next lock is taken. Unlike the
    // rebuild, the view reports a poisoned lock as an error.
    auto flags = state.flags.read();
    if (!flags) return std::unexpected(lock_poisoned("AI engine flags"));
    view.decision_active = (*flags)->decision_active;
    view.generative_active = (*flags)->generative_active;
  }
  {
    auto issues = state.issues.read();
    if (!issues) return std::unexpected(lock_poisoned("AI issues"));
    view.issues = **issues;
  }
  return ai_settings_view(vault, view, endpoints);
}

std::expected<ordered_json, core::AppError> ai_settings_apply(AiHubState& state, hub::Vault* vault,
                                                              hub::SqliteHubStore& store, const ordered_json& args,
                                                              const AiBuildContext& context, std::int64_t now_ms) {
  // find is asked only of an object; other JSON types get the "config is required" answer.
  const auto config = args.is_object() ? args.find("config") : args.end();
  if (!args.is_object() || config == args.end()) {
    return std::unexpected(app_error_invalid_request("config is required"));
  }
  auto settings = ai::validate_ai_settings(*config);
  if (!settings) return std::unexpected(ai_config_invalid_error(settings.error()));
  const ai::AiSlotKeys keys = ai_slot_keys_resolve(vault, *settings, true);
  // Any issue refuses the whole change before the vault, the store or the state is touched.
  if (auto issues = ai::ai_config_issues(*settings, keys); !issues.empty()) {
    return std::unexpected(ai_config_invalid_error(issues));
  }

  // Without an open vault there is nothing to bind, and the settings are still saved.
  if (vault != nullptr) {
    for (const ai::AiSlot slot : kSlots) {
      auto stored = ai_slot_key_read(vault, slot);
      if (!stored) continue;
      const auto fingerprint = ai::ai_slot_fingerprint(*settings, slot);
      // A key that already has a target is kept when it equals the new fingerprint and deleted
      // when it differs or the slot has no fingerprint. Either way it is not bound again.
      if (stored->target) {
        // A key of another provider is never used; a failed delete is tried again next time.
        if (!fingerprint || *stored->target != *fingerprint) (void)vault->delete_entry(ai_slot_entry(slot));
        continue;
      }
      // Only keys without a target get here. One whose slot takes no key, or has no fingerprint to
      // bind to, stays in the vault unbound.
      if (ai_key_need(*settings, slot) == "none" || !fingerprint) continue;
      ai::VaultKeyOut record{std::string(core::as_chars(stored->key->view())), *fingerprint};
      std::string json = ai::vault_key_out_serialize(record);
      // The record holds a plain copy of the key, so it is wiped as soon as the JSON exists and
      // before the put, whose failure returns early.
      hub::wipe_string(record.key);
      if (!vault->put_plaintext(ai_slot_entry(slot), json, now_ms)) {  // wipes json
        return std::unexpected(core::app_error_new("vault_unavailable", "the key cannot be stored"));
      }
    }
  }

  // Takes a copy, since *settings is moved into the state further down.
  const ai::StoredAi stored{*settings, true};
  // Saving comes before the in-memory change, so a failed write leaves the running settings and
  // engines as they were.
  if (auto put = hub::hub_setting_put(store, hub::setting_key_ai, stored, static_cast<std::uint64_t>(now_ms)); !put) {
    return std::unexpected(hub_error_code(put.error(), "storage_error"));
  }
  *state.settings.write_ignoring_poison() = std::move(*settings);
  state.set_by_user.store(true);
  ai_engines_rebuild(state, vault, context);
  return ai_settings_view_of(state, vault, context.endpoints);
}

std::expected<ordered_json, core::AppError> vadu_ai_forget_key(AiHubState& state, hub::Vault* vault,
                                                               const ordered_json& args,
                                                               const AiBuildContext& context) {
  // The slot is parsed first, so a bad argument is reported even when the vault is closed.
  auto slot = parse_ai_slot(args);
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (vault == nullptr) return std::unexpected(core::app_error_new("vault_unavailable", "the vault is not open"));
  // A failed delete returns before the rebuild, leaving the current engines in use.
  if (!vault->delete_entry(ai_slot_entry(*slot))) {
    return std::unexpected(core::app_error_new("vault_unavailable", "the key cannot be removed"));
  }
  // The settings do not change here; the rebuild resolves the keys again, and a slot that required
  // the removed key is turned off in the runtime config.
  ai_engines_rebuild(state, vault, context);
  return ai_settings_view_of(state, vault, context.endpoints);
}

}  // namespace pellacrest::hub
