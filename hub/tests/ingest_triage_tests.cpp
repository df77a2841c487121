// Ingest triage against the loopback decision and provider stand-ins: the route table at its
// thresholds, the rules keeping junk out of the inbox, fallbacks, the skipped call for replies
// to our own mail, delivery reports, look-alike subjects and the translation of human mail.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "ai/provider/translators.hpp"
#include "ai/tests/recorded_requests.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/hub_config.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/orchestrator/ingest_triage.hpp"
#include "hub/store/hub_store_port.hpp"
#include "hub/store/message_store.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::hub {
namespace {

using ai::RouteDestination;
using ai::TriageVerdict;
using connectors::testing::PeerProcess;
using connectors::testing::TempDir;
using namespace std::chrono_literals;

// Every helper and lock in this suite uses this one id. The sent-mail lookup and the look-alike
// table are given the account too, so a test that seeds either under another id would no longer
// match the mail it triages.
constexpr std::string_view kAccount = "acct-1";

// The `extra` text is spliced between Date and Content-Type, so it must be whole header lines that
// each end in CRLF. A missing CRLF would glue the last one to Content-Type, and an empty line
// inside it would end the headers early.
std::string personal(std::string_view subject = "Lunch on Friday?", std::string_view body = "Are you free for lunch on Friday?",
                     std::string_view extra = "") {
  return "From: Ana <ana@example.org>\r\nTo: me@example.com\r\nSubject: " + std::string(subject) +
         "\r\nMessage-ID: <m1@example.org>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n" + std::string(extra) +
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body) + "\r\n";
}

// Keeps the sender of a personal mail and differs by its subject, body and three bulk-mail
// headers. With the decision slot off, the rules alone must still call this a newsletter.
std::string newsletter() {
  return personal("Weekly digest", "Here is what happened this week.",
                  "List-Id: <digest.example.org>\r\nList-Unsubscribe: <https://example.org/u>\r\nPrecedence: bulk\r\n");
}

// The second part holds two groups of fields split by an empty line: first those of the reporting
// server, then those of the recipient. The boundary in the Content-Type header must stay equal to
// the one used in the separator lines.
std::string delivery_report() {
  return "From: MAILER-DAEMON@example.com\r\nTo: me@example.com\r\nSubject: Undelivered Mail\r\n"
         "Message-ID: <b1@example.com>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nYour message could not be delivered.\r\n"
         "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; example.com\r\n\r\n"
         "Final-Recipient: rfc822; bob@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n--b--\r\n";
}

