// ai_propose_settings: checks a whole AI configuration and proposes it, telling per slot
// whether the chosen provider takes a key (keys never travel through the tools).
#include <utility>

#include "ai/settings/ai_settings.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "hub/ai_state/ai_engines_state.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/setup_tools/setup_email_tools.hpp"
#include "hub/setup_tools/setup_proposals.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// The shape fields come from the serialized form, while keyNeed is worked out from the typed
// settings. A slot that the serialized form leaves out still gets an entry, with null for type,
// kind and model, where a bare at() would throw.
Json slot_summary_json(const ai::AiSettings& settings, const Json& serialized, ai::AiSlot slot) {
  // Must live as long as config below: both arms of the choice are const lvalues, so config is a
  // reference to one of them and not a copy.
  const Json empty = Json::object();
  const std::string name(ai::ai_slot_name(slot));
  const Json& config = serialized.contains(name) ? serialized.at(name) : empty;
  Json out = Json::object();
  out["type"] = config.value("type", Json(nullptr));
  out["kind"] = config.value("kind", Json(nullptr));
  out["model"] = config.value("model", Json(nullptr));
  out["keyNeed"] = ai_key_need(settings, slot);
  return out;
}

}  // namespace

core::Task<SetupResult> setup_ai_propose_settings(HubStateHandle hub, SetupCaller caller, Json args) {
  if (auto allowed =
          tool_args_allowed(args, {"decision", "generative", "user_preferred_lang", "team_queues", "timeout_ms"});
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto settings = ai::validate_ai_settings(args);
  if (!settings) {
    core::AppError e = ai_config_invalid_error(settings.error());
    e.message = "the AI configuration is incomplete or not allowed (see issues)";
    co_return std::unexpected(std::move(e));
  }
  const Json serialized = ai::ai_settings_serialize(*settings);
  // The endpoints are copied out while the temporary guard exists, which is until the end of this
  // statement. The wiring lock is therefore not held while the summary is built or across the
  // co_await below.
  const ai::AiEndpoints endpoints = *hub->ai.wiring.lock_ignoring_poison()->endpoints;
  Json summary = Json::object();
  summary["decision"] = slot_summary_json(*settings, serialized, ai::AiSlot::decision);
  summary["generative"] = slot_summary_json(*settings, serialized, ai::AiSlot::generative);
  summary["hosts"] = ai::ai_settings_hosts(*settings, endpoints);
  summary["userPreferredLang"] = settings->user_preferred_lang;
  // Args as received, so a repeated proposal is recognised as the same.
  std::string kind = "ai_settings";
  // Both hub and args are given away here, so everything read from them has to be computed above
  // this call.
  auto made = setup_proposal_create(std::move(hub), std::move(caller), std::move(kind), std::move(args),
                                    std::move(summary), std::nullopt);
  co_return co_await std::move(made);
}

}  // namespace pellacrest::hub
