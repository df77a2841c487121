/*
 * Defines how triage verdicts and routing decisions appear as JSON. The enum tables pair each
 * enumerator with its text, the record tables describe the members for the shared reader in core,
 * and the writers build objects by hand using the enum names. A record table and its writer repeat
 * the same member names separately, so a change to one needs the same change in the other, or a
 * written record can no longer be read back.
 */
#include "ai/triage/triage_record.hpp"

namespace pellacrest::ai {

using nlohmann::ordered_json;

// The parameter has no name because only its type matters: it picks the overload for the enum. The
// table is built on the first call and shared afterwards.
const core::JsonEnum<TriageVerdict>& json_enum(TriageVerdict) {
  static const core::JsonEnum<TriageVerdict> e{
      {"human", TriageVerdict::human},       {"transactional", TriageVerdict::transactional},
      {"newsletter", TriageVerdict::newsletter}, {"spam", TriageVerdict::spam},
      {"phishing", TriageVerdict::phishing}};
  return e;
}

const core::JsonEnum<TriageEngine>& json_enum(TriageEngine) {
  static const core::JsonEnum<TriageEngine> e{{"talsk", TriageEngine::talsk},
                                              {"gemini_decision", TriageEngine::gemini_decision},
                                              {"orvane_local", TriageEngine::orvane_local},
                                              {"heuristic", TriageEngine::heuristic},
                                              {"bedrock_fallback", TriageEngine::bedrock_fallback}};
  return e;
}

const core::JsonEnum<RouteDestination>& json_enum(RouteDestination) {
  static const core::JsonEnum<RouteDestination> e{
      {"quarantine_spam", RouteDestination::quarantine_spam},
      {"folder_newsletter", RouteDestination::folder_newsletter},
      {"folder_transactional", RouteDestination::folder_transactional},
      {"human_inbox", RouteDestination::human_inbox},
      {"needs_review", RouteDestination::needs_review}};
  return e;
}

// The order here is also the order in which missing members are reported. reasonCodes is required,
// so a record without codes must still carry an empty list.
const core::JsonRecord<TriageRecord>& TriageRecord::json_record() {
  static const auto r = core::record<TriageRecord>(
      "TriageRecord", core::required("verdict", &TriageRecord::verdict),
      core::required("confidence", &TriageRecord::confidence),
      core::required("urgency", &TriageRecord::urgency),
      core::required("replyExpected", &TriageRecord::replyExpected),
      core::required("startsNewTopic", &TriageRecord::startsNewTopic),
      core::optional("teamQueue", &TriageRecord::teamQueue),
      core::required("engine", &TriageRecord::engine),
      core::required("reasonCodes", &TriageRecord::reasonCodes),
      core::optional("aiThreadOverrideId", &TriageRecord::aiThreadOverrideId));
  return r;
}

const core::JsonRecord<RouteDecision>& RouteDecision::json_record() {
  static const auto r = core::record<RouteDecision>(
      "RouteDecision", core::required("destination", &RouteDecision::destination),
      core::required("skipGenerativeLlm", &RouteDecision::skipGenerativeLlm));
  return r;
}

// The value serves twice: its type selects the table, and name(v) then finds its text.
ordered_json triage_verdict_to_json(TriageVerdict v) { return std::string(json_enum(v).name(v)); }
ordered_json triage_engine_to_json(TriageEngine e) { return std::string(json_enum(e).name(e)); }
ordered_json route_destination_value(RouteDestination d) { return std::string(json_enum(d).name(d)); }

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output. teamQueue, when set, falls between startsNewTopic and engine.
ordered_json triage_record_to_json(const TriageRecord& t) {
  ordered_json o = ordered_json::object();
  o["verdict"] = triage_verdict_to_json(t.verdict);
  o["confidence"] = t.confidence;
  o["urgency"] = t.urgency;
  o["replyExpected"] = t.replyExpected;
  o["startsNewTopic"] = t.startsNewTopic;
  if (t.teamQueue) o["teamQueue"] = *t.teamQueue;
  o["engine"] = triage_engine_to_json(t.engine);
  // The array is created before the loop so that a record with no codes gives [] instead of
  // lacking a member the reader requires.
  o["reasonCodes"] = ordered_json::array();
  for (const auto& c : t.reasonCodes) o["reasonCodes"].push_back(c);
  if (t.aiThreadOverrideId) o["aiThreadOverrideId"] = *t.aiThreadOverrideId;
  return o;
}

// Both members are written unconditionally, matching the record table, where both are required.
ordered_json route_decision_to_json(const RouteDecision& r) {
  ordered_json o = ordered_json::object();
  o["destination"] = route_destination_value(r.destination);
  o["skipGenerativeLlm"] = r.skipGenerativeLlm;
  return o;
}

}  // namespace pellacrest::ai