class IngestTriage : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(connectors::testing::run_command({"/usr/bin/python3", "-c", "import http.server"}) == 0,
                 "/usr/bin/python3 (package python3)");
    decision_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/ai_decision.py", "--record",
        dir_ / "decision.jsonl"});
    providers_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/ai_providers.py", "--record",
        dir_ / "providers.jsonl"});
    // A fatal failure here keeps the test body from running, so no test sends requests to a port
    // nobody listens on.
    ASSERT_TRUE(decision_->ready() && providers_->ready());
    auto store = hub_store_open_in_memory();
    ASSERT_TRUE(store);
    port_ = std::make_shared<SqliteHubStorePort>(*store);
  }

  // A hub whose decision slot asks the stand-in in `mode` (none: off) and whose generative slot
  // translates through the provider stand-in when `translate` is set.
  std::shared_ptr<Hub> hub(std::optional<std::string> mode, bool translate = false) {
    ai::AiRuntimeConfig config = ai::ai_runtime_default();
    if (mode) {
      config.decision = ai::RuntimeDecision{ai::DecisionKind::talsk,
                                            "http://127.0.0.1:" + std::to_string(decision_->port()) + "/" + *mode, "m-7",
                                            ai::make_shared_secret("k")};
    }
    if (translate) {
      config.generative = ai::RuntimeLocalGenerative{
          "http://127.0.0.1:" + std::to_string(providers_->port()) + "/ok/v1", "m-1", ai::make_shared_secret("")};
    }
    auto engines = ai::build_ai_engines(config, rt_, ai::ai_endpoints_published());
    // This has to be a non-fatal check, because ASSERT macros return without a value and this
    // function returns a hub. A failed build is reported with its text and the hub is then built
    // with a null engine pointer.
    EXPECT_TRUE(engines) << (engines ? "" : engines.error().text);
    // Every call builds new engines but shares the test's store port and subject table. Locks and
    // marks that a test writes directly are therefore seen by whichever hub it builds afterwards.
    HubBuilder b = hub_builder_with_subject_table(hub_builder_new(core::HubConfig::create("bz_local", "dev-1", 1), port_),
                                                  table_);
    return hub_builder_build(hub_builder_with_ai(std::move(b), engines ? *engines : nullptr));
  }

  struct Triaged {
    CanonicalMessage record;
    TriageOutcome outcome;
  };
  // Fills just the account, sender and subject of the record before the call. Triage gets the
  // record by reference and writes its verdict, route and translation there, while the outcome
  // comes back as the return value. The parsed mail is passed by pointer and stays alive because
  // block_on waits for the end.
  Triaged triage(const std::shared_ptr<Hub>& h, const std::string& raw) {
    auto parsed = email_parser::email_parse_stage1(core::as_bytes(raw), kAccount, "imap.example.com");
    EXPECT_TRUE(parsed);
    Triaged t;
    t.record.channel_account_id = kAccount;
    t.record.sender_handle = parsed->message.from ? parsed->message.from->address : "";
    t.record.subject = parsed->message.subject;
    t.outcome = rt_.block_on(ingest_triage(h, std::string(kAccount), &*parsed, t.record));
    return t;
  }
  // Reads the record file again on each call, so the number is the total since the test began.
  std::size_t decision_requests() const { return ai::testing::read_recorded_requests(dir_ / "decision.jsonl").size(); }

  TempDir dir_;
  core::Runtime rt_{core::Runtime::Options{2, 2}};
  std::unique_ptr<PeerProcess> decision_, providers_;
  std::shared_ptr<SqliteHubStorePort> port_;
  std::shared_ptr<SubjectTable> table_ = std::make_shared<SubjectTable>();
};

// Pins both sides of the limits: human passes at 0.6 and goes to review at 0.59, while newsletter
// passes at 0.85 and goes to review at 0.8. The last flag is true just for a folder or quarantine
// route without an expected reply; the same transactional mail with a reply expected gives false.
TEST(IngestTriageRoutes, VerdictAndConfidenceGiveTheRoute) {
  struct Case {
    TriageVerdict verdict;
    double confidence;
    bool reply;
    RouteDestination destination;
    bool skip;
  };
  // Each ordered comparison with NaN is false, so a test of the form "below the limit" would let
  // it through. The route must still be review.
  const double nan = std::nan("");
  const Case cases[] = {
      {TriageVerdict::human, 0.6, true, RouteDestination::human_inbox, false},
      {TriageVerdict::human, 0.59, true, RouteDestination::needs_review, false},
      {TriageVerdict::transactional, 0.6, false, RouteDestination::folder_transactional, true},
      {TriageVerdict::transactional, 0.6, true, RouteDestination::folder_transactional, false},
      {TriageVerdict::newsletter, 0.8, false, RouteDestination::needs_review, false},
      {TriageVerdict::newsletter, 0.85, false, RouteDestination::folder_newsletter, true},
      {TriageVerdict::spam, 0.85, false, RouteDestination::quarantine_spam, true},
      {TriageVerdict::phishing, 0.84, false, RouteDestination::needs_review, false},
      {TriageVerdict::human, nan, false, RouteDestination::needs_review, false},
  };
  for (const auto& c : cases) {
    ai::TriageRecord t;
    t.verdict = c.verdict;
    t.confidence = c.confidence;
    t.replyExpected = c.reply;
    EXPECT_EQ(triage_route_for(t), (ai::RouteDecision{c.destination, c.skip}))
        << static_cast<int>(c.verdict) << " " << c.confidence;
  }
}

