// The decision engine's verdict on one message and the routing decision made from it. Both
// ride inside the stored message record and are shown to the front end with camelCase members.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace pellacrest::ai {

enum class TriageVerdict { human, transactional, newsletter, spam, phishing };
enum class TriageEngine { talsk, gemini_decision, orvane_local, heuristic, bedrock_fallback };
enum class RouteDestination { quarantine_spam, folder_newsletter, folder_transactional, human_inbox, needs_review };

const core::JsonEnum<TriageVerdict>& json_enum(TriageVerdict);
const core::JsonEnum<TriageEngine>& json_enum(TriageEngine);
const core::JsonEnum<RouteDestination>& json_enum(RouteDestination);

struct TriageRecord {
  TriageVerdict verdict = TriageVerdict::human;
  double confidence = 0;
  std::uint8_t urgency = 0;
  bool replyExpected = false;
  bool startsNewTopic = false;
  std::optional<std::string> teamQueue;
  TriageEngine engine = TriageEngine::heuristic;
  std::vector<std::string> reasonCodes;
  std::optional<std::string> aiThreadOverrideId;

  bool operator==(const TriageRecord&) const = default;
  static const core::JsonRecord<TriageRecord>& json_record();
};

struct RouteDecision {
  RouteDestination destination = RouteDestination::human_inbox;
  bool skipGenerativeLlm = false;

  bool operator==(const RouteDecision&) const = default;
  static const core::JsonRecord<RouteDecision>& json_record();
};

nlohmann::ordered_json triage_verdict_to_json(TriageVerdict v);
nlohmann::ordered_json triage_engine_to_json(TriageEngine e);
nlohmann::ordered_json route_destination_value(RouteDestination d);
// teamQueue and aiThreadOverrideId are left out when absent; reasonCodes is always written.
nlohmann::ordered_json triage_record_to_json(const TriageRecord& t);
nlohmann::ordered_json route_decision_to_json(const RouteDecision& r);

}  // namespace pellacrest::ai
