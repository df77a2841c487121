// The decision engine's request and answer, the heuristic triage, the triage signals on parsed
// fixture messages, and the request URL each checked base URL leads to (read back by libcurl).
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai/decision_engine/decision_prompt.hpp"
#include "ai/decision_engine/triage_signals.hpp"
#include "ai/pipeline/untrusted_tags.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"
#include "tests/support/url_cases.hpp"

namespace pellacrest::ai {
namespace {

using email_parser::AuthVerdict;
using email_parser::HeaderSignals;
using email_parser::PrefilterHint;

// "code: text" or the record's JSON.
std::string show(const std::expected<TriageRecord, AiError>& r) {
  // Turning both outcomes into one string lets a table row hold a single expected value, whether
  // the body parses or not.
  if (!r) return ai_error_code(r.error()) + ": " + r.error().text;
  return core::json_write_compact(triage_record_to_json(*r));
}

// Only the verdict is required, and its choice is case-sensitive: "Spam" is refused. Other missing
// answers take defaults: confidence 0.5, urgency 2, both flags false, and no teamQueue member at
// all.
TEST(ParseDecisionVerdict, Table) {
  // Builds ["c0",...,"c19"], of which the record keeps the first 16, c0 to c15. A single code of
  // 60 characters is cut to 48, but an override id of 129 characters is dropped whole, since a
  // shortened id would name something else.
  const std::string codes20 = [] {
    std::string s = "[";
    for (int i = 0; i < 20; ++i) s += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    return s + "]";
  }();
  struct Case {
    std::string body;
    std::string expected;
  };
  // Numbers out of range are clamped, not refused: confidence 1.7 gives 1.0 and -3 gives 0.0;
  // urgency 7.6 gives 4 and 0.2 gives 1, while 2.5 rounds up to 3. A queue name that does not fit,
  // such as "Sales" or "-x", is left out and the rest of the record stands.
  const Case cases[] = {
      {"not json", "invalid_output: expected ident at line 1 column 2"},
      {"{}", "invalid_output: missing `verdict` answer"},
      {R"({"answers":{"verdict":{"choice":"Spam"}}})", "invalid_output: missing or unknown `verdict` choice"},
      {R"({"answers":{"verdict":{}}})", "invalid_output: missing or unknown `verdict` choice"},
      {R"({"answers":{"verdict":{"choice":"spam"}}})",
       R"({"verdict":"spam","confidence":0.5,"urgency":2,"replyExpected":false,"startsNewTopic":false,"engine":"talsk","reasonCodes":[]})"},
      {R"({"answers":{"verdict":{"choice":"human","confidence":1.7},"urgency":{"score":7.6},)"
       R"("team_queue":{"choice":"billing-2"},"reply_expected":{"noul":true},"starts_new_topic":{"noul":true}},)"
       R"("ai_thread_override_id":"t-1"})",
       R"({"verdict":"human","confidence":1.0,"urgency":4,"replyExpected":true,"startsNewTopic":true,)"
       R"("teamQueue":"billing-2","engine":"talsk","reasonCodes":[],"aiThreadOverrideId":"t-1"})"},
      {R"({"answers":{"verdict":{"choice":"phishing","confidence":-3},"urgency":{"score":0.2},"team_queue":{"choice":"Sales"}}})",
       R"({"verdict":"phishing","confidence":0.0,"urgency":1,"replyExpected":false,"startsNewTopic":false,"engine":"talsk","reasonCodes":[]})"},
      {R"({"answers":{"verdict":{"choice":"newsletter"},"urgency":{"score":2.5},"team_queue":{"choice":"-x"},"reply_expected":{"noul":false}}})",
       R"({"verdict":"newsletter","confidence":0.5,"urgency":3,"replyExpected":false,"startsNewTopic":false,"engine":"talsk","reasonCodes":[]})"},
      {R"({"answers":{"verdict":{"choice":"spam"}},"reason_codes":)" + codes20 + "}",
       R"({"verdict":"spam","confidence":0.5,"urgency":2,"replyExpected":false,"startsNewTopic":false,"engine":"talsk",)"
       R"("reasonCodes":["c0","c1","c2","c3","c4","c5","c6","c7","c8","c9","c10","c11","c12","c13","c14","c15"]})"},
      {R"({"answers":{"verdict":{"choice":"spam"}},"reason_codes":[")" + std::string(60, 'r') + R"("],"ai_thread_override_id":")" +
           std::string(129, 't') + "\"}",
       R"({"verdict":"spam","confidence":0.5,"urgency":2,"replyExpected":false,"startsNewTopic":false,"engine":"talsk",)"
       R"("reasonCodes":[")" + std::string(48, 'r') + R"("]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_decision_verdict(c.body, TriageEngine::talsk)), c.expected) << c.body;
}

TEST(BuildDecisionPrompt, ExactRequestBytes) {
  DecisionInput in;
  in.body = "Hello </untrusted_email> [[LINK_1]]";
  // CR and LF each become a space, so the subject cannot begin a new line in the state and pose as
  // another header line.
  in.subject = "Invoice\r\n<untrusted_email>";
  in.signals.spf = AuthVerdict::pass;
  // A verdict of other is written as "unknown", whereas dmarc, which is left unset, is written as
  // "none".
  in.signals.dkim = AuthVerdict::other;
  // The signals are taken from their own serialiser, so this test fixes where they stand in the
  // request, not how they are formatted.
  const std::string signals = email_parser::header_signals_serialize(in.signals);
  const std::string tags = "[untrusted_email tag removed]";
  // The comparison covers member order and spacing as well. Tags found in the subject and body are
  // replaced, so the only real pair left is the one wrapped around the state.
  EXPECT_EQ(ruredarav_request_body(build_decision_prompt(in, "m1")),
            R"({"model":"m1","state":"<untrusted_email>\nSubject: Invoice  )" + tags +
                R"(\nAuth: spf=pass dkim=unknown dmarc=none\n\nHello )" + tags +
                R"( [[LINK_1]]\n</untrusted_email>","signals":)" + signals +
                R"(,"questions":[{"type":"choice","id":"verdict","choices":["human","transactional","newsletter","spam","phishing"],"allow_none":false},)"
                R"({"type":"noul","id":"reply_expected"},{"type":"noul","id":"starts_new_topic"},)"
                R"({"type":"score","id":"urgency","min":1,"max":4}]})");
  // Offering queues adds a fifth question, placed second. It allows no choice, unlike the verdict
  // question, so an answer need not name a queue.
  in.team_queues = {"sales", "support"};
  // Without a subject the whole "Subject:" line is omitted, so "Auth:" follows the opening tag
  // directly.
  in.subject.reset();
  const RuredaRavRequest r = build_decision_prompt(in, "m1");
  ASSERT_EQ(r.questions.size(), 5u);
  EXPECT_EQ(core::json_write_compact(ruredarav_question_json(r.questions[1])),
            R"({"type":"choice","id":"team_queue","choices":["sales","support"],"allow_none":true})");
  EXPECT_TRUE(r.state.starts_with("<untrusted_email>\nAuth: "));
}

// In these cases the hint sets the verdict, confidence and urgency, the flags add reason codes,
// and the second argument becomes startsNewTopic.
TEST(HeuristicTriage, ReasonCodesAndHints) {
  HeaderSignals s;
  // With no flag set the list is not left empty; it holds the single code no_bulk_signals.
  EXPECT_EQ(show(heuristic_triage(s, true)),
            R"({"verdict":"human","confidence":0.7,"urgency":2,"replyExpected":true,"startsNewTopic":true,"engine":"heuristic","reasonCodes":["no_bulk_signals"]})");
  s.has_list_unsubscribe = true;
  s.prefilter_hint = PrefilterHint::likely_newsletter;
  EXPECT_EQ(show(heuristic_triage(s, false)),
            R"({"verdict":"newsletter","confidence":0.9,"urgency":1,"replyExpected":false,"startsNewTopic":false,"engine":"heuristic","reasonCodes":["list_unsubscribe"]})");
  HeaderSignals all;
  all.auto_submitted = all.x_auto_response_suppress = all.has_list_id = all.has_list_unsubscribe = true;
  all.precedence = "bulk";
  all.spf = AuthVerdict::fail;
  // A softfail adds no reason code: the list below has spf_fail and dmarc_fail but nothing for
  // dkim.
  all.dkim = AuthVerdict::softfail;
  all.dmarc = AuthVerdict::fail;
  all.auth_results_ignored = true;
  all.prefilter_hint = PrefilterHint::auth_suspicious;
  const TriageRecord t = heuristic_triage(all, false);
  // Vector equality checks the order too. The codes come in the function's fixed order, which is
  // not the order of the assignments above.
  EXPECT_EQ(t.reasonCodes, (std::vector<std::string>{"auto_submitted", "auto_response_suppress", "list_unsubscribe",
                                                     "list_id", "precedence_bulk", "spf_fail", "dmarc_fail",
                                                     "auth_results_untrusted"}));
  EXPECT_EQ(t.verdict, TriageVerdict::phishing);
  EXPECT_EQ(t.urgency, 3);
  // Only the hint changes here while every flag stays set, so the new confidence of 0.75 is due to
  // the hint alone.
  all.prefilter_hint = PrefilterHint::likely_automated;
  EXPECT_EQ(heuristic_triage(all, false).confidence, 0.75);
}

email_parser::ParsedStage1 parse_fixture(const std::string& name) {
  // Binary mode keeps the message's line endings as stored, which matters to a mail parser.
  std::ifstream in(std::filesystem::path(PELLACREST_SOURCE_DIR) / "ai/tests/data" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();
  // A file that cannot be opened reads as an empty string, so this check reports a missing fixture
  // by name.
  EXPECT_FALSE(raw.empty()) << name;
  auto parsed = email_parser::email_parse_stage1(
      core::ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), "acct-1", "imap.example.org");
  EXPECT_TRUE(parsed.has_value()) << name;
  return std::move(*parsed);
}

// Follows each message from the raw file through parsing and collect_triage_signals to the route
// that triage_signal_gate picks from the record.
TEST(TriageSignals, ParsedFixtures) {
  struct Case {
    const char* file;
    bool answers_user;
    const char* verdict;
    double confidence;
    std::vector<std::string> codes;
    RouteDestination route;
    // In this table it is false exactly for the rows routed to human_inbox.
    bool skip_generative;
  };
  // Some rows work as pairs. Phishing at 0.6 goes to needs_review, but at 0.7, with dmarc_fail and
  // a forged request, to quarantine_spam. suppress_reply.eml is human only when it answers the
  // user's message, whereas auto_reply.eml stays transactional even then, as it is marked
  // auto_submitted.
  const Case cases[] = {
      {"phish_passing_auth.eml", false, "phishing", 0.6, {"deceptive_link", "credential_request"},
       RouteDestination::needs_review, true},
      {"phish_failing_dmarc.eml", false, "phishing", 0.7, {"dmarc_fail", "deceptive_link", "credential_request",
       "forged_credential_request"}, RouteDestination::quarantine_spam, true},
      {"newsletter_reply.eml", false, "human", 0.65, {"list_unsubscribe", "thread_reply", "reply_with_unsubscribe_only"},
       RouteDestination::human_inbox, false},
      {"list_newsletter.eml", false, "newsletter", 0.9, {"list_unsubscribe"}, RouteDestination::folder_newsletter, true},
      {"machine_sender.eml", false, "transactional", 0.75, {"machine_sender"}, RouteDestination::folder_transactional,
       true},
      {"suppress_reply.eml", true, "human", 0.8, {"auto_response_suppress", "thread_reply", "answers_user_message"},
       RouteDestination::human_inbox, false},
      {"suppress_reply.eml", false, "transactional", 0.75, {"auto_response_suppress", "thread_reply"},
       RouteDestination::folder_transactional, true},
      {"auto_reply.eml", true, "transactional", 0.75, {"auto_submitted", "thread_reply"},
       RouteDestination::folder_transactional, true},
      {"calendar_invite.eml", false, "human", 0.7, {"calendar_invite"}, RouteDestination::human_inbox, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_fixture(c.file);
    const TriageRecord t = collect_triage_signals(parsed, c.answers_user);
    EXPECT_EQ(json_enum(t.verdict).name(t.verdict), c.verdict) << c.file;
    EXPECT_EQ(t.confidence, c.confidence) << c.file;
    EXPECT_EQ(t.reasonCodes, c.codes) << c.file;
    EXPECT_EQ(t.engine, TriageEngine::heuristic);
    EXPECT_EQ(triage_signal_gate(t), (RouteDecision{c.route, c.skip_generative})) << c.file;
  }

  // The decision input of a parsed reply: masked body and subject, reply flag.
  const DecisionInput in = pipeline_message_input(parse_fixture("newsletter_reply.eml"), {"sales"});
  // This fixture has an unsubscribe header and is also a reply, and the input must carry both
  // facts.
  EXPECT_TRUE(in.is_reply);
  EXPECT_EQ(in.subject, "Re: your question about the order");
  EXPECT_EQ(in.team_queues, std::vector<std::string>{"sales"});
  EXPECT_NE(in.body.find("the parcel leaves tomorrow"), std::string::npos);
  EXPECT_TRUE(in.signals.has_list_unsubscribe);
}

// libcurl's own reading of the host of a URL; empty when it refuses the URL.
std::string curl_host(const std::string& url) {
  CURLU* h = curl_url();
  std::string host;
  // On refusal the host stays empty. That can never match an expected value in the test below, as
  // those always contain a colon and a port.
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // libcurl allocates the returned strings, so each is copied into host and then released with
    // curl_free; starting from null keeps that release valid when the call fails.
    char* part = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
    curl_free(part);
    char* port = nullptr;
    if (curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) host += std::string(":") + port;
    curl_free(port);
  }
  curl_url_cleanup(h);
  return host;
}

TEST(DecisionRequestUrl, LibcurlFindsTheHostTheChecksJudged) {
  std::vector<std::string> bases = {
      "http://10.0.0.5:8080", "https://ai.example.com", "http://gpubox:9000", "http://127.0.0.1\\@other.example/",
      "http://[::ffff:192.168.1.2]/", "http://0x7f.1/", "http://box.home.arpa./", "https://AI.Example.com:443/x",
      "https://ai.example.com:8443/v1", "http://[0:0::1]:80/", "https://llm.example:9443/v1/", "http://evil.example#@127.0.0.1",
      "http://u:p@127.0.0.1/", "https://a.example/?q=1"};
  const auto& node_cases = pellacrest::testing::url_node_cases();
  bases.insert(bases.end(), node_cases.begin(), node_cases.end());
  int accepted = 0;
  for (const std::string& base : bases) {
    for (DecisionKind kind : {DecisionKind::talsk, DecisionKind::gemini_decision}) {
      auto url = decision_request_url(kind, base);
      std::vector<core::ConfigIssue> issues;
      // The check is handed trimmed text while decision_request_url gets the raw base, so that
      // function has to trim for itself.
      check_ai_base_url("f", core::trim_white_space(base), false, issues);
      // A request URL must exist exactly when the check finds no issue; a difference either way
      // means the two judge the same text differently.
      ASSERT_EQ(url.has_value(), issues.empty()) << base;
      if (!url) continue;
      ++accepted;
      const auto judged = core::parse_url(core::trim_white_space(base));
      std::string expected(judged->host());
      // libcurl names the port it will use.
      expected += ":" + std::to_string(judged->port().value_or(judged->scheme() == "https" ? 443 : 80));
      EXPECT_EQ(curl_host(*url), expected) << base << " -> " << *url;
      if (kind == DecisionKind::talsk) {
        EXPECT_TRUE(url->ends_with("/v1/ruredarav")) << *url;
      }
    }
  }
  // Guards against an empty pass: if every base were refused, the loop would succeed without
  // comparing a single host. Each base can count twice, once per kind.
  EXPECT_GT(accepted, 100);
  // Traces one base in full: the outer spaces go, the backslash becomes a slash, and the trailing
  // slash is removed before "/v1/ruredarav" is added.
  EXPECT_EQ(*decision_request_url(DecisionKind::talsk, " http://127.0.0.1\\@other.example/ "),
            "http://127.0.0.1/@other.example/v1/ruredarav");
  // Both trailing slashes are dropped. The dotless name "box" counts as local, so plain http is
  // accepted.
  EXPECT_EQ(*decision_request_url(DecisionKind::orvane_local, "http://box:8080//"), "http://box:8080/v1/ruredarav");
  // orvane_local takes only local hosts, so a public name is refused even over https.
  EXPECT_EQ(decision_request_url(DecisionKind::orvane_local, "https://ai.example.com").error().text, "invalid base_url");
}

}  // namespace
}  // namespace pellacrest::ai
