/*
 * Stores one provider key per AI slot in the vault and decides when a stored key may be used.
 * ai_slot_key_set writes a key without a target, which makes it pending. ai_slot_key_read is the
 * one way back out, and both the resolving functions and the status compare the target it returns
 * with the slot's fingerprint under the given settings. A changed fingerprint therefore withholds
 * a bound key without touching the vault.
 */
#include "hub/ai_state/ai_slot_keys.hpp"

#include "ai/settings/ai_settings.hpp"
#include "core/unicode.hpp"
#include "hub/store/sealing.hpp"

namespace pellacrest::hub {

using nlohmann::ordered_json;

core::AppError app_error_invalid_request(std::string_view message) {
  return core::app_error_new("invalid_request", message);
}

core::AppError ai_config_invalid_error(const std::vector<core::ConfigIssue>& issues) {
  core::AppError e = core::app_error_new("ai_config_invalid", "the AI configuration is incomplete or not allowed");
  ordered_json list = ordered_json::array();
  for (const auto& i : issues) list.push_back(ai::config_issue_to_json(i));
  e.extra = ordered_json::object({{"issues", std::move(list)}});
  return e;
}

// The match is exact, so "Decision" is refused. A missing member, a non-string and `args` that is
// not an object all end in the same failure, because find then gives end().
std::expected<ai::AiSlot, core::AppError> parse_ai_slot(const ordered_json& args) {
  const auto it = args.find("slot");
  if (it != args.end() && it->is_string()) {
    if (*it == "decision") return ai::AiSlot::decision;
    if (*it == "generative") return ai::AiSlot::generative;
  }
  return std::unexpected(app_error_invalid_request("slot must be \"decision\" or \"generative\""));
}

// Returns its own literal rather than the argument, so the result outlives the caller's string.
// For example "timeout" stays as it is, while an unlisted code becomes "provider_error".
std::string_view probe_outcome_code(std::string_view code) {
  for (std::string_view kept : {"timeout", "auth_failed", "unreachable", "model_not_found"}) {
    if (code == kept) return kept;
  }
  return "provider_error";
}

std::string ai_slot_entry(ai::AiSlot slot) { return "ai:" + std::string(ai::ai_slot_name(slot)); }

std::optional<StoredSlotKey> ai_slot_key_read(hub::Vault* vault, ai::AiSlot slot) {
  if (vault == nullptr) return std::nullopt;
  auto plain = vault->get_plaintext(ai_slot_entry(slot));
  // The first test catches a failed read, the second an entry that is not there.
  if (!plain || !*plain) return std::nullopt;
  auto record = ai::vault_key_from_bytes(core::as_chars((*plain)->view()));
  if (!record) return std::nullopt;
  StoredSlotKey out;
  const std::string_view trimmed = core::trim_white_space(record->key);
  // `trimmed` points into record->key, so the secret has to be made before that string is wiped
  // below.
  if (!trimmed.empty()) out.key = ai::make_shared_secret(trimmed);
  out.target = std::move(record->target);
  hub::wipe_string(record->key);
  // Checked only after the wipe, so a blank record is wiped too.
  if (!out.key) return std::nullopt;
  return out;
}

std::expected<ordered_json, core::AppError> ai_slot_key_set(hub::Vault* vault, const ordered_json& args,
                                                            std::int64_t now_ms) {
  auto slot = parse_ai_slot(args);
  if (!slot) return std::unexpected(std::move(slot.error()));
  const auto it = args.find("key");
  const std::string_view key =
      it != args.end() && it->is_string() ? core::trim_white_space(it->get_ref<const std::string&>()) : std::string_view();
  // The size is in bytes after trimming: "  abc  " counts as 3. This runs before the vault test,
  // so a bad key is reported as such even while the vault is closed.
  if (key.empty() || key.size() > 4096 || core::has_control_scalar(key)) {
    return std::unexpected(app_error_invalid_request("key must be 1..4096 printable characters"));
  }
  if (vault == nullptr) return std::unexpected(core::app_error_new("vault_unavailable", "the vault is not open"));
  // The empty second member is the missing target that marks the key as pending.
  ai::VaultKeyOut record{std::string(key), std::nullopt};
  std::string json = ai::vault_key_out_serialize(record);
  hub::wipe_string(record.key);
  auto put = vault->put_plaintext(ai_slot_entry(*slot), json, now_ms);  // wipes json
  if (!put) return std::unexpected(core::app_error_new("vault_unavailable", "the key cannot be stored"));
  ordered_json answer = ordered_json::object();
  answer["ok"] = true;
  answer["slot"] = std::string(ai::ai_slot_name(*slot));
  answer["keyPending"] = true;
  return answer;
}

ai::SharedSecret ai_slot_key_pending(hub::Vault* vault, const ai::AiSettings& settings, ai::AiSlot slot,
                                     bool accept_pending) {
  auto stored = ai_slot_key_read(vault, slot);
  if (!stored) return nullptr;
  const auto fingerprint = ai::ai_slot_fingerprint(settings, slot);
  // A bound key needs an equal fingerprint, and accept_pending cannot override that: target "A"
  // under fingerprint "B" gives null either way. Without a target, accept_pending alone decides.
  if (stored->target ? (fingerprint && *stored->target == *fingerprint) : accept_pending) return stored->key;
  return nullptr;
}

ai::AiSlotKeys ai_slot_keys_resolve(hub::Vault* vault, const ai::AiSettings& settings, bool accept_pending) {
  return {ai_slot_key_pending(vault, settings, ai::AiSlot::decision, accept_pending),
          ai_slot_key_pending(vault, settings, ai::AiSlot::generative, accept_pending)};
}

ordered_json ai_slot_key_status(hub::Vault* vault, const ai::AiSettings& settings, ai::AiSlot slot) {
  const auto stored = ai_slot_key_read(vault, slot);
  const auto fingerprint = ai::ai_slot_fingerprint(settings, slot);
  ordered_json o = ordered_json::object();
  // The two flags are never both true. Both are false when there is no key, and also when the key
  // is bound to a different fingerprint than the current one.
  o["hasKey"] = stored && stored->target && fingerprint && *stored->target == *fingerprint;
  o["keyPending"] = stored && !stored->target;
  return o;
}

ordered_json ai_settings_view(hub::Vault* vault, const AiViewState& state, const ai::AiEndpoints& endpoints) {
  ordered_json o = ordered_json::object();
  o["ok"] = true;
  o["config"] = ai::ai_settings_serialize(state.settings);
  o["setByUser"] = state.set_by_user;
  // Holds just the two flags per slot, never the key text. They are read from the vault now, while
  // "active" comes from `state`, so the two can differ.
  o["keys"] = ordered_json::object({{"decision", ai_slot_key_status(vault, state.settings, ai::AiSlot::decision)},
                                    {"generative", ai_slot_key_status(vault, state.settings, ai::AiSlot::generative)}});
  o["active"] = ordered_json::object({{"decision", state.decision_active}, {"generative", state.generative_active}});
  o["issues"] = ordered_json::array();
  for (const auto& i : state.issues) o["issues"].push_back(ai::config_issue_to_json(i));
  o["hosts"] = ordered_json::array();
  for (auto& h : ai::ai_settings_hosts(state.settings, endpoints)) o["hosts"].push_back(std::move(h));
  return o;
}

}  // namespace pellacrest::hub