TEST_F(IngestTriage, EngineVerdictsRulesAndFallbacks) {
  struct Case {
    const char* name;
    std::optional<std::string> mode;
    std::string raw;
    TriageVerdict verdict;
    ai::TriageEngine engine;
    // When empty, the case demands that neither the fallback code nor the kept-out-of-inbox code
    // appears anywhere in the list. Otherwise the expected code must be the last one.
    std::optional<std::string> last_code;
    RouteDestination destination;
  };
  // The 0.8 case shows that verdict and route are separate: the record keeps the engine's
  // newsletter verdict, and the low confidence changes just the destination to review.
  const Case cases[] = {
      {"human 0.95", "verdict-human-0.95", personal(), TriageVerdict::human, ai::TriageEngine::talsk, std::nullopt,
       RouteDestination::human_inbox},
      {"newsletter 0.8", "verdict-newsletter-0.8", personal(), TriageVerdict::newsletter, ai::TriageEngine::talsk,
       std::nullopt, RouteDestination::needs_review},
      {"inbox verdict on a newsletter", "verdict-human-0.95", newsletter(), TriageVerdict::newsletter,
       ai::TriageEngine::heuristic, "rules_kept_out_of_inbox", RouteDestination::folder_newsletter},
      {"engine failure", "500", personal(), TriageVerdict::human, ai::TriageEngine::heuristic, "ai_fallback",
       RouteDestination::human_inbox},
      {"decision slot off", std::nullopt, newsletter(), TriageVerdict::newsletter, ai::TriageEngine::heuristic,
       std::nullopt, RouteDestination::folder_newsletter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = decision_requests();
    auto t = triage(hub(c.mode), c.raw);
    ASSERT_TRUE(t.record.triage && t.record.route);
    EXPECT_EQ(t.record.triage->verdict, c.verdict);
    EXPECT_EQ(t.record.triage->engine, c.engine);
    if (c.last_code) EXPECT_EQ(t.record.triage->reasonCodes.back(), *c.last_code);
    else for (const auto& code : t.record.triage->reasonCodes) EXPECT_TRUE(code != "ai_fallback" && code != "rules_kept_out_of_inbox");
    EXPECT_EQ(t.record.route->destination, c.destination);
    EXPECT_TRUE(t.outcome.triaged_at_ms.has_value());
    EXPECT_FALSE(t.outcome.delivery_status);
    // A set mode costs exactly one request, even for the newsletter. The rules overrule the
    // engine's inbox verdict after the answer; they do not save the call.
    EXPECT_EQ(decision_requests() - before, c.mode ? 1u : 0u);
  }
}

TEST_F(IngestTriage, ThreeFailuresOpenTheBreakerAndNoCallFollows) {
  // One hub must serve the whole loop. Calling hub() inside it would build new engines each time,
  // and their failures could not add up.
  auto h = hub("500");
  for (int i = 0; i < 5; ++i) {
    auto t = triage(h, personal());
    EXPECT_EQ(t.record.triage->reasonCodes.back(), "ai_fallback") << i;
  }
  EXPECT_EQ(decision_requests(), 3u);
}

TEST_F(IngestTriage, ReplyToOurOwnMailSkipsTheEngine) {
  // Taking the lock and then binding it to a Message-ID is the trace a sent mail leaves in the
  // store. The reply below names that id in In-Reply-To.
  ASSERT_TRUE(port_->acquire_dispatch_lock("lock-1", kAccount, 1));
  ASSERT_TRUE(port_->bind_dispatch_lock("lock-1", "<sent-1@example.com>"));
  auto t = triage(hub("verdict-spam-0.99"), personal("Re: Lunch", "Yes, Friday works.", "In-Reply-To: <sent-1@example.com>\r\n"));
  EXPECT_EQ(decision_requests(), 0u);
  EXPECT_EQ(t.record.triage->verdict, TriageVerdict::human);
  EXPECT_EQ(t.record.route->destination, RouteDestination::human_inbox);
  EXPECT_TRUE(t.record.triage->replyExpected);  // answers our message: look-alikes do not matter

  // The same reply to mail we never sent goes to the engine.
  triage(hub("verdict-spam-0.99"), personal("Re: Lunch", "Yes, Friday works.", "In-Reply-To: <other@example.com>\r\n"));
  EXPECT_EQ(decision_requests(), 1u);
}

TEST_F(IngestTriage, DeliveryReportsGetTheFixedVerdictWithoutACall) {
  // Translation is switched on here, so the missing translated text below shows that the report
  // was passed over and not that the feature was off.
  auto t = triage(hub("verdict-human-0.95", true), delivery_report());
  EXPECT_TRUE(t.outcome.delivery_status);
  EXPECT_TRUE(t.outcome.triaged_at_ms.has_value());
  EXPECT_EQ(std::make_pair(*t.record.triage, *t.record.route), triage_record_dsn());
  EXPECT_EQ(decision_requests(), 0u);
  EXPECT_FALSE(t.record.translated_text);
}

TEST_F(IngestTriage, WithoutAParseOrEnginesNothingIsTriaged) {
  CanonicalMessage record;
  // First reason to do nothing: the engines are there but the parse is null. The record must stay
  // as it was, which also lets the second half reuse it.
  auto outcome = rt_.block_on(ingest_triage(hub("ok"), std::string(kAccount), nullptr, record));
  EXPECT_FALSE(outcome.triaged_at_ms);
  EXPECT_FALSE(record.triage || record.route);

  // Second reason: the mail parses, but this hub is built without the AI step.
  HubBuilder b = hub_builder_new(core::HubConfig::create("bz_local", "dev-1", 1), port_);
  auto parsed = email_parser::email_parse_stage1(core::as_bytes(personal()), kAccount, "imap.example.com");
  outcome = rt_.block_on(ingest_triage(hub_builder_build(std::move(b)), std::string(kAccount), &*parsed, record));
  EXPECT_FALSE(outcome.triaged_at_ms);
  EXPECT_FALSE(record.triage);
}

TEST_F(IngestTriage, LookAlikeSubjectsOfOneSenderExpectNoReply) {
  // Ingest marks a batch's items before triaging the first; the third distinct key fills the shape.
  auto h = hub("ok");  // the stand-in's answer expects a reply
  // The sender must equal the address in the From line of personal(), since the shape is made from
  // account, sender and subject.
  const auto key = ingest_digit_shape(kAccount, "ana@example.org", "Order 1003 shipped");
  ASSERT_TRUE(key);
  for (const char* k : {"k1", "k2", "k3"}) hub_distinct_mark(*table_, *key, k);
  EXPECT_FALSE(triage(h, personal("Order 1003 shipped", "Your order is on its way."))
                   .record.triage->replyExpected);
  // Without a number the subject has another shape, so the three marks above do not count for it
  // and the engine's answer stands.
  EXPECT_TRUE(triage(h, personal("Order shipped", "Your order is on its way.")).record.triage->replyExpected);
  // One mark is below the three needed, so the expected reply survives.
  hub_distinct_mark(*table_, *ingest_digit_shape(kAccount, "ana@example.org", "Invoice 7 due"), "k1");
  EXPECT_TRUE(triage(h, personal("Invoice 8 due", "Please pay.")).record.triage->replyExpected);
}

TEST_F(IngestTriage, HumanMailInAnotherLanguageIsTranslated) {
  auto h = hub("verdict-human-0.95", true);
  auto german = triage(h, personal("Mittagessen", "Hallo Ana, hast du am Freitag Zeit für ein Mittagessen mit mir und den "
                                                  "Kollegen aus dem Büro? Wir würden uns sehr freuen."));
  EXPECT_EQ(german.record.detected_lang, "de");
  ASSERT_TRUE(german.record.translated_text);
  EXPECT_TRUE(german.record.translated_text->starts_with("<en> Hallo Ana")) << *german.record.translated_text;
  EXPECT_TRUE(german.record.original_text.starts_with("Hallo Ana"));

  auto english = triage(h, personal("Lunch", "Hello Ana, are you free on Friday for lunch with me and the colleagues from "
                                             "the office? We would be very glad."));
  EXPECT_FALSE(english.record.translated_text);
  EXPECT_FALSE(english.record.detected_lang);

  // No translation for what the route keeps away from the generative model.
  auto junk = triage(hub("verdict-newsletter-0.9", true), newsletter());
  EXPECT_FALSE(junk.record.translated_text);
  // Three mails went through triage with translation on, and just the German one may have reached
  // the provider.
  EXPECT_EQ(ai::testing::read_recorded_requests(dir_ / "providers.jsonl").size(), 1u);
}

}  // namespace
}  // namespace pellacrest::hub
