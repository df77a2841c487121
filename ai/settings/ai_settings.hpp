// The AI configuration with its two slots (decision and generative), the form it is stored in
// ("ai.settings"), and the key records the vault keeps for each slot. Keys never live in the
// settings themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config_issue.hpp"
#include "core/json_read.hpp"

namespace pellacrest::ai {

struct SlotDisabled {
  bool operator==(const SlotDisabled&) const = default;
};

// The three decision services share one shape but are distinct choices.
template <int Which>
struct DecisionEndpoint {
  std::string base_url;
  std::string model;
  bool operator==(const DecisionEndpoint&) const = default;
};
using TalskDecision = DecisionEndpoint<0>;
using GeminiDecision = DecisionEndpoint<1>;
using OrvaneLocalDecision = DecisionEndpoint<2>;

struct DecisionSettings {
  std::variant<SlotDisabled, TalskDecision, GeminiDecision, OrvaneLocalDecision> value;
  bool operator==(const DecisionSettings&) const = default;
  static const core::JsonTagged<DecisionSettings>& json_record();
};

enum class ByokKind { open_ai, anthropic, gemini, deep_seek, open_router, deep_l, custom_open_ai_compat };
const core::JsonEnum<ByokKind>& json_enum(ByokKind);

struct LocalOpenAiCompat {
  std::string base_url;
  std::string model;
  bool operator==(const LocalOpenAiCompat&) const = default;
};

struct Byok {
  ByokKind kind = ByokKind::open_ai;
  std::string model;
  std::optional<std::string> base_url;
  bool operator==(const Byok&) const = default;
};

struct GenerativeSettings {
  std::variant<SlotDisabled, LocalOpenAiCompat, Byok> value;
  bool operator==(const GenerativeSettings&) const = default;
  static const core::JsonTagged<GenerativeSettings>& json_record();
};

struct AiSettings {
  DecisionSettings decision;
  GenerativeSettings generative;
  std::string user_preferred_lang;
  bool reply_translation_context = false;
  std::vector<std::string> team_queues;
  std::uint64_t timeout_ms = 15000;

  bool operator==(const AiSettings&) const = default;
  static const core::JsonRecord<AiSettings>& json_record();
};

// What the hub uses when nothing has been stored: both slots disabled, language "en".
AiSettings ai_settings_default();

struct StoredAi {
  AiSettings settings;
  bool set_by_user = false;
  bool operator==(const StoredAi&) const = default;
  static const core::JsonRecord<StoredAi>& json_record();
};

// The vault value under "ai:decision" / "ai:generative". `target` is the identity text of the
// provider the key is bound to; absent while the key waits to be bound.
struct VaultKeyOut {
  std::string key;
  std::optional<std::string> target;
};
// The two readers of that value, used by different callers.
struct VaultKey {
  std::string key;
  std::optional<std::string> target;
  static const core::JsonRecord<VaultKey>& json_record();
};
struct VaultKeyIn {
  std::string key;
  std::optional<std::string> target;
  static const core::JsonRecord<VaultKeyIn>& json_record();
};

nlohmann::ordered_json byok_kind_serialize(ByokKind k);
nlohmann::ordered_json decision_settings_serialize(const DecisionSettings& d);
nlohmann::ordered_json generative_settings_serialize(const GenerativeSettings& g);
nlohmann::ordered_json ai_settings_serialize(const AiSettings& s);
std::string stored_ai_serialize(const StoredAi& s);
std::string vault_key_out_serialize(const VaultKeyOut& k);
nlohmann::ordered_json config_issue_to_json(const core::ConfigIssue& issue);

std::expected<AiSettings, core::ReadError> ai_settings_from_json(const nlohmann::ordered_json& v);
std::expected<AiSettings, core::ReadError> ai_settings_from_bytes(std::string_view bytes);
std::expected<DecisionSettings, core::ReadError> decision_settings_from_json(const nlohmann::ordered_json& v);
std::expected<DecisionSettings, core::ReadError> decision_settings_from_bytes(std::string_view bytes);
std::expected<GenerativeSettings, core::ReadError> generative_settings_from_json(const nlohmann::ordered_json& v);
std::expected<GenerativeSettings, core::ReadError> generative_settings_from_bytes(std::string_view bytes);
std::expected<StoredAi, core::ReadError> stored_ai_from_bytes(std::string_view bytes);
std::expected<VaultKey, core::ReadError> vault_key_from_bytes(std::string_view bytes);
std::expected<VaultKeyIn, core::ReadError> vault_key_in_from_bytes(std::string_view bytes);

}  // namespace pellacrest::ai
