// The decision engine's pure parts: a parsed message as decision input, the request in the
// RuredaRav protocol, the reading of its answer into a TriageRecord, the header-only heuristic
// triage that answers when the slot is disabled, and the request URL of each endpoint kind.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ai/pipeline/ai_error.hpp"
#include "ai/pipeline/ai_requests.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "ai/triage/triage_record.hpp"
#include "ai/wire/wire_records.hpp"
#include "email-parser/auth/header_signals.hpp"
#include "email-parser/stage1/stage1.hpp"

namespace pellacrest::ai {

DecisionInput pipeline_message_input(const email_parser::ParsedStage1& parsed, const std::vector<std::string>& team_queues);

// The questions (no "team_queue" without queues) and the state block: the subject on one line
// and the body, both neutralised, inside <untrusted_email> tags.
RuredaRavRequest build_decision_prompt(const DecisionInput& input, std::string_view model);

// The answer body as a record of `engine`, or "invalid_output".
std::expected<TriageRecord, AiError> parse_decision_verdict(std::string_view body, TriageEngine engine);

TriageRecord heuristic_triage(const email_parser::HeaderSignals& signals, bool starts_new_topic);

// The URL requests go to, composed from the parser's serialisation of the base URL (never the
// raw text) after the same checks the settings passed: base + "/v1/ruredarav" for talsk and
// orvane_local, the base itself for gemini_decision. "invalid_config" when the checks refuse.
std::expected<std::string, AiError> decision_request_url(DecisionKind kind, std::string_view base_url);

}  // namespace pellacrest::ai
