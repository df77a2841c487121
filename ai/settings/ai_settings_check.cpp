/*
 * Checks a JSON configuration and turns it into AiSettings, then combines those settings with
 * separately held keys into the runtime configuration. validate_ai_settings passes one issue list
 * through the slot readers and its own checks, so a single pass can report several problems, and
 * it returns settings only when that list is empty. resolve_ai_runtime works on the result later
 * and leaves a slot off when its required key is missing. The two stages share a naming rule: an
 * issue's field begins with the slot name, which is how a problem is traced back to its slot.
 * Fingerprints and the host list are derived from the same settings.
 */
#include "ai/settings/ai_settings_check.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace pellacrest::ai {

using core::ConfigIssue;
using nlohmann::ordered_json;

// These names are also the prefixes of issue fields such as "decision.api_key", and
// resolve_ai_runtime matches on them, so the two have to change together.
std::string_view ai_slot_name(AiSlot slot) { return slot == AiSlot::decision ? "decision" : "generative"; }

// The DeepL bases have no trailing slash because "/v2/translate" is appended to them directly; the
// other entries end in one.
const AiEndpoints& ai_endpoints_published() {
  static const AiEndpoints e{
      .open_ai = "https://api.openai.com/v1/",
      .anthropic = "https://api.anthropic.com/",
      .gemini = "https://generativelanguage.googleapis.com/",
      .deep_seek = "https://api.deepseek.com/",
      .open_router = "https://openrouter.ai/api/v1/",
      .deep_l_paid = "https://api.deepl.com",
      .deep_l_free = "https://api-free.deepl.com",
  };
  return e;
}

// Gives nullopt for custom_open_ai_compat alone, which has no endpoint of its own. For deep_l it
// gives the paid host, although a key of the free plan belongs to the other one. The result is a
// view and must not outlive the strings behind `e`.
std::optional<std::string_view> byok_default_endpoint(const AiEndpoints& e, ByokKind kind) {
  switch (kind) {
    case ByokKind::open_ai: return e.open_ai;
    case ByokKind::anthropic: return e.anthropic;
    case ByokKind::gemini: return e.gemini;
    case ByokKind::deep_seek: return e.deep_seek;
    case ByokKind::open_router: return e.open_router;
    case ByokKind::deep_l: return e.deep_l_paid;
    case ByokKind::custom_open_ai_compat: break;
  }
  return std::nullopt;
}

