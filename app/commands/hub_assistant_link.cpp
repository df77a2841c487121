/*
 * Each public body hands its call to forward_to, which finds the hub, runs one of the local
 * operations and turns its result into the answer. The switch keeps two things in step, the
 * running link and its saved setting, and the order of those two steps differs between on and off.
 * A switch that succeeds answers with the status object that the status command gives.
 */
#include "app/commands/hub_assistant_link.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/commands/hub_body.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/assistant_link/assistant_link.hpp"
#include "hub/assistant_link/pairing.hpp"
#include "hub/setup_tools/setup_proposals.hpp"

namespace pellacrest::app {

namespace {

// The link's operations answer their JSON (success or failure) as it stands.
core::Task<CommandResult> link_status(HubStateHandle hub, Json) { co_return co_await hub::assistant_link_status(hub); }

// No suspension here: the code is made synchronously and its result is returned at once.
core::Task<CommandResult> link_pair_code(HubStateHandle hub, Json) { co_return hub::assistant_link_pair_code_new(*hub); }

core::Task<CommandResult> link_revoke(HubStateHandle hub, Json args) {
  // Built before the call: g++ 12 mis-destroys a conditional's temporary passed to co_await.
  std::optional<std::string> id;
  // An absent key reads as null, so a missing or non-string clientId reaches the revoke as nullopt
  // and is not refused here.
  if (args["clientId"].is_string()) id = args["clientId"].get<std::string>();
  co_return co_await hub::assistant_link_revoke(hub, std::move(id));
}

core::Task<CommandResult> link_switch(HubStateHandle hub, Json args) {
  // Checked before anything else, so a failed check leaves the link and its setting untouched.
  if (auto ready = hub_store_handles(*hub); !ready) co_return std::unexpected(std::move(ready.error()));
  const Json& enabled = args["enabled"];
  if (!enabled.is_boolean()) co_return std::unexpected(hub::app_error_invalid_request("enabled must be true or false"));
  if (enabled.get<bool>()) {
    auto started = co_await hub::assistant_link_start(hub);
    if (!started) {
      (void)co_await hub::assistant_link_setting_save(hub, false);
      co_return std::unexpected(std::move(started.error()));
    }
    auto saved = co_await hub::assistant_link_setting_save(hub, true);
    if (!saved) {
      hub::assistant_link_stop(*hub);
      co_return std::unexpected(std::move(saved.error()));
    }
  } else {
    // Stop and expiry come before the save, so both hold even when the save fails and the answer
    // is an error.
    hub::assistant_link_stop(*hub);
    co_await hub::setup_proposals_expire_for_source(hub, std::nullopt, "link_off");
    auto saved = co_await hub::assistant_link_setting_save(hub, false);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }
  co_return co_await hub::assistant_link_status(hub);
}

}  // namespace

core::Task<Json> vadu_assistant_link_get(HubCall call) { return forward_to(std::move(call), &link_status); }
core::Task<Json> vadu_assistant_link_set(HubCall call) { return forward_to(std::move(call), &link_switch); }
core::Task<Json> vadu_assistant_link_pair(HubCall call) { return forward_to(std::move(call), &link_pair_code); }
core::Task<Json> vadu_assistant_link_revoke(HubCall call) { return forward_to(std::move(call), &link_revoke); }

}  // namespace pellacrest::app
