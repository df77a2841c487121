// The provider key of each AI slot in the vault ("ai:decision", "ai:generative"), bound to the
// provider it was stored for or pending until the next saved settings, and the argument checks
// and failures of the AI settings commands. Functions take the open vault (null when it is not
// open) from a caller that holds the vault's lock; none of them keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/settings/ai_settings_check.hpp"
#include "core/app_error.hpp"
#include "hub/vault/vault.hpp"

namespace pellacrest::hub {

// "invalid_request" with the given sentence.
core::AppError app_error_invalid_request(std::string_view message);
// "ai_config_invalid" with the member "issues".
core::AppError ai_config_invalid_error(const std::vector<core::ConfigIssue>& issues);
// The member "slot", exactly "decision" or "generative".
std::expected<ai::AiSlot, core::AppError> parse_ai_slot(const nlohmann::ordered_json& args);
// What vadu_ai_test answers for a failed endpoint test's code.
std::string_view probe_outcome_code(std::string_view code);

// "ai:" + the slot name.
std::string ai_slot_entry(ai::AiSlot slot);

struct StoredSlotKey {
  ai::SharedSecret key;  // never blank
  std::optional<std::string> target;
};
// None for a closed vault, a missing or unreadable entry, or a blank key. The plaintext and
// the parsed copy are wiped; the key itself stays in wiping storage.
std::optional<StoredSlotKey> ai_slot_key_read(hub::Vault* vault, ai::AiSlot slot);

// The body of vadu_ai_set_key: stores the trimmed key as pending and answers
// {"ok": true, "slot", "keyPending": true}.
std::expected<nlohmann::ordered_json, core::AppError> ai_slot_key_set(hub::Vault* vault,
                                                                      const nlohmann::ordered_json& args,
                                                                      std::int64_t now_ms);

// A slot's key when bound to the slot's fingerprint under `settings`, or pending and accepted.
ai::SharedSecret ai_slot_key_pending(hub::Vault* vault, const ai::AiSettings& settings, ai::AiSlot slot,
                                     bool accept_pending);
ai::AiSlotKeys ai_slot_keys_resolve(hub::Vault* vault, const ai::AiSettings& settings, bool accept_pending);

// {"hasKey", "keyPending"} of one slot for the settings view.
nlohmann::ordered_json ai_slot_key_status(hub::Vault* vault, const ai::AiSettings& settings, ai::AiSlot slot);

// What the settings view shows besides the keys, copied out of the hub state under its locks.
struct AiViewState {
  ai::AiSettings settings;
  bool set_by_user = false;
  bool decision_active = false;
  bool generative_active = false;
  std::vector<core::ConfigIssue> issues;  // of the last engine rebuild
};
// The answer of vadu_ai_get: ok, config, setByUser, keys, active, issues, hosts.
nlohmann::ordered_json ai_settings_view(hub::Vault* vault, const AiViewState& state, const ai::AiEndpoints& endpoints);

}  // namespace pellacrest::hub
