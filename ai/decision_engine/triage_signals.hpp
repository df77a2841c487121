// The first triage of a message from what the parser found in it (header and content
// signals), and the route that triage implies, before the decision engine is asked.
#pragma once

#include "ai/triage/triage_record.hpp"
#include "email-parser/stage1/stage1.hpp"

namespace pellacrest::ai {

// `answers_user`: the message answers a message the user sent. Engine "heuristic".
TriageRecord collect_triage_signals(const email_parser::ParsedStage1& parsed, bool answers_user);
RouteDecision triage_signal_gate(const TriageRecord& record);

}  // namespace pellacrest::ai
