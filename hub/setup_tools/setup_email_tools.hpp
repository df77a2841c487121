// The setup tools that read the hub or propose a change to it: hub_status, email_find_settings
// (known providers, no network), and the proposing tools for an account, a disconnection and the
// signature line. None of them writes settings or secrets; a proposal waits for the person.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "hub/setup_tools/setup_tool_call.hpp"

namespace pellacrest::hub {

struct PresetEndpoint {
  std::string_view host;
  std::uint16_t port;
  bool starttls;
};

// A mail provider whose servers are known.
struct ProviderPreset {
  std::string_view id;
  std::vector<std::string_view> domains;
  PresetEndpoint imap;
  PresetEndpoint smtp;
  std::string_view password_kind;  // "app_password", "microsoft" or "password"
};

// The row whose domains hold the address's domain (after the last "@", trimmed, lower-cased).
const ProviderPreset* provider_preset_for_address(std::string_view address);

// {"host", "port", "security"}.
nlohmann::ordered_json preset_endpoint_json(const PresetEndpoint& endpoint);
nlohmann::ordered_json setup_endpoint_json(const ProbeEndpoint& endpoint);

core::Task<SetupResult> setup_hub_status(HubStateHandle hub, SetupCaller caller, nlohmann::ordered_json args);
core::Task<SetupResult> setup_email_find_settings(HubStateHandle hub, SetupCaller caller, nlohmann::ordered_json args);
core::Task<SetupResult> setup_email_propose_account(HubStateHandle hub, SetupCaller caller,
                                                    nlohmann::ordered_json args);
core::Task<SetupResult> setup_email_propose_disconnect(HubStateHandle hub, SetupCaller caller,
                                                       nlohmann::ordered_json args);
core::Task<SetupResult> setup_line_propose_policy(HubStateHandle hub, SetupCaller caller, nlohmann::ordered_json args);
// ai_propose_settings.
core::Task<SetupResult> setup_ai_propose_settings(HubStateHandle hub, SetupCaller caller, nlohmann::ordered_json args);

}  // namespace pellacrest::hub
