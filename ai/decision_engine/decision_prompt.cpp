/*
 * Turns a parsed message into decision input, that input into questions plus a delimited text
 * block, and the answer body back into a TriageRecord. The question names bind the two halves: the
 * parser looks answers up under the names the prompt builder asked with, so they must change
 * together. An unreadable body or a missing or unknown verdict fails the parse, while the other
 * answers fall back to defaults or are dropped. The heuristic fills the same record from header
 * signals alone.
 */
#include "ai/decision_engine/decision_prompt.hpp"

#include <algorithm>
#include <cmath>

#include "ai/pipeline/untrusted_tags.hpp"
#include "core/unicode.hpp"

namespace pellacrest::ai {

namespace {

// Each choice must also be a name of the TriageVerdict JSON enum, because the parser refuses an
// answer it cannot find there.
constexpr std::string_view kVerdicts[] = {"human", "transactional", "newsletter", "spam", "phishing"};

std::string_view auth_text(const std::optional<email_parser::AuthVerdict>& v) {
  using email_parser::AuthVerdict;
  // An absent result reads as "none"; a result of another kind reads as "unknown".
  switch (v.value_or(AuthVerdict::none)) {
    case AuthVerdict::pass: return "pass";
    case AuthVerdict::fail: return "fail";
    case AuthVerdict::softfail: return "softfail";
    case AuthVerdict::none: return "none";
    case AuthVerdict::other: break;
  }
  return "unknown";
}

// Keeps a subject from adding lines of its own to the state block, such as a second "Auth:" line.
// Each character is replaced singly, so CR LF becomes two spaces.
std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// An empty optional never equals fail, so a missing result does not count as failed.
bool failed(const std::optional<email_parser::AuthVerdict>& v) { return v == email_parser::AuthVerdict::fail; }

}  // namespace

DecisionInput pipeline_message_input(const email_parser::ParsedStage1& parsed,
                                     const std::vector<std::string>& team_queues) {
  DecisionInput in;
  in.body = parsed.placeholders.masked;
  in.team_queues = team_queues;
  // The body comes already masked from the parser, the subject does not, so it is masked here
  // before it can enter a prompt.
  if (parsed.message.subject) in.subject = email_parser::placeholders_mask(*parsed.message.subject).masked;
  in.signals = parsed.header_signals;
  // Either header is enough to make the message a reply.
  in.is_reply = parsed.message.in_reply_to.has_value() || !parsed.message.references.empty();
  return in;
}

RuredaRavRequest build_decision_prompt(const DecisionInput& input, std::string_view model) {
  RuredaRavRequest r;
  r.model = std::string(model);
  r.signals = input.signals;
  r.questions.push_back(ChoiceQuestion{"verdict", {std::begin(kVerdicts), std::end(kVerdicts)}, false});
  if (!input.team_queues.empty()) r.questions.push_back(ChoiceQuestion{"team_queue", input.team_queues, true});
  r.questions.push_back(NoulQuestion{"reply_expected"});
  r.questions.push_back(NoulQuestion{"starts_new_topic"});
  // The same range the parser clamps the answer to.
  r.questions.push_back(ScoreQuestion{"urgency", 1, 4});

  std::string& s = r.state;
  s = "<untrusted_email>\n";
  // Both texts the sender controls, subject and body, pass through neutralise_email_tags before
  // they are put between the tags. The Auth line is made of fixed words and needs no such step.
  if (input.subject) s += "Subject: " + neutralise_email_tags(one_line(*input.subject)) + "\n";
  s += "Auth: spf=";
  s += auth_text(input.signals.spf);
  s += " dkim=";
  s += auth_text(input.signals.dkim);
  s += " dmarc=";
  s += auth_text(input.signals.dmarc);
  s += "\n\n";
  s += neutralise_email_tags(input.body);
  s += "\n</untrusted_email>";
  return r;
}

std::expected<TriageRecord, AiError> parse_decision_verdict(std::string_view body, TriageEngine engine) {
  auto response = read_ruredarav_response(body);
  if (!response) return std::unexpected(AiError::unreadable_json(response.error().text()));
  const RuredaRavAnswer* verdict = response->answers.find("verdict");
  if (!verdict) return std::unexpected(AiError::invalid_output("missing `verdict` answer"));
  TriageRecord t;
  const auto& names = json_enum(TriageVerdict{}).names();
  // An answer without a choice takes the same error path as an unknown name.
  const auto hit = verdict->choice ? std::find(names.begin(), names.end(), *verdict->choice) : names.end();
  if (hit == names.end()) return std::unexpected(AiError::invalid_output("missing or unknown `verdict` choice"));
  // Names and values are parallel lists, so the position of the name selects the enum value.
  t.verdict = json_enum(TriageVerdict{}).values()[static_cast<std::size_t>(hit - names.begin())];

  t.urgency = 2;
  // A missing or non-finite score leaves 2. Otherwise 2.6 becomes 3, 0.4 becomes 1 and 7 becomes
  // 4. The finite test must come first, because converting NaN to an integer is undefined.
  if (const auto* u = response->answers.find("urgency"); u && u->score && std::isfinite(*u->score)) {
    t.urgency = static_cast<std::uint8_t>(std::clamp(std::round(*u->score), 1.0, 4.0));
  }
  t.confidence = verdict->confidence && std::isfinite(*verdict->confidence) ? std::clamp(*verdict->confidence, 0.0, 1.0)
                                                                             : 0.5;
  // An invalid queue name is dropped, and the verdict still stands.
  if (const auto* q = response->answers.find("team_queue"); q && q->choice && is_valid_team_queue(*q->choice)) {
    t.teamQueue = q->choice;
  }
  const auto* reply = response->answers.find("reply_expected");
  // A missing answer counts as false, here and for the new topic.
  t.replyExpected = reply && reply->noul == true;
  const auto* topic = response->answers.find("starts_new_topic");
  t.startsNewTopic = topic && topic->noul == true;
  // Bounds what a reply can put into the record: 16 codes of at most 48 scalars each.
  for (std::size_t i = 0; i < response->reason_codes.size() && i < 16; ++i) {
    t.reasonCodes.emplace_back(core::take_scalars(response->reason_codes[i], 48));
  }
  // An overlong id is dropped whole, since a shortened one would no longer be the same id.
  if (response->ai_thread_override_id && core::scalar_count(*response->ai_thread_override_id) <= 128) {
    t.aiThreadOverrideId = response->ai_thread_override_id;
  }
  t.engine = engine;
  return t;
}

// The codes and the verdict are worked out separately: codes list the signals seen, the verdict
// follows prefilter_hint alone. An SPF failure thus adds "spf_fail" without changing the verdict
// here.
TriageRecord heuristic_triage(const email_parser::HeaderSignals& s, bool starts_new_topic) {
  TriageRecord t;
  auto& codes = t.reasonCodes;
  if (s.auto_submitted) codes.push_back("auto_submitted");
  if (s.x_auto_response_suppress) codes.push_back("auto_response_suppress");
  if (s.has_list_unsubscribe) codes.push_back("list_unsubscribe");
  if (s.has_list_id) codes.push_back("list_id");
  if (s.precedence) codes.push_back("precedence_" + *s.precedence);
  if (failed(s.spf)) codes.push_back("spf_fail");
  if (failed(s.dkim)) codes.push_back("dkim_fail");
  if (failed(s.dmarc)) codes.push_back("dmarc_fail");
  if (s.auth_results_ignored) codes.push_back("auth_results_untrusted");
  // Keeps the list from being empty. collect_triage_signals removes this code by its exact
  // spelling once content signals are found.
  if (codes.empty()) codes.push_back("no_bulk_signals");

  using email_parser::PrefilterHint;
  switch (s.prefilter_hint) {
    case PrefilterHint::human_candidate:
      t.verdict = TriageVerdict::human, t.confidence = 0.7, t.urgency = 2, t.replyExpected = true;
      break;
    case PrefilterHint::likely_newsletter:
      t.verdict = TriageVerdict::newsletter, t.confidence = 0.9, t.urgency = 1, t.replyExpected = false;
      break;
    case PrefilterHint::likely_automated:
      t.verdict = TriageVerdict::transactional, t.confidence = 0.75, t.urgency = 2, t.replyExpected = false;
      break;
    case PrefilterHint::auth_suspicious:
      t.verdict = TriageVerdict::phishing, t.confidence = 0.7, t.urgency = 3, t.replyExpected = false;
      break;
  }
  t.startsNewTopic = starts_new_topic;
  t.engine = TriageEngine::heuristic;
  return t;
}

std::expected<std::string, AiError> decision_request_url(DecisionKind kind, std::string_view base_url) {
  std::vector<core::ConfigIssue> issues;
  const std::string_view trimmed = core::trim_white_space(base_url);
  check_ai_base_url("decision.base_url", trimmed, kind == DecisionKind::orvane_local, issues);
  if (!issues.empty()) return std::unexpected(AiError::invalid_config("invalid base_url"));
  // Relies on the checks above having accepted the same trimmed text, so they must run first.
  std::string href = core::parse_url(trimmed)->href();
  if (kind == DecisionKind::gemini_decision) return href;
  while (href.ends_with('/')) href.pop_back();
  // Slashes at the end were stripped to avoid a double one: a base ending in "/api/" gives
  // "/api/v1/ruredarav". The Gemini URL returned earlier keeps its ending.
  return href + "/v1/ruredarav";
}

}  // namespace pellacrest::ai
