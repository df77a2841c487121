/*
 * Carries out the AI settings commands and the live test of a slot. The four settings commands
 * pass a small operation to run_settings, which runs it on the blocking pool and turns its result
 * into an answer. The test goes through ai_slot_test instead: only its preparation uses the pool,
 * and the probe is then awaited against a time limit.
 */
#include "app/commands/hub_ai.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ai/probe/endpoint_probe.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "hub/ai_state/ai_hub.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "app/commands/argument_object.hpp"
#include "app/commands/hub_body.hpp"
#include "core/clock.hpp"

namespace pellacrest::app {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A settings operation of the AI side on the blocking pool (vault and store work).
template <class Operation>
core::Task<Json> run_settings(HubCall call, Operation operation) {
  hub::HubStateHandle state = hub_state_of(call);
  // The job owns its copies of the state handle and the arguments, so it does not depend on this
  // coroutine's locals while on another thread.
  auto job = [state, args = argument_object(call), operation] { return operation(*state, args); };
  co_return command_answer(co_await state->runtime->run_blocking(std::move(job)));
}

// Any slot other than decision is looked up as the generative one, so a third slot would need a
// branch here.
bool slot_is_off(const ai::AiSettings& settings, ai::AiSlot slot) {
  return slot == ai::AiSlot::decision ? std::holds_alternative<ai::SlotDisabled>(settings.decision.value)
                                      : std::holds_alternative<ai::SlotDisabled>(settings.generative.value);
}

// Matches on the start of the field name; an issue with no field belongs to no slot and is
// dropped.
std::vector<core::ConfigIssue> issues_of_slot(const std::vector<core::ConfigIssue>& issues, ai::AiSlot slot) {
  const std::string_view name = ai::ai_slot_name(slot);
  std::vector<core::ConfigIssue> kept;
  for (const auto& issue : issues)
    if (issue.field && issue.field->starts_with(name)) kept.push_back(issue);
  return kept;
}

struct Prepared {
  ai::AiRuntimeConfig config;
  ai::AiEndpoints endpoints;
  std::uint64_t timeout_ms = 0;
};

// Steps before the probe: slot on, keys resolved, no issue of this slot.
std::expected<Prepared, core::AppError> prepare_test(hub::HubState& state, ai::AiSlot slot) {
  auto settings = ai_settings_current(state);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (slot_is_off(*settings, slot)) {
    return std::unexpected(
        core::app_error_new("not_configured", "the " + std::string(ai::ai_slot_name(slot)) + " slot is off"));
  }
  // Copies the endpoints out within this one statement, so the lock is not held during the key and
  // configuration work below.
  const ai::AiEndpoints endpoints = *hub_ai_state(state).wiring.lock_ignoring_poison()->endpoints;
  const ai::AiSlotKeys keys = ai_slot_keys_resolve(state, *settings, false);
  ai::AiRuntimeConfig config = ai::resolve_ai_runtime(*settings, keys, endpoints);
  // Problems in the other slot do not stop this test.
  if (auto kept = issues_of_slot(config.issues, slot); !kept.empty()) {
    return std::unexpected(hub::ai_config_invalid_error(kept));
  }
  return Prepared{std::move(config), endpoints, settings->timeout_ms};
}

}  // namespace

core::Task<hub::CommandResult> ai_slot_test(hub::HubStateHandle state, Json args) {
  // Only the error matters here; the handles themselves are discarded, and the test ends before
  // its arguments are parsed.
  if (auto gate = hub_store_handles(*state); !gate) co_return std::unexpected(std::move(gate.error()));
  auto slot = hub::parse_ai_slot(args);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  const std::string slot_name(ai::ai_slot_name(*slot));

  auto prepare = [state, slot = *slot] { return prepare_test(*state, slot); };
  auto prepared = co_await state->runtime->run_blocking(std::move(prepare));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // Raises a configured timeout of 0 to 1 ms, so the limit is never zero.
  const std::chrono::milliseconds limit(std::max<std::uint64_t>(prepared->timeout_ms, 1));
  // Started after preparation, so latencyMs leaves out the time spent resolving settings and keys.
  const auto start = std::chrono::steady_clock::now();
  auto probe = ai::probe_ai_endpoint(std::move(prepared->config), *slot, limit, *state->runtime,
                                     std::move(prepared->endpoints));
  // The loser is cancelled: a probe that outlasts the limit is dropped.
  auto bounded = std::move(probe) || core::sleep_for(limit);
  auto outcome = co_await std::move(bounded);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  // Stands when the sleep wins the race, index 1. A probe that finished with an error replaces it
  // with its own code.
  std::string_view code = "timeout";
  if (outcome.index() == 0) {
    const auto& probed = std::get<0>(outcome);
    if (probed) {
      co_return Json{{"ok", true}, {"slot", slot_name}, {"latencyMs", static_cast<std::uint64_t>(elapsed.count())}};
    }
    code = hub::probe_outcome_code(ai::ai_error_code(probed.error()));
  }
  // The outcome codes are literals, so the view's data is a constant text.
  co_return std::unexpected(
      core::app_error_new(code.data(), "the " + slot_name + " slot test failed: " + std::string(code)));
}

core::Task<Json> vadu_ai_get_body(HubCall call) {
  // The arguments are ignored, since reading the settings takes none.
  return run_settings(std::move(call), [](HubState& state, const Json&) { return hub::ai_settings_view_checked(state); });
}

core::Task<Json> vadu_ai_set_body(HubCall call) {
  // The clock is read inside the operation, so the time passed on is when the job runs, not when
  // the call arrived.
  return run_settings(std::move(call), [](HubState& state, const Json& args) {
    return hub::ai_settings_apply(state, args, core::now_unix_ms());
  });
}

core::Task<Json> vadu_ai_set_key_body(HubCall call) {
  return run_settings(std::move(call), [](HubState& state, const Json& args) {
    return hub::ai_slot_key_set(state, args, core::now_unix_ms());
  });
}

core::Task<Json> vadu_ai_forget_key_body(HubCall call) {
  return run_settings(std::move(call),
                      [](HubState& state, const Json& args) { return hub::vadu_ai_forget_key(state, args); });
}

core::Task<Json> vadu_ai_test_body(HubCall call) { return forward_to(std::move(call), &ai_slot_test); }

}  // namespace pellacrest::app
