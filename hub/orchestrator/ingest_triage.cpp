/*
 * Settles the verdict, route and reply flag of one message in two phases: ingest_triage_inputs
 * distils the parse while it is at hand, and ingest_triage_finish completes the work later with
 * the text read back. The rules' verdict is the starting point, which the decision engine may
 * replace; the translation then reads the settled record, and triage_close applies the reply rule
 * last. Delivery reports skip all of this for their fixed verdict. When no model is to be asked,
 * ingest_triage_now gives the result without waiting.
 */
#include "hub/orchestrator/ingest_triage.hpp"

#include <algorithm>
#include <variant>

#include "ai/decision_engine/decision_prompt.hpp"
#include "ai/decision_engine/triage_signals.hpp"
#include "ai/lang/language_guess.hpp"
#include "ai/pipeline/ai_engines.hpp"
#include "ai/pipeline/generate_guard.hpp"
#include "core/clock.hpp"
#include "email-parser/placeholders/placeholders.hpp"
#include "hub/orchestrator/ingest_steps.hpp"

namespace pellacrest::hub {

namespace {

using ai::RouteDestination;
using ai::TriageVerdict;

std::uint64_t now_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::now_unix_ms())); }

bool is_junk(TriageVerdict v) {
  return v == TriageVerdict::newsletter || v == TriageVerdict::spam || v == TriageVerdict::phishing;
}

// The new part's text and its masked form for the model steps: read and masked at most once,
// and only when a step needs them.
class NewPart {
 public:
  explicit NewPart(TriageText read) : read_(std::move(read)) {}
  // Null when the text cannot be had.
  const std::string* text() {
    if (!read_done_) {
      if (read_) text_ = read_();
      // Set even when the read gave nothing, so that a failed read is not tried again by the next
      // step.
      read_done_ = true;
    }
    return text_ ? &*text_ : nullptr;
  }
  // The parse masks the new part the same way.
  const email_parser::PlaceholderSet* masked() {
    if (text() == nullptr) return nullptr;
    if (!masked_) masked_ = email_parser::placeholders_mask(*text_);
    return &*masked_;
  }

 private:
  TriageText read_;
  bool read_done_ = false;
  std::optional<std::string> text_;
  std::optional<email_parser::PlaceholderSet> masked_;
};

// The translation step; any failure leaves the record as it is.
bool translates(const ai::AiRuntimeConfig& config) { return !std::holds_alternative<ai::SlotDisabled>(config.generative); }

// The checks that need no text come first, so it is read only for readable human mail outside
// quarantine. Both part and record are references held across the wait and must outlive it.
core::Task<void> translate_incoming(std::shared_ptr<const ai::AiEngines> engines, bool unreadable, NewPart& part,
                                    CanonicalMessage& record) {
  const auto& config = engines->config;
  if (!record.triage || !record.route) co_return;
  if (record.route->skipGenerativeLlm || !translates(config)) co_return;
  if (record.triage->verdict != TriageVerdict::human || record.route->destination == RouteDestination::quarantine_spam)
    co_return;
  if (unreadable) co_return;
  const std::string* text = part.text();
  if (text == nullptr) co_return;
  const auto lang = ai::detect_language(*text);
  if (!lang || ai::lang_codes_equal(*lang, config.user_preferred_lang)) co_return;
  const email_parser::PlaceholderSet& placeholders = *part.masked();
  auto answer = co_await ai::pipeline_call_guarded(engines, placeholders.masked, config.user_preferred_lang, std::nullopt);
  if (!answer) co_return;
  // The model saw masked text, so the placeholders must be put back first. The record is written
  // only after the last step that can fail, so it never gets one of the two fields alone.
  auto restored = ai::pipeline_apply_placeholders(placeholders, *answer);
  if (!restored) co_return;
  record.translated_text = std::move(restored->translated_text);
  record.detected_lang = answer->detected_lang;
}

// The reply rule, last, once the route stands.
void triage_close(const Hub& hub, std::string_view channel_account_id, bool unreadable, CanonicalMessage& record,
                  TriageOutcome& outcome) {
  const auto key = ingest_digit_shape(channel_account_id, record.sender_handle, record.subject);
  // A subject without a digit, or a hub without a subject table, counts as not repeated.
  // record.triage must already be set here.
  const bool full = key && hub.subject_table() && hub_distinct_mark_full(*hub.subject_table(), *key);
  triage_auto_sender_rule(*record.triage, unreadable, full);
  outcome.triaged_at_ms = now_ms();
}

}  // namespace

// A newsletter verdict at 0.7 misses the junk threshold of 0.85 and goes to needs_review, while a
// human verdict at 0.6 just reaches human_inbox.
ai::RouteDecision triage_route_for(const ai::TriageRecord& triage) {
  const double c = triage.confidence;
  // `>=` is false for NaN, so a NaN confidence lands in needs_review.
  auto pick = [&](double threshold, RouteDestination destination, bool skip) {
    return c >= threshold ? ai::RouteDecision{destination, skip} : ai::RouteDecision{RouteDestination::needs_review, false};
  };
  switch (triage.verdict) {
    case TriageVerdict::human:
      return pick(kRouteConfidence, RouteDestination::human_inbox, false);
    case TriageVerdict::transactional:
      // Transactional mail that expects a reply leaves the generative step open. The flag is read
      // before the reply rule runs, and the route is not worked out again afterwards.
      return pick(kRouteConfidence, RouteDestination::folder_transactional, !triage.replyExpected);
    case TriageVerdict::newsletter:
      return pick(kJunkConfidence, RouteDestination::folder_newsletter, true);
    case TriageVerdict::spam:
    case TriageVerdict::phishing:
      return pick(kJunkConfidence, RouteDestination::quarantine_spam, true);
  }
  return {RouteDestination::needs_review, false};
}

