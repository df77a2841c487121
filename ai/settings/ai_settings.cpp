/*
 * Converts the AI configuration between C++ values and JSON. Reading is table-driven: static
 * descriptions name the members of a type, and the from_json and from_bytes functions pass the
 * wanted type to the core readers. Writing is done by hand, with slot writers nested inside
 * ai_settings_serialize and that in turn inside stored_ai_serialize, which makes the compact text
 * at the end. Apart from the ByokKind names the two directions share no table, so a new member or
 * slot type has to be added to both. The writers check nothing; the rules for values are in
 * ai_settings_check.cpp.
 */
#include "ai/settings/ai_settings.hpp"

#include "core/json_write.hpp"

namespace pellacrest::ai {

using nlohmann::ordered_json;

// The unnamed argument only picks the overload and its value is ignored, so json_enum(ByokKind{})
// returns the same table as json_enum(k). The names also go into the slot fingerprints, so
// renaming an entry changes the fingerprint of a slot that uses it.
const core::JsonEnum<ByokKind>& json_enum(ByokKind) {
  static const core::JsonEnum<ByokKind> e{{"open_ai", ByokKind::open_ai},
                                          {"anthropic", ByokKind::anthropic},
                                          {"gemini", ByokKind::gemini},
                                          {"deep_seek", ByokKind::deep_seek},
                                          {"open_router", ByokKind::open_router},
                                          {"deep_l", ByokKind::deep_l},
                                          {"custom_open_ai_compat", ByokKind::custom_open_ai_compat}};
  return e;
}

// The description is built on the first call and lives until the program ends, so the returned
// reference stays valid. Its tags are repeated as literals in decision_settings_serialize and in
// read_decision, and all three places must agree.
const core::JsonTagged<DecisionSettings>& DecisionSettings::json_record() {
  static const auto r = core::tagged<DecisionSettings>(
      "DecisionSettings", "type", &DecisionSettings::value,
      core::alternative<SlotDisabled>("disabled", "Disabled"),
      core::alternative<TalskDecision>("talsk", "Talsk", core::required("base_url", &TalskDecision::base_url),
                                       core::required("model", &TalskDecision::model)),
      core::alternative<GeminiDecision>("gemini_decision", "GeminiDecision",
                                        core::required("base_url", &GeminiDecision::base_url),
                                        core::required("model", &GeminiDecision::model)),
      core::alternative<OrvaneLocalDecision>("orvane_local", "OrvaneLocal",
                                             core::required("base_url", &OrvaneLocalDecision::base_url),
                                             core::required("model", &OrvaneLocalDecision::model)));
  return r;
}

// A byok slot may lack base_url because validate_ai_settings keeps one for the
// custom_open_ai_compat kind alone; the other kinds take their endpoint from AiEndpoints.
const core::JsonTagged<GenerativeSettings>& GenerativeSettings::json_record() {
  static const auto r = core::tagged<GenerativeSettings>(
      "GenerativeSettings", "type", &GenerativeSettings::value,
      core::alternative<SlotDisabled>("disabled", "Disabled"),
      core::alternative<LocalOpenAiCompat>("local_open_ai_compat", "LocalOpenAiCompat",
                                           core::required("base_url", &LocalOpenAiCompat::base_url),
                                           core::required("model", &LocalOpenAiCompat::model)),
      core::alternative<Byok>("byok", "Byok", core::required("kind", &Byok::kind),
                              core::required("model", &Byok::model),
                              core::optional("base_url", &Byok::base_url)));
  return r;
}

// The 15000 repeats the initialiser of AiSettings::timeout_ms, so the two have to change together.
// The limits of 1000 to 120000 are not part of this description; validate_ai_settings applies
// them.
const core::JsonRecord<AiSettings>& AiSettings::json_record() {
  static const auto r = core::record<AiSettings>(
      "AiSettings", core::required("decision", &AiSettings::decision),
      core::required("generative", &AiSettings::generative),
      core::required("user_preferred_lang", &AiSettings::user_preferred_lang),
      core::defaulted("reply_translation_context", &AiSettings::reply_translation_context),
      core::defaulted("team_queues", &AiSettings::team_queues),
      core::defaulted("timeout_ms", &AiSettings::timeout_ms, std::uint64_t{15000}));
  return r;
}

// These member names have to match what stored_ai_serialize writes, or stored settings could no
// longer be read back.
const core::JsonRecord<StoredAi>& StoredAi::json_record() {
  static const auto r = core::record<StoredAi>("StoredAi", core::required("settings", &StoredAi::settings),
                                               core::defaulted("set_by_user", &StoredAi::set_by_user));
  return r;
}

// Same member names as VaultKeyIn and as the output of vault_key_out_serialize; renaming one means
// renaming it in all three.
const core::JsonRecord<VaultKey>& VaultKey::json_record() {
  static const auto r = core::record<VaultKey>("VaultKey", core::required("key", &VaultKey::key),
                                               core::optional("target", &VaultKey::target));
  return r;
}

const core::JsonRecord<VaultKeyIn>& VaultKeyIn::json_record() {
  static const auto r = core::record<VaultKeyIn>("VaultKeyIn", core::required("key", &VaultKeyIn::key),
                                                 core::optional("target", &VaultKeyIn::target));
  return r;
}

// Neither slot is set here. Both variants list SlotDisabled first, so a default-constructed slot
// is disabled, and moving another alternative to the front would change this default.
AiSettings ai_settings_default() {
  AiSettings s;
  s.user_preferred_lang = "en";
  return s;
}

ordered_json byok_kind_serialize(ByokKind k) { return std::string(json_enum(k).name(k)); }

namespace {

// The endpoint types differ only in their number W, so one template writes them all. Nothing ties
// W to the tag: the caller has to pass the right type text.
template <int W>
ordered_json endpoint_json(const char* type, const DecisionEndpoint<W>& e) {
  ordered_json o = ordered_json::object();
  o["type"] = type;
  o["base_url"] = e.base_url;
  o["model"] = e.model;
  return o;
}

ordered_json disabled_json() {
  ordered_json o = ordered_json::object();
  o["type"] = "disabled";
  return o;
}

}  // namespace

// The visitor has one overload per alternative, so a new decision service without an overload here
// fails to compile instead of being written wrongly.
ordered_json decision_settings_serialize(const DecisionSettings& d) {
  struct V {
    ordered_json operator()(const SlotDisabled&) const { return disabled_json(); }
    ordered_json operator()(const TalskDecision& e) const { return endpoint_json("talsk", e); }
    ordered_json operator()(const GeminiDecision& e) const { return endpoint_json("gemini_decision", e); }
    ordered_json operator()(const OrvaneLocalDecision& e) const { return endpoint_json("orvane_local", e); }
  };
  return std::visit(V{}, d.value);
}

ordered_json generative_settings_serialize(const GenerativeSettings& g) {
  struct V {
    ordered_json operator()(const SlotDisabled&) const { return disabled_json(); }
    ordered_json operator()(const LocalOpenAiCompat& e) const {
      ordered_json o = ordered_json::object();
      o["type"] = "local_open_ai_compat";
      o["base_url"] = e.base_url;
      o["model"] = e.model;
      return o;
    }
    ordered_json operator()(const Byok& b) const {
      ordered_json o = ordered_json::object();
      o["type"] = "byok";
      o["kind"] = byok_kind_serialize(b.kind);
      o["model"] = b.model;
      // An absent base_url is written as null, so a byok object has the same four members in
      // either case. Both arms are wrapped in ordered_json because the conditional operator needs
      // a common type.
      o["base_url"] = b.base_url ? ordered_json(*b.base_url) : ordered_json(nullptr);
      return o;
    }
  };
  return std::visit(V{}, g.value);
}

ordered_json ai_settings_serialize(const AiSettings& s) {
  ordered_json o = ordered_json::object();
  o["decision"] = decision_settings_serialize(s.decision);
  o["generative"] = generative_settings_serialize(s.generative);
  o["user_preferred_lang"] = s.user_preferred_lang;
  o["reply_translation_context"] = s.reply_translation_context;
  // Creating the array before the loop makes an empty list come out as []. Without this line the
  // loop would not run for an empty list and the member would be missing.
  o["team_queues"] = ordered_json::array();
  for (const auto& q : s.team_queues) o["team_queues"].push_back(q);
  o["timeout_ms"] = s.timeout_ms;
  return o;
}

std::string stored_ai_serialize(const StoredAi& s) {
  ordered_json o = ordered_json::object();
  o["settings"] = ai_settings_serialize(s.settings);
  o["set_by_user"] = s.set_by_user;
  return core::json_write_compact(o);
}

// The result holds the key itself in plain text. A key not yet bound to a provider gets target
// null rather than no target member.
std::string vault_key_out_serialize(const VaultKeyOut& k) {
  ordered_json o = ordered_json::object();
  o["key"] = k.key;
  o["target"] = k.target ? ordered_json(*k.target) : ordered_json(nullptr);
  return core::json_write_compact(o);
}

// An issue that concerns no particular field is written with field null, so both members are
// present in either case.
ordered_json config_issue_to_json(const core::ConfigIssue& issue) {
  ordered_json o = ordered_json::object();
  o["field"] = issue.field ? ordered_json(*issue.field) : ordered_json(nullptr);
  o["code"] = issue.code;
  return o;
}

// This and the readers below stop with one ReadError, whereas validate_ai_settings collects a list
// of field issues for the same kind of input.
std::expected<AiSettings, core::ReadError> ai_settings_from_json(const ordered_json& v) {
  return core::read_json_value<AiSettings>(v);
}
std::expected<AiSettings, core::ReadError> ai_settings_from_bytes(std::string_view bytes) {
  return core::read_json_text<AiSettings>(bytes);
}
std::expected<DecisionSettings, core::ReadError> decision_settings_from_json(const ordered_json& v) {
  return core::read_json_value<DecisionSettings>(v);
}
std::expected<DecisionSettings, core::ReadError> decision_settings_from_bytes(std::string_view bytes) {
  return core::read_json_text<DecisionSettings>(bytes);
}
std::expected<GenerativeSettings, core::ReadError> generative_settings_from_json(const ordered_json& v) {
  return core::read_json_value<GenerativeSettings>(v);
}
std::expected<GenerativeSettings, core::ReadError> generative_settings_from_bytes(std::string_view bytes) {
  return core::read_json_text<GenerativeSettings>(bytes);
}
std::expected<StoredAi, core::ReadError> stored_ai_from_bytes(std::string_view bytes) {
  return core::read_json_text<StoredAi>(bytes);
}
std::expected<VaultKey, core::ReadError> vault_key_from_bytes(std::string_view bytes) {
  return core::read_json_text<VaultKey>(bytes);
}
std::expected<VaultKeyIn, core::ReadError> vault_key_in_from_bytes(std::string_view bytes) {
  return core::read_json_text<VaultKeyIn>(bytes);
}

}  // namespace pellacrest::ai
