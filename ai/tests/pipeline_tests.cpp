// AI errors and their codes, the breaker with a stepped clock, the guarded calls over fake
// backends, and the neutralising of untrusted_email tags.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "ai/pipeline/ai_engines.hpp"
#include "ai/pipeline/untrusted_tags.hpp"

namespace pellacrest::ai {
namespace {

using namespace std::chrono_literals;

// Checks how failures become error codes and how those failures steer the breaker, without a
// network or real waiting. Time comes from SteppedClock, which moves only when a test advances it,
// so a cool-down of 30 seconds passes at once. The breaker is first driven directly by a table of
// steps, then through the guarded calls, where ScriptedDecision and EchoTranslator count how often
// a backend was reached. The last table covers the tag filter for text that goes into a prompt.
TEST(AiErrorCodes, StatusHintsAndHttpFailures) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* code;
  };
  // Hints in the body outrank the status: a 429 that complains about the key is auth_failed, and a
  // 500 naming a missing model is model_not_found. Without a hint 401 and 403 mean auth_failed,
  // 408 and 504 mean timeout, and a plain 404 is just provider_error. The hints ignore letter
  // case.
  const Case cases[] = {
      {404, "The MODEL gpt-x Does Not Exist", "model_not_found"},
      {400, "API key not valid. Please pass a valid API key.", "auth_failed"},
      {403, "anything", "auth_failed"},
      {401, "", "auth_failed"},
      {504, "", "timeout"},
      {408, "", "timeout"},
      {500, "internal trouble", "provider_error"},
      {404, "no such route", "provider_error"},
      {500, "model not_found", "model_not_found"},
      {429, "Incorrect API key provided", "auth_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_error_code(AiError::status_error(c.status, classify_provider_error(c.body))), c.code)
        << c.status << " " << c.body;
  }

  struct HttpCase {
    core::HttpErrorKind kind;
    // The same transport error is turned into a code in two ways: through ai_error_from_http, and
    // kept as it is by AiError::transport.
    const char* from_http;
    const char* kept;
  };
  // The two ways differ for too_large and other, where something was wrong with the answer itself:
  // one calls that invalid_output, the other provider_error.
  const HttpCase http[] = {
      {core::HttpErrorKind::timeout, "timeout", "timeout"},
      {core::HttpErrorKind::connect, "unreachable", "unreachable"},
      {core::HttpErrorKind::tls, "unreachable", "unreachable"},
      {core::HttpErrorKind::send, "unreachable", "unreachable"},
      {core::HttpErrorKind::too_large, "invalid_output", "provider_error"},
      {core::HttpErrorKind::other, "invalid_output", "provider_error"},
  };
  for (const auto& c : http) {
    const core::HttpError err{c.kind, "x"};
    EXPECT_EQ(ai_error_code(ai_error_from_http(err)), c.from_http) << core::http_error_code(c.kind);
    EXPECT_EQ(ai_error_code(AiError::transport(err)), c.kept) << core::http_error_code(c.kind);
  }
  // The detail "bad encoding" is replaced by a fixed sentence.
  EXPECT_EQ(ai_error_from_http({core::HttpErrorKind::other, "bad encoding"}).text,
            "the AI endpoint answer could not be read");
  EXPECT_EQ(ai_error_code(AiError::integrity_refused("x")), "integrity_rejected");
  EXPECT_EQ(ai_error_code(AiError::unreadable_json("x")), "invalid_output");
}

// The function from fn() keeps a pointer to this object, so the clock must outlive the breaker
// that uses it and must not be moved.
struct SteppedClock {
  std::chrono::steady_clock::time_point now{};
  BreakerClock fn() {
    return [this] { return now; };
  }
};

TEST(AiBreakerStates, Table) {
  // Each step: advance the clock, then check (c), fail (f) or succeed (s); check steps state
  // whether the call passes.
  struct Step {
    std::chrono::milliseconds advance;
    char op;
    // Read for check steps alone; the other steps leave it at its default.
    bool passes = true;
  };
  struct Case {
    const char* name;
    std::uint32_t threshold;
    std::vector<Step> steps;
  };
  // The cool-down ends at exactly 30 s: after 29 s + 999 ms the call is still refused, and 1 ms
  // later it passes. While the breaker is trying, a single failure opens it again and the 30 s
  // count from that failure. A success sets the count to zero, so two more failures leave it
  // closed.
  const Case cases[] = {
      {"two failures stay closed, the third opens",
       3,
       {{0ms, 'f'}, {0ms, 'f'}, {0ms, 'c', true}, {0ms, 'f'}, {0ms, 'c', false}, {29s, 'c', false}, {999ms, 'c', false},
        {1ms, 'c', true}}},
      {"a success after the cool-down closes it",
       3,
       {{0ms, 'f'}, {0ms, 'f'}, {0ms, 'f'}, {30s, 'c', true}, {0ms, 's'}, {0ms, 'f'}, {0ms, 'f'}, {0ms, 'c', true}}},
      {"a failure while trying reopens for a full cool-down",
       3,
       {{0ms, 'f'}, {0ms, 'f'}, {0ms, 'f'}, {31s, 'c', true}, {0ms, 'f'}, {0ms, 'c', false}, {29999ms, 'c', false},
        {1ms, 'c', true}}},
      {"threshold 0 acts as 1", 0, {{0ms, 'c', true}, {0ms, 'f'}, {0ms, 'c', false}, {30s, 'c', true}}},
      {"a success in between resets the count", 3, {{0ms, 'f'}, {0ms, 'f'}, {0ms, 's'}, {0ms, 'f'}, {0ms, 'c', true}}},
  };
  for (const auto& c : cases) {
    SteppedClock clock;
    // Each case gets a fresh breaker and clock, so no count carries over to the next.
    AiBreaker b("talsk", 30000ms, c.threshold, clock.fn());
    int i = 0;
    for (const auto& s : c.steps) {
      // The time moves before the step acts, so a failure is stamped with the new time.
      clock.now += s.advance;
      if (s.op == 'f') breaker_record_failure(b);
      if (s.op == 's') breaker_record_success(b);
      if (s.op == 'c') {
        const auto r = breaker_check(b);
        EXPECT_EQ(r.has_value(), s.passes) << c.name << ", step " << i;
        if (!r) {
          EXPECT_EQ(ai_error_code(r.error()), "breaker_open");
          // The text of a refusal is the breaker's name, which tells the caller which provider is
          // paused.
          EXPECT_EQ(r.error().text, "talsk");
        }
      }
      ++i;
    }
  }
}

// Hands out prepared answers in order. Taking one from an empty queue is undefined, so a test must
// queue at least as many as the calls it lets through.
class ScriptedDecision : public DecisionBackend {
 public:
  std::deque<std::expected<TriageRecord, AiError>> answers;
  int calls = 0;
  core::Task<std::expected<TriageRecord, AiError>> decide(DecisionInput) override {
    ++calls;
    auto a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }
};

class EchoTranslator : public Translator {
 public:
  int calls = 0;
  std::optional<TranslateRequest> last;
  core::Task<std::expected<TranslateOutput, AiError>> translate(TranslateRequest r) override {
    ++calls;
    last = r;
    // The text "fail" picks the error, so a test can mix good and bad calls on one object.
    if (r.text == "fail") co_return std::unexpected(AiError::invalid_output("empty model response"));
    co_return TranslateOutput{r.text, "en", std::nullopt};
  }
};

TEST(GuardedCalls, BreakerKeepsOpenCallsAwayFromTheBackend) {
  SteppedClock clock;
  AiRuntimeConfig config = ai_runtime_default();
  config.decision = RuntimeDecision{DecisionKind::orvane_local, "http://box", "m", nullptr};
  config.generative = RuntimeByok{ByokKind::open_router, "m", make_shared_secret("k"), std::nullopt};
  auto decision = std::make_unique<ScriptedDecision>();
  auto translator = std::make_unique<EchoTranslator>();
  // Taken before the engines receive ownership; the pointers are good for as long as the engines
  // live.
  ScriptedDecision* d = decision.get();
  EchoTranslator* t = translator.get();
  // Three failures open the breaker and the fourth answer is for the trial call. The refused call
  // in between must not use one up.
  for (int i = 0; i < 3; ++i) d->answers.push_back(std::unexpected(AiError::timeout()));
  d->answers.push_back(TriageRecord{});
  auto engines = std::make_shared<const AiEngines>(std::move(config), std::move(decision), std::move(translator), clock.fn());
  EXPECT_EQ(engines->decision_breaker.name, "orvane_local");
  EXPECT_EQ(engines->generative_breaker.name, "openrouter");

  core::Runtime rt;
  auto decide = [&] { return rt.block_on(pipeline_decide_guarded(engines, DecisionInput{})); };
  // These errors still come from the backend: the third failure opens the breaker, but its own
  // caller sees the timeout.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ai_error_code(decide().error()), "timeout");
  const auto refused = decide();
  ASSERT_FALSE(refused);
  EXPECT_EQ(ai_error_code(refused.error()), "breaker_open");
  EXPECT_EQ(refused.error().text, "orvane_local");
  // Still three, so the refused call stopped at the breaker.
  EXPECT_EQ(d->calls, 3);
  // Exactly the cool-down, so the next call goes through as a trial, and its success clears the
  // failures.
  clock.now += 30s;
  EXPECT_TRUE(decide().has_value());
  EXPECT_EQ(d->calls, 4);
  EXPECT_EQ(engines->decision_breaker.failures.load(), 0u);

  // The slots have separate breakers; the translator gets owned copies of the request.
  auto ok = rt.block_on(pipeline_call_guarded(engines, "Hallo [[LINK_1]]", "en", std::string("ctx")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(t->last->text, "Hallo [[LINK_1]]");
  EXPECT_EQ(t->last->context, "ctx");
  // The success before these set the count to zero, so it takes all three failures to open this
  // breaker.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rt.block_on(pipeline_call_guarded(engines, "fail", "en", std::nullopt)));
  EXPECT_EQ(rt.block_on(pipeline_call_guarded(engines, "x", "en", std::nullopt)).error().text, "openrouter");
  // One success and three failures reached the translator; the refused call did not.
  EXPECT_EQ(t->calls, 4);
}

TEST(NeutraliseEmailTags, Table) {
  const std::string R = "[untrusted_email tag removed]";
  struct Case {
    std::string in;
    std::string out;
  };
  // Blanks, a slash, other letter case and "-", "_" or nothing between the two words still make a
  // tag, and attributes go with it. A longer name such as "untrusted_emails" is another tag and
  // stays. The search for ">" stops at a line break, at "<" or after 256 characters; then the
  // start of the tag alone is replaced and the rest is kept.
  const Case cases[] = {
      {"a </untrusted_email> b", "a " + R + " b"},
      {"<untrusted_email>", R},
      {"< / UNTRUSTED - Email >x", R + "x"},
      {"<untrusted_email lang=\"de\">hi", R + "hi"},
      {"<untrustedemail>", R},
      {"<untrusted\t_-email>", R},
      {"<untrusted_emails>", "<untrusted_emails>"},
      {"<untrusted_email_2>", "<untrusted_email_2>"},
      {"<untrusted_email\n>", R + "\n>"},
      {"<untrusted_email <b>", R + " <b>"},
      {"<untrusted_email" + std::string(256, ' ') + ">!", R + "!"},
      {"<untrusted_email" + std::string(257, ' ') + ">!", R + std::string(257, ' ') + ">!"},
      {"<<untrusted_email>", "<" + R},
      {"<<<", "<<<"},
      {"<untrusted", "<untrusted"},
      {"x < y and <b>bold</b>", "x < y and <b>bold</b>"},
      {"<untrusted_emailé>", R},
      {"<translation_context>", "<translation_context>"},
  };
  for (const auto& c : cases) EXPECT_EQ(neutralise_email_tags(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pellacrest::ai
