// The checks of AI settings sent by the front end or the setup assistant, the provider identity
// a stored key is bound to, the hosts the settings contact, and the runtime configuration the
// engines are built from. Every URL is judged by core/url, the parser whose serialisation the
// requests are later sent to, so a check and its request never read one text two ways.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/settings/ai_settings.hpp"
#include "core/config_issue.hpp"
#include "core/secret.hpp"
#include "core/url.hpp"

namespace pellacrest::ai {

enum class AiSlot { decision, generative };
// "decision" or "generative".
std::string_view ai_slot_name(AiSlot slot);

// Where each provider kind is reached when the settings name no base URL. A parameter rather
// than constants so tests aim every kind at a loopback stand-in; nothing reads the environment.
struct AiEndpoints {
  std::string open_ai;
  std::string anthropic;
  std::string gemini;
  std::string deep_seek;
  std::string open_router;
  std::string deep_l_paid;
  std::string deep_l_free;
};
// The providers' published API roots.
const AiEndpoints& ai_endpoints_published();
// The default endpoint of a kind; none for custom_open_ai_compat, the paid one for deep_l.
std::optional<std::string_view> byok_default_endpoint(const AiEndpoints& endpoints, ByokKind kind);

// A key as held between the vault and the request header: wiped when the last holder drops it.
using SharedSecret = std::shared_ptr<const core::SecretBytes>;
SharedSecret make_shared_secret(std::string_view text);
// Absent, empty or only white space.
bool secret_is_blank(const SharedSecret& key);

struct AiSlotKeys {
  SharedSecret decision;
  SharedSecret generative;
};

// ---- single checks ----

// The member as a JSON string trimmed of white space; absent when missing, not a string or blank.
std::optional<std::string> json_trimmed_string(const nlohmann::ordered_json& object, std::string_view name);
// One of "api_key", "bearer_token", "apiKey", "bearerToken", "key" holds a non-null value that
// is not a blank string.
bool slot_has_key_in_config(const nlohmann::ordered_json& slot);
bool is_valid_team_queue(std::string_view name);
bool is_valid_language_tag(std::string_view tag);
// Loopback, private and link-local addresses, and names that cannot be public ("localhost",
// dotless names, .local, .lan, .home.arpa, .internal and .localhost).
bool is_local_host(const core::Url& url);
// Appends at most one issue for `field`: "invalid_url", "not_local" or "https_required".
void check_ai_base_url(std::string_view field, std::string_view url_text, bool local_only,
                       std::vector<core::ConfigIssue>& issues);

// The parser's host (lower case, IPv6 in brackets) and ":port" when not the scheme's default;
// empty when the text does not parse.
std::string url_host_port(std::string_view url_text);

// ---- whole settings ----

// The settings, or every issue found in the order the checks run (never an empty list).
std::expected<AiSettings, std::vector<core::ConfigIssue>> validate_ai_settings(const nlohmann::ordered_json& value);

// The provider a slot's key belongs to, e.g. "talsk|10.0.0.5:8080" or "byok:deep_l|"; none
// for a disabled slot.
std::optional<std::string> ai_slot_fingerprint(const AiSettings& settings, AiSlot slot);
// Every host the settings may contact, each once, decision first.
std::vector<std::string> ai_settings_hosts(const AiSettings& settings, const AiEndpoints& endpoints);
// The "key_missing" issues of slots whose provider needs a key that is not there.
std::vector<core::ConfigIssue> ai_config_issues(const AiSettings& settings, const AiSlotKeys& keys);

// ---- runtime configuration ----

enum class DecisionKind { talsk, gemini_decision, orvane_local };
// "talsk", "gemini_decision", "orvane_local".
std::string_view decision_kind_name(DecisionKind kind);

struct RuntimeDecision {
  DecisionKind kind = DecisionKind::talsk;
  std::string base_url;
  std::string model;
  SharedSecret key;  // null when none
};
struct RuntimeLocalGenerative {
  std::string base_url;
  std::string model;
  SharedSecret key;
};
struct RuntimeByok {
  ByokKind kind = ByokKind::open_ai;
  std::string model;
  SharedSecret key;  // never null; empty when there is none
  std::optional<std::string> base_url;
};

struct AiRuntimeConfig {
  std::variant<SlotDisabled, RuntimeDecision> decision;
  std::string user_preferred_lang = "en";
  std::vector<std::string> team_queues;
  std::variant<SlotDisabled, RuntimeLocalGenerative, RuntimeByok> generative;
  std::uint64_t timeout_ms = 15000;
  std::uint64_t breaker_cool_down_ms = 30000;
  std::uint32_t breaker_failure_threshold = 3;
  std::vector<core::ConfigIssue> issues;
};

AiRuntimeConfig ai_runtime_default();
// Slots with a key_missing issue are turned off; byok kinds other than custom and deep_l get
// their default endpoint from `endpoints`.
AiRuntimeConfig resolve_ai_runtime(const AiSettings& settings, const AiSlotKeys& keys, const AiEndpoints& endpoints);

// The name written into translation facts: none when disabled, "local_open_ai_compat", or the
// byok kind's text.
std::optional<std::string> generative_provider_name(const GenerativeSettings& generative);

}  // namespace pellacrest::ai
