/*
 * Triages a message from parser signals alone and maps the result to a route. The header heuristic
 * gives a first record, then content signals add reason codes and may override its verdict,
 * confidence, urgency and reply flag. The gate sees nothing but the record, so what it needs
 * beyond the verdict has to travel as a reason code.
 */
#include "ai/decision_engine/triage_signals.hpp"

#include <algorithm>

#include "ai/decision_engine/decision_prompt.hpp"

namespace pellacrest::ai {

namespace {

// Leaves reason codes, topic flag and engine as the heuristic set them.
void set(TriageRecord& t, TriageVerdict verdict, double confidence, std::uint8_t urgency, bool reply_expected) {
  t.verdict = verdict;
  t.confidence = confidence;
  t.urgency = urgency;
  t.replyExpected = reply_expected;
}

}  // namespace

TriageRecord collect_triage_signals(const email_parser::ParsedStage1& parsed, bool answers_user) {
  const auto& h = parsed.header_signals;
  const auto& c = parsed.content_signals;
  // The same test as in pipeline_message_input; both must agree for a message to count as a reply
  // in either path.
  const bool is_reply = parsed.message.in_reply_to.has_value() || !parsed.message.references.empty();
  TriageRecord t = heuristic_triage(h, !is_reply);

  std::vector<std::string> found;
  if (c.reply_to_mismatch) found.push_back("reply_to_mismatch");
  if (c.lookalike_link) found.push_back("lookalike_link");
  if (c.deceptive_link) found.push_back("deceptive_link");
  if (c.credential_request) found.push_back("credential_request");
  if (c.machine_sender) found.push_back("machine_sender");
  if (c.calendar_invite) found.push_back("calendar_invite");
  if (c.thread_reply) found.push_back("thread_reply");
  if (parsed.message.unreadable) found.push_back("unreadable_mime");
  if (!found.empty()) {
    // That code says no signal was found, which content codes would contradict.
    std::erase(t.reasonCodes, "no_bulk_signals");
    t.reasonCodes.insert(t.reasonCodes.end(), found.begin(), found.end());
  }

  // A credential request alone is not enough; a mismatched reply address or a suspicious link must
  // back it up.
  const bool forged = c.credential_request && (c.reply_to_mismatch || c.lookalike_link || c.deceptive_link);
  // True for a thread reply whose one bulk mark is List-Unsubscribe; a list id, for example, makes
  // it false.
  const bool unsubscribe_only_reply = c.thread_reply && h.has_list_unsubscribe && !h.has_list_id && !h.precedence &&
                                      !h.auto_submitted && !h.x_auto_response_suppress;
  // An automatic reply to the user's mail, such as an absence notice marked auto-submitted, does
  // not count as an answer.
  const bool answers = answers_user && !h.auto_submitted;
  auto answers_user_outcome = [&] {
    set(t, TriageVerdict::human, 0.8, 2, true);
    t.reasonCodes.push_back("answers_user_message");
  };

  // Tested first, so answering the user never lifts a phishing verdict.
  if (t.verdict == TriageVerdict::phishing) {
    // Added only when header and content evidence agree. A forged request without suspicious
    // headers becomes phishing at 0.6 without this code, and the gate then sends it to
    // needs_review instead of quarantine_spam.
    if (forged) t.reasonCodes.push_back("forged_credential_request");
  } else if (forged) {
    set(t, TriageVerdict::phishing, 0.6, 3, false);
  } else if (t.verdict == TriageVerdict::human) {
    // An answer to the user outweighs a machine sender.
    if (answers) answers_user_outcome();
    else if (c.machine_sender) set(t, TriageVerdict::transactional, 0.75, 2, false);
  } else if (t.verdict == TriageVerdict::transactional) {
    if (answers) answers_user_outcome();
  } else if (t.verdict == TriageVerdict::newsletter) {
    if (answers) {
      answers_user_outcome();
    } else if (unsubscribe_only_reply && !c.machine_sender) {
      set(t, TriageVerdict::human, 0.65, 2, true);
      t.reasonCodes.push_back("reply_with_unsubscribe_only");
    }
  }
  return t;
}

RouteDecision triage_signal_gate(const TriageRecord& t) {
  switch (t.verdict) {
    case TriageVerdict::human: return {RouteDestination::human_inbox, false};
    case TriageVerdict::transactional: return {RouteDestination::folder_transactional, true};
    case TriageVerdict::newsletter: return {RouteDestination::folder_newsletter, true};
    case TriageVerdict::spam:
    case TriageVerdict::phishing: break;
  }
  // Spam and phishing both arrive here. The spelling must match the code pushed above, or
  // quarantine is never chosen.
  const bool forged = std::find(t.reasonCodes.begin(), t.reasonCodes.end(), "forged_credential_request") !=
                      t.reasonCodes.end();
  return {forged ? RouteDestination::quarantine_spam : RouteDestination::needs_review, true};
}

}  // namespace pellacrest::ai