bool answers_sent_message(HubStore& store, std::string_view channel_account_id, const email_parser::ParsedStage1& parsed) {
  for (const auto& id : email_parser::reference_ids(parsed.message)) {
    // A failed lookup counts as no match for this id only; the ids after it are still tried.
    auto sent = store.already_sent(channel_account_id, id);
    if (sent && *sent) return true;
  }
  return false;
}

TriageInputs ingest_triage_inputs(const std::shared_ptr<Hub>& hub, std::string_view channel_account_id,
                                  const email_parser::ParsedStage1* parsed) {
  TriageInputs in;
  if (parsed == nullptr) return in;
  // Tested before the engines are looked up, so a report gets its fixed verdict even on a hub that
  // has none.
  if (parsed->dsn) {
    in.dsn = true;
    return in;
  }
  const std::shared_ptr<const ai::AiEngines> engines = hub->ai_engines();
  if (!engines) return in;
  in.parsed = true;
  in.unreadable = parsed->message.unreadable;
  const bool answers = hub->store() && answers_sent_message(*hub->store(), channel_account_id, *parsed);
  in.rules = ai::collect_triage_signals(*parsed, answers);
  in.gate = ai::triage_signal_gate(in.rules);
  if (!std::holds_alternative<ai::SlotDisabled>(engines->config.decision) &&
      !(answers && in.rules.verdict == TriageVerdict::human)) {
    in.decision = std::make_unique<ai::DecisionInput>(ai::pipeline_message_input(*parsed, engines->config.team_queues));
    // Swapping with an empty string gives the buffer back, which clear() need not do. This matters
    // when the inputs of a large batch are kept.
    std::string().swap(in.decision->body);  // the text itself comes when the engine is asked
  }
  return in;
}

bool ingest_triage_asks_no_model(const Hub& hub) {
  const auto& engines = hub.ai_engines();
  return !engines || (std::holds_alternative<ai::SlotDisabled>(engines->config.decision) && !translates(engines->config));
}

TriageOutcome ingest_triage_now(const Hub& hub, std::string_view channel_account_id, TriageInputs inputs,
                                CanonicalMessage& record) {
  TriageOutcome outcome;
  if (inputs.dsn) {
    auto [triage, route] = triage_record_dsn();
    record.triage = std::move(triage);
    record.route = route;
    outcome.triaged_at_ms = now_ms();
    outcome.delivery_status = true;
    return outcome;
  }
  if (!inputs.parsed || !hub.ai_engines()) return outcome;
  record.triage = std::move(inputs.rules);
  record.route = inputs.gate;
  triage_close(hub, channel_account_id, inputs.unreadable, record, outcome);
  return outcome;
}

core::Task<TriageOutcome> ingest_triage_finish(std::shared_ptr<Hub> hub, std::string channel_account_id,
                                               TriageInputs inputs, CanonicalMessage& record, TriageText new_text) {
  // This copy of the pointer keeps the engines alive across the waits below.
  const std::shared_ptr<const ai::AiEngines> engines = hub->ai_engines();
  if (inputs.dsn || !inputs.parsed || !engines || (!inputs.decision && !translates(engines->config)))
    co_return ingest_triage_now(*hub, channel_account_id, std::move(inputs), record);

  TriageOutcome outcome;
  NewPart part(std::move(new_text));
  ai::TriageRecord triage = std::move(inputs.rules);
  ai::RouteDecision route = inputs.gate;
  if (inputs.decision) {
    // The guarded call checks the breaker first and counts only calls it made.
    std::optional<std::expected<ai::TriageRecord, ai::AiError>> decided;
    // The engine gets masked text only. When the text cannot be had, decided stays empty and takes
    // the same fallback as a failed call.
    if (const email_parser::PlaceholderSet* masked = part.masked()) {
      inputs.decision->body = masked->masked;
      decided = co_await ai::pipeline_decide_guarded(engines, std::move(*inputs.decision));
    }
    if (!decided || !*decided) {
      triage.reasonCodes.emplace_back("ai_fallback");
    } else {
      const ai::RouteDecision engine_route = triage_route_for(**decided);
      // The engine cannot lift mail the rules call junk into the inbox: human at 0.9 against a
      // spam rule keeps the rules' verdict and route. Human at 0.5 routes to needs_review instead,
      // so there the engine's record replaces the rules'.
      if (engine_route.destination == RouteDestination::human_inbox && is_junk(triage.verdict)) {
        triage.reasonCodes.emplace_back("rules_kept_out_of_inbox");
      } else {
        triage = std::move(**decided);
        route = engine_route;
      }
    }
  }
  // Both must be stored before the translation, which reads them from the record and gives up when
  // either is missing.
  record.triage = triage;
  record.route = route;
  co_await translate_incoming(engines, inputs.unreadable, part, record);
  triage_close(*hub, channel_account_id, inputs.unreadable, record, outcome);
  co_return outcome;
}

core::Task<TriageOutcome> ingest_triage(std::shared_ptr<Hub> hub, std::string channel_account_id,
                                        const email_parser::ParsedStage1* parsed, CanonicalMessage& record) {
  TriageInputs inputs = ingest_triage_inputs(hub, channel_account_id, parsed);
  if (inputs.parsed) record.original_text = parsed->new_part.new_text;
  // A null parsed is never dereferenced here: without a parse, ingest_triage_finish returns before
  // it would ask for the text.
  TriageText text = [parsed]() -> std::optional<std::string> { return parsed->new_part.new_text; };
  co_return co_await ingest_triage_finish(std::move(hub), std::move(channel_account_id), std::move(inputs), record,
                                          std::move(text));
}

}  // namespace pellacrest::hub