// Takes the bytes as they are, untrimmed. Even an empty text yields a non-null pointer, which is
// why secret_is_blank looks at the content as well as the pointer.
SharedSecret make_shared_secret(std::string_view text) {
  return std::make_shared<const core::SecretBytes>(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool secret_is_blank(const SharedSecret& key) {
  if (!key) return true;
  return core::is_blank(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
}

// ---- single checks ----

std::optional<std::string> json_trimmed_string(const ordered_json& object, std::string_view name) {
  // Absent, non-string and blank values all become nullopt, so callers report them alike as
  // "required".
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // The trimmed view points into the JSON node, so the text is copied before it is returned.
  const std::string_view trimmed = core::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Null and blank strings are let through, so "api_key": "" is accepted. A value of another type
// counts as a key: "api_key": 0 is reported.
bool slot_has_key_in_config(const ordered_json& slot) {
  for (const char* name : {"api_key", "bearer_token", "apiKey", "bearerToken", "key"}) {
    const auto it = slot.find(name);
    if (it == slot.end() || it->is_null()) continue;
    if (it->is_string() && core::is_blank(it->get_ref<const std::string&>())) continue;
    return true;
  }
  return false;
}

namespace {

// Plain range tests keep these helpers independent of the C locale, and the bytes of non-ASCII
// characters fail them.
constexpr bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// Expects four bytes in network order, as inet_pton writes them. The mask 0xF0 covers 172.16 to
// 172.31: 31 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not. The last pair, 169.254, is
// the link-local range.
bool ipv4_is_local(const std::uint8_t* a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

}  // namespace

// Accepts 1 to 48 bytes of lowercase letters, digits, "_" and "-", where the first must be a
// letter or digit: "a-1" passes, "-a" and "A1" do not.
bool is_valid_team_queue(std::string_view name) {
  if (name.empty() || name.size() > 48) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (is_lower_or_digit(c)) continue;
    if (i > 0 && (c == '_' || c == '-')) continue;
    return false;
  }
  return true;
}

// Splits at "-" and wants 2 to 3 letters first, then pieces of 2 to 8 letters or digits, with at
// most 35 bytes in total. "zh-Hant" passes with pieces of 2 and 4. Letter case is neither checked
// nor changed.
bool is_valid_language_tag(std::string_view tag) {
  if (tag.size() >= 36) return false;
  std::size_t start = 0;
  bool first = true;
  // Each round returns or moves past one dash, so the loop ends. For "en-" the start reaches 3,
  // the length of the text; substr allows that and gives an empty piece, which is then refused for
  // its length.
  for (;;) {
    const std::size_t dash = tag.find('-', start);
    const std::string_view piece = tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (first) {
      if (piece.size() < 2 || piece.size() > 3 || !std::all_of(piece.begin(), piece.end(), is_ascii_letter)) return false;
    } else if (piece.size() < 2 || piece.size() > 8 || !std::all_of(piece.begin(), piece.end(), is_ascii_alnum)) {
      return false;
    }
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
    first = false;
  }
}

// Judges the host by its text, without a name lookup. Address literals must be tried before names:
// an IPv6 literal usually has no dot and would otherwise pass the dotless-name test further down
// as local.
bool is_local_host(const core::Url& url) {
  std::string_view host = url.host();
  // inet_pton does not accept the brackets that a URL puts around an IPv6 address. Trailing dots
  // go as well, so "localhost." is treated like "localhost".
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  while (host.ends_with('.')) host.remove_suffix(1);
  const std::string name = core::ascii_lower(host);

  std::array<std::uint8_t, 16> addr{};
  if (::inet_pton(AF_INET, name.c_str(), addr.data()) == 1) return ipv4_is_local(addr.data());
  if (::inet_pton(AF_INET6, name.c_str(), addr.data()) == 1) {
    // An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) is judged by its last four bytes, so it
    // gets the same answer as the plain IPv4 form.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(addr.data(), kMapped, 12) == 0) return ipv4_is_local(addr.data() + 12);
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(addr.data(), kLoopback, 16) == 0) return true;
    if ((addr[0] & 0xFE) == 0xFC) return true;                    // fc00::/7
    // The mask 0xC0 keeps the top two bits of the second byte, so 0x80 to 0xBF match and 0xC0 does
    // not.
    return addr[0] == 0xFE && (addr[1] & 0xC0) == 0x80;           // fe80::/10
  }
  if (name == "localhost" || name.find('.') == std::string::npos) return true;
  // The leading dot makes a suffix match whole labels: "nas.lan" is local, "nas.mylan" is not.
  for (std::string_view suffix : {".localhost", ".local", ".lan", ".home.arpa", ".internal"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// Adds at most one issue per URL. With local_only a public host gives "not_local" whatever its
// scheme; without it, plain http is accepted for local hosts and gives "https_required" for
// others.
void check_ai_base_url(std::string_view field, std::string_view url_text, bool local_only,
                       std::vector<ConfigIssue>& issues) {
  const auto url = core::parse_url(url_text);
  // Paths are appended to a base URL, so a query or fragment would swallow them. User name and
  // password are refused because credentials do not belong in the settings.
  const bool shape_ok = url && (url->scheme() == "http" || url->scheme() == "https") && !url->host().empty() &&
                        url->username().empty() && url->password().empty() && !url->query() && !url->fragment();
  if (!shape_ok) {
    issues.push_back({std::string(field), "invalid_url"});
    return;
  }
  const bool local = is_local_host(*url);
  if (local_only) {
    if (!local) issues.push_back({std::string(field), "not_local"});
  } else if (!local && url->scheme() != "https") {
    issues.push_back({std::string(field), "https_required"});
  }
}

std::string url_host_port(std::string_view url_text) {
  const auto url = core::parse_url(url_text);
  if (!url) return {};
  std::string out(url->host());
  if (url->port()) out += ":" + std::to_string(*url->port());
  return out;
}

// ---- whole settings ----

namespace {

// A slot that is absent or not an object gives null, and the readers then leave it disabled. The
// pointer refers into `root` and is valid as long as that value is unchanged.
const ordered_json* slot_object(const ordered_json& root, const char* name) {
  const auto it = root.find(name);
  if (it == root.end() || !it->is_object()) return nullptr;
  return &*it;
}

// A missing or non-string type reads as "disabled", while an unknown string is kept so that the
// readers can report "unknown_type".
std::string slot_tag(const ordered_json& slot) {
  const auto it = slot.find("type");
  return it != slot.end() && it->is_string() ? it->get<std::string>() : std::string("disabled");
}

// Goes on after a bad URL or model so that both can be reported at once. The returned slot may
// therefore be half filled, and the caller has to discard it when issues were added.
DecisionSettings read_decision(const ordered_json& root, std::vector<ConfigIssue>& issues) {
  DecisionSettings out;
  const ordered_json* slot = slot_object(root, "decision");
  if (!slot) return out;
  // Comes before the look at the type, so a key inside a disabled slot is reported too.
  if (slot_has_key_in_config(*slot)) issues.push_back({"decision.api_key", "key_in_config"});
  const std::string tag = slot_tag(*slot);
  if (tag == "disabled") return out;
  if (tag != "talsk" && tag != "gemini_decision" && tag != "orvane_local") {
    issues.push_back({"decision.type", "unknown_type"});
    return out;
  }
  auto base_url = json_trimmed_string(*slot, "base_url");
  if (!base_url) {
    issues.push_back({"decision.base_url", "required"});
  } else {
    check_ai_base_url("decision.base_url", *base_url, tag == "orvane_local", issues);
  }
  auto model = json_trimmed_string(*slot, "model");
  if (!model) issues.push_back({"decision.model", "required"});
  // An empty string stands in for a member already reported as required, so it does not reach
  // settings that pass validation.
  std::string b = base_url.value_or(""), m = model.value_or("");
  if (tag == "talsk") out.value = TalskDecision{std::move(b), std::move(m)};
  else if (tag == "gemini_decision") out.value = GeminiDecision{std::move(b), std::move(m)};
  else out.value = OrvaneLocalDecision{std::move(b), std::move(m)};
  return out;
}

GenerativeSettings read_generative(const ordered_json& root, std::vector<ConfigIssue>& issues) {
  GenerativeSettings out;
  const ordered_json* slot = slot_object(root, "generative");
  if (!slot) return out;
  if (slot_has_key_in_config(*slot)) issues.push_back({"generative.api_key", "key_in_config"});
  const std::string tag = slot_tag(*slot);
  if (tag == "disabled") return out;
  if (tag == "local_open_ai_compat") {
    LocalOpenAiCompat local;
    if (auto base_url = json_trimmed_string(*slot, "base_url")) {
      check_ai_base_url("generative.base_url", *base_url, true, issues);
      local.base_url = std::move(*base_url);
    } else {
      issues.push_back({"generative.base_url", "required"});
    }
    if (auto model = json_trimmed_string(*slot, "model")) local.model = std::move(*model);
    else issues.push_back({"generative.model", "required"});
    out.value = std::move(local);
    return out;
  }
  if (tag == "byok") {
    Byok byok;
    bool known = false;
    const auto kind = slot->find("kind");
    if (kind != slot->end() && kind->is_string()) {
      const auto& names = json_enum(ByokKind{}).names();
      // names() and values() run in parallel: the index of the matching name is also the index of
      // its value.
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == kind->get_ref<const std::string&>()) {
          byok.kind = json_enum(ByokKind{}).values()[i];
          known = true;
        }
      }
    }
    // An unknown kind leaves byok.kind at its initial open_ai, and the checks below continue on
    // that basis. A base_url given with it is therefore reported as "base_url_not_allowed" as
    // well.
    if (!known) issues.push_back({"generative.kind", "unknown_kind"});
    auto base_url = json_trimmed_string(*slot, "base_url");
    if (byok.kind == ByokKind::custom_open_ai_compat) {
      if (!base_url) {
        issues.push_back({"generative.base_url", "required"});
      } else {
        check_ai_base_url("generative.base_url", *base_url, false, issues);
        byok.base_url = std::move(base_url);
      }
    } else if (base_url) {
      issues.push_back({"generative.base_url", "base_url_not_allowed"});
    }
    // A deep_l slot may leave out the model and gets the fixed name "deepl"; for the other kinds a
    // missing model is an issue.
    if (auto model = json_trimmed_string(*slot, "model")) byok.model = std::move(*model);
    else if (byok.kind == ByokKind::deep_l) byok.model = "deepl";
    else issues.push_back({"generative.model", "required"});
    out.value = std::move(byok);
    return out;
  }
  issues.push_back({"generative.type", "unknown_type"});
  return out;
}

}  // namespace

// A value that is not an object ends the check with the single issue "config", since no member
// could be read from it.
std::expected<AiSettings, std::vector<ConfigIssue>> validate_ai_settings(const ordered_json& value) {
  if (!value.is_object()) return std::unexpected(std::vector<ConfigIssue>{{"config", "required"}});
  std::vector<ConfigIssue> issues;
  AiSettings s;
  s.decision = read_decision(value, issues);
  s.generative = read_generative(value, issues);

  if (auto lang = json_trimmed_string(value, "user_preferred_lang")) {
    if (!is_valid_language_tag(*lang)) issues.push_back({"user_preferred_lang", "invalid"});
    s.user_preferred_lang = std::move(*lang);
  } else {
    issues.push_back({"user_preferred_lang", "required"});
  }

  // For this and the remaining members null means the same as absent: the default from AiSettings
  // stays.
  if (const auto it = value.find("team_queues"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) {
      issues.push_back({"team_queues", "invalid"});
    } else {
      for (const auto& q : *it) {
        // Queue names are checked untrimmed, so " sales" is refused. The first bad entry ends the
        // loop, giving one issue for the list however many entries are wrong.
        if (!q.is_string() || !is_valid_team_queue(q.get_ref<const std::string&>())) {
          issues.push_back({"team_queues", "invalid"});
          break;
        }
        s.team_queues.push_back(q.get<std::string>());
      }
    }
  }

  // Both ends of the range 1000 to 120000 are allowed. is_number_integer is also true for unsigned
  // numbers, so the signed test excludes them; otherwise a huge unsigned value would be converted
  // to int64 before the comparison.
  if (const auto it = value.find("timeout_ms"); it != value.end() && !it->is_null()) {
    // Integers only: 15000.0 is a float to the parser and is refused like 15000.5.
    const bool in_range = (it->is_number_unsigned() && it->get<std::uint64_t>() >= 1000 &&
                           it->get<std::uint64_t>() <= 120000) ||
                          (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 1000 &&
                           it->get<std::int64_t>() <= 120000);
    if (in_range) s.timeout_ms = it->is_number_unsigned() ? it->get<std::uint64_t>() : static_cast<std::uint64_t>(it->get<std::int64_t>());
    else issues.push_back({"timeout_ms", "out_of_range"});
  }

  if (const auto it = value.find("reply_translation_context"); it != value.end() && !it->is_null()) {
    if (it->is_boolean()) s.reply_translation_context = it->get<bool>();
    else issues.push_back({"reply_translation_context", "invalid"});
  }

  if (!issues.empty()) return std::unexpected(std::move(issues));
  return s;
}

std::optional<std::string> ai_slot_fingerprint(const AiSettings& settings, AiSlot slot) {
  if (slot == AiSlot::decision) {
    struct V {
      std::optional<std::string> operator()(const SlotDisabled&) const { return std::nullopt; }
      std::optional<std::string> operator()(const TalskDecision& d) const { return "talsk|" + url_host_port(d.base_url); }
      std::optional<std::string> operator()(const GeminiDecision& d) const {
        return "gemini_decision|" + url_host_port(d.base_url);
      }
      std::optional<std::string> operator()(const OrvaneLocalDecision& d) const {
        return "orvane_local|" + url_host_port(d.base_url);
      }
    };
    return std::visit(V{}, settings.decision.value);
  }
  struct V {
    std::optional<std::string> operator()(const SlotDisabled&) const { return std::nullopt; }
    std::optional<std::string> operator()(const LocalOpenAiCompat& g) const {
      return "local_open_ai_compat|" + url_host_port(g.base_url);
    }
    // Validated settings carry a base_url for the custom kind only, so the others end in a bare
    // "|", as in "byok:open_ai|".
    std::optional<std::string> operator()(const Byok& b) const {
      return "byok:" + std::string(json_enum(b.kind).name(b.kind)) + "|" +
             (b.base_url ? url_host_port(*b.base_url) : std::string());
    }
  };
  return std::visit(V{}, settings.generative.value);
}

namespace {

// The view points into `d`, so the settings must outlive it.
std::optional<std::string_view> decision_base_url(const DecisionSettings& d) {
  struct V {
    std::optional<std::string_view> operator()(const SlotDisabled&) const { return std::nullopt; }
    std::optional<std::string_view> operator()(const TalskDecision& e) const { return e.base_url; }
    std::optional<std::string_view> operator()(const GeminiDecision& e) const { return e.base_url; }
    std::optional<std::string_view> operator()(const OrvaneLocalDecision& e) const { return e.base_url; }
  };
  return std::visit(V{}, d.value);
}

}  // namespace

// Lists the hosts in the order decision, then generative, and leaves out repeats, so two slots on
// the same host and port give one entry.
std::vector<std::string> ai_settings_hosts(const AiSettings& settings, const AiEndpoints& endpoints) {
  std::vector<std::string> hosts;
  auto add = [&](std::string_view url) {
    std::string h = url_host_port(url);
    if (!h.empty() && std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(std::move(h));
  };
  if (auto url = decision_base_url(settings.decision)) add(*url);
  if (const auto* local = std::get_if<LocalOpenAiCompat>(&settings.generative.value)) {
    add(local->base_url);
  } else if (const auto* byok = std::get_if<Byok>(&settings.generative.value)) {
    // The key decides between the paid and the free host, and the settings hold no key, so both
    // are listed.
    if (byok->kind == ByokKind::deep_l) {
      add(endpoints.deep_l_paid);
      add(endpoints.deep_l_free);
    } else if (byok->kind == ByokKind::custom_open_ai_compat) {
      if (byok->base_url) add(*byok->base_url);
    } else if (auto url = byok_default_endpoint(endpoints, byok->kind)) {
      add(*url);
    }
  }
  return hosts;
}

// The orvane_local decision service and the local generative slot work without a key and never
// cause an issue here; a byok slot needs one whatever its kind.
std::vector<ConfigIssue> ai_config_issues(const AiSettings& settings, const AiSlotKeys& keys) {
  std::vector<ConfigIssue> issues;
  const bool decision_needs = std::holds_alternative<TalskDecision>(settings.decision.value) ||
                              std::holds_alternative<GeminiDecision>(settings.decision.value);
  if (decision_needs && secret_is_blank(keys.decision)) issues.push_back({"decision.api_key", "key_missing"});
  if (std::holds_alternative<Byok>(settings.generative.value) && secret_is_blank(keys.generative)) {
    issues.push_back({"generative.api_key", "key_missing"});
  }
  return issues;
}

// ---- runtime configuration ----

std::string_view decision_kind_name(DecisionKind kind) {
  switch (kind) {
    case DecisionKind::talsk: return "talsk";
    case DecisionKind::gemini_decision: return "gemini_decision";
    case DecisionKind::orvane_local: break;
  }
  return "orvane_local";
}

AiRuntimeConfig ai_runtime_default() { return AiRuntimeConfig{}; }

// The issues have to be computed first because turned_off searches them. A slot with an issue
// keeps the default of AiRuntimeConfig while the other is still filled in, so one missing key does
// not disable both. The settings are copied without being validated again.
AiRuntimeConfig resolve_ai_runtime(const AiSettings& settings, const AiSlotKeys& keys, const AiEndpoints& endpoints) {
  AiRuntimeConfig r;
  r.issues = ai_config_issues(settings, keys);
  auto turned_off = [&](AiSlot slot) {
    return std::any_of(r.issues.begin(), r.issues.end(), [&](const ConfigIssue& i) {
      return i.field && i.field->starts_with(ai_slot_name(slot));
    });
  };
  // A blank key becomes null, so later code sees one form of "no key" here. This matters for
  // orvane_local, which is set up even without one.
  const SharedSecret decision_key = secret_is_blank(keys.decision) ? nullptr : keys.decision;

  if (!turned_off(AiSlot::decision)) {
    auto endpoint = [&](DecisionKind kind, const auto& e) {
      r.decision = RuntimeDecision{kind, e.base_url, e.model, decision_key};
    };
    if (const auto* t = std::get_if<TalskDecision>(&settings.decision.value)) endpoint(DecisionKind::talsk, *t);
    if (const auto* g = std::get_if<GeminiDecision>(&settings.decision.value)) endpoint(DecisionKind::gemini_decision, *g);
    if (const auto* o = std::get_if<OrvaneLocalDecision>(&settings.decision.value)) endpoint(DecisionKind::orvane_local, *o);
  }
  if (!turned_off(AiSlot::generative)) {
    if (const auto* local = std::get_if<LocalOpenAiCompat>(&settings.generative.value)) {
      r.generative = RuntimeLocalGenerative{local->base_url, local->model,
                                            secret_is_blank(keys.generative) ? nullptr : keys.generative};
    } else if (const auto* byok = std::get_if<Byok>(&settings.generative.value)) {
      RuntimeByok b;
      b.kind = byok->kind;
      b.model = byok->model;
      b.key = keys.generative ? keys.generative : std::make_shared<const core::SecretBytes>();
      // byok_default_endpoint lacks a value for the custom kind alone, which this branch has
      // already taken, so the dereference below has a value. For deep_l base_url stays unset,
      // because its host depends on the key.
      if (byok->kind == ByokKind::custom_open_ai_compat) b.base_url = byok->base_url;
      else if (byok->kind != ByokKind::deep_l) b.base_url = std::string(*byok_default_endpoint(endpoints, byok->kind));
      r.generative = std::move(b);
    }
  }
  r.user_preferred_lang = settings.user_preferred_lang;
  r.team_queues = settings.team_queues;
  r.timeout_ms = settings.timeout_ms;
  return r;
}

// Uses the same names as the JSON form: the slot tag for a local service, but the kind, such as
// "gemini", for a byok slot. A disabled slot gives nullopt.
std::optional<std::string> generative_provider_name(const GenerativeSettings& generative) {
  if (std::holds_alternative<LocalOpenAiCompat>(generative.value)) return "local_open_ai_compat";
  if (const auto* byok = std::get_if<Byok>(&generative.value)) return std::string(json_enum(byok->kind).name(byok->kind));
  return std::nullopt;
}

}  // namespace pellacrest::ai
