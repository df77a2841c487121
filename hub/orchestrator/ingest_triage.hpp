// What ingest decides for each new incoming message: a fixed verdict for delivery reports, the
// heuristic rules, the decision engine's verdict turned into a route by its confidence (with the
// rules as fallback and as a guard against an inbox verdict on junk), the translation of a human
// message into the person's language, and whether a reply is expected.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/pipeline/ai_requests.hpp"
#include "ai/triage/triage_record.hpp"
#include "core/runtime.hpp"
#include "email-parser/stage1/stage1.hpp"
#include "hub/orchestrator/hub.hpp"
#include "hub/records/message_records.hpp"

namespace pellacrest::hub {

inline constexpr double kRouteConfidence = 0.6;
inline constexpr double kJunkConfidence = 0.85;

struct TriageOutcome {
  std::optional<std::uint64_t> triaged_at_ms;  // none: the message was not triaged
  bool delivery_status = false;                // the delivery-report rule applied
};

// The route an engine verdict earns by its confidence (a NaN confidence passes no threshold).
ai::RouteDecision triage_route_for(const ai::TriageRecord& triage);

// True when an In-Reply-To or References id of the message names mail this hub sent from the
// account; a store failure counts as false.
bool answers_sent_message(HubStore& store, std::string_view channel_account_id, const email_parser::ParsedStage1& parsed);

// What triage takes of a parsed message while it is at hand, small enough to keep for every
// message of a large batch: the rules' verdict, not the new part's text (the model steps read
// that back when they run). Nothing in it depends on the look-alike marks.
struct TriageInputs {
  bool parsed = false;  // a parsed e-mail and engines to triage it with
  bool dsn = false;     // a delivery report: the fixed verdict
  bool unreadable = false;
  ai::TriageRecord rules;
  ai::RouteDecision gate;
  std::unique_ptr<ai::DecisionInput> decision;  // without its body; present when the engine is asked
};

// `parsed` is null for an item without a parsed e-mail.
TriageInputs ingest_triage_inputs(const std::shared_ptr<Hub>& hub, std::string_view channel_account_id,
                                  const email_parser::ParsedStage1* parsed);

// The new part's text, asked for at most once, when a model is about to get it; none: it cannot
// be had.
using TriageText = std::function<std::optional<std::string>()>;

// The rest, once the whole batch is marked for look-alikes: the decision engine, the translation
// and the reply rule. Fills `record`'s triage and route (and, when it translates,
// translated_text and detected_lang). `record` must outlive the call. No failure of it fails
// the batch.
core::Task<TriageOutcome> ingest_triage_finish(std::shared_ptr<Hub> hub, std::string channel_account_id,
                                               TriageInputs inputs, CanonicalMessage& record, TriageText new_text);

// True when the hub's triage asks no model (decision and generative slots off): then
// ingest_triage_finish never waits, and ingest_triage_now gives the same outcome at once.
bool ingest_triage_asks_no_model(const Hub& hub);

// ingest_triage_finish for inputs that ask no model (a delivery report, the rules alone): it
// waits on nothing and touches no store, so it may run inside a transaction.
TriageOutcome ingest_triage_now(const Hub& hub, std::string_view channel_account_id, TriageInputs inputs,
                                CanonicalMessage& record);

// Both at once (also setting original_text). The caller awaits it at once: `record` and
// `parsed` must outlive the call.
core::Task<TriageOutcome> ingest_triage(std::shared_ptr<Hub> hub, std::string channel_account_id,
                                        const email_parser::ParsedStage1* parsed, CanonicalMessage& record);

}  // namespace pellacrest::hub
