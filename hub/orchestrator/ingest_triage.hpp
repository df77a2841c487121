// What ingest decides for each new incoming message: a fixed verdict for delivery reports, the
// heuristic rules, the decision engine's verdict turned into a route by its confidence (with the
// rules as fallback and as a guard against an inbox verdict on junk), the translation of a human
// message into the person's language, and whether a reply is expected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Fills `record`'s triage and route (and, when it translates, translated_text, detected_lang
// and original_text). `parsed` is null for an item without a parsed e-mail. The caller awaits
// it at once: `record` and `parsed` must outlive the call. No failure of it fails the batch.
core::Task<TriageOutcome> ingest_triage(std::shared_ptr<Hub> hub, std::string channel_account_id,
                                        const email_parser::ParsedStage1* parsed, CanonicalMessage& record);

}  // namespace pellacrest::hub
