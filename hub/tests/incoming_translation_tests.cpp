// The translation phase over stored messages in an in-memory hub store, with a counting
// translator standing in for the model.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/email/incoming_translation.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "email-parser/stage1/stage1.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {
namespace {

using hub::DeliveryTraceStep;

// A fixed clock in milliseconds, so message ages are exact; a day is 24 * 60 * 60 * 1000 =
// 86,400,000 ms.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;
const std::string kGerman = "Vielen Dank für die schnelle Antwort, bitte melden Sie sich unter https://example.org/a";
const std::string kEnglish = "Thanks for the update, please send your notes by noon";

// calls points at a counter owned by the test, so it can be read after the engines are gone. It
// goes up before the mode is looked at, so timeouts count too.
class CountingTranslator final : public ai::Translator {
 public:
  enum class Mode { translate, drop_link, time_out };
  explicit CountingTranslator(Mode mode, int* calls) : mode_(mode), calls_(calls) {}
  core::Task<std::expected<ai::TranslateOutput, ai::AiError>> translate(ai::TranslateRequest r) override {
    ++*calls_;
    if (mode_ == Mode::time_out) co_return std::unexpected(ai::AiError::timeout());
    // Echoes the text it was given, so whatever the phase put in place of a link comes back. The
    // drop_link answer lacks it, like that of a model that loses part of the text.
    std::string text = "EN: " + r.text;
    if (mode_ == Mode::drop_link) text = "EN: thanks";
    co_return ai::TranslateOutput{text, "de", text};
  }

 private:
  Mode mode_;
  int* calls_;
};

// With generative false the slot stays off while the translator is still handed over, so a test
// can see that the slot alone prevents the call.
std::shared_ptr<const ai::AiEngines> engines(CountingTranslator::Mode mode, int* calls, bool generative = true) {
  ai::AiRuntimeConfig config = ai::ai_runtime_default();
  if (generative)
    config.generative = ai::RuntimeByok{ai::ByokKind::open_ai, "m", ai::make_shared_secret("k"), std::nullopt};
  return std::make_shared<const ai::AiEngines>(std::move(config), nullptr,
                                               std::make_unique<CountingTranslator>(mode, calls));
}

// By default a message that qualifies for translation: received a second before kNow, triaged, and
// routed to the human inbox. Tests change single properties from there.
hub::CanonicalMessage incoming(std::string id, std::string body, std::uint64_t at = kNow - 1000,
                               ai::RouteDestination to = ai::RouteDestination::human_inbox) {
  auto m = mail_test::message(id, "acc1", "t-" + id, at);
  m.original_text = std::move(body);
  m.triage = ai::TriageRecord{};
  m.route = ai::RouteDecision{};
  m.route->destination = to;
  return m;
}

class IncomingTranslation : public mail_test::HubFixture {
 protected:
  // Stores the batch, runs the phase and returns the ids it reports as changed. Translated and
  // failed messages are among them, skipped ones are not.
  std::vector<std::string> run_phase(std::shared_ptr<const ai::AiEngines> e,
                                     const std::vector<hub::CanonicalMessage>& batch,
                                     std::string preferred = "en") {
    for (const auto& m : batch) put(m);
    IncomingTranslationInputs in{kNow, std::move(e), std::move(preferred), std::string("openai"), "dev-test"};
    auto changed = runtime.block_on(incoming_translation_phase(*state, std::move(in), batch));
    std::vector<std::string> ids;
    for (const auto& m : changed) ids.push_back(m.id);
    return ids;
  }

  // nullopt stands for no row and also for a failed read, but the latter fails the test as well.
  std::optional<hub::MessageMeta> meta(const std::string& id) {
    auto got = hub::store_message_meta_get(*store, id);
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }

  std::vector<hub::DeliveryTraceEntry> trace(const std::string& id) {
    auto m = meta(id);
    return m ? m->delivery_trace : std::vector<hub::DeliveryTraceEntry>{};
  }

  // The single step of the message, its reason code and source language ("-" when absent).
  void expect_skip(const std::string& id, const std::string& reason, const std::string& source) {
    const auto steps = trace(id);
    // ASSERT leaves only this helper; the calling test goes on with its next id.
    ASSERT_EQ(steps.size(), 1u) << id;
    EXPECT_EQ(steps[0].step, DeliveryTraceStep::translation_skipped) << id;
    ASSERT_TRUE(steps[0].facts) << id;
    EXPECT_EQ(steps[0].facts->reasonCode.value_or("-"), reason) << id;
    EXPECT_EQ(steps[0].facts->sourceLang.value_or("-"), source) << id;
    EXPECT_EQ(steps[0].facts->targetLang.value_or("-"), "en") << id;
    EXPECT_FALSE(meta(id)->translation) << id;
  }
};

TEST_F(IncomingTranslation, OnlyFreshHumanMailInAnotherLanguageReachesTheModel) {
  int calls = 0;
  auto outgoing = incoming("out", kGerman);
  outgoing.body.sent_by_hub = true;
  auto untriaged = incoming("untriaged", kGerman);
  untriaged.triage.reset();
  auto unrouted = incoming("unrouted", kGerman);
  unrouted.route.reset();
  auto bulk = incoming("bulk", kGerman);
  bulk.triage->verdict = ai::TriageVerdict::newsletter;
  auto dsn = incoming("dsn", kGerman);
  dsn.thread_id = "dsn:x";
  // The entries mark the limits: a message 15 days old is skipped, one dated a day ahead is still
  // translated, and a newsletter is skipped whether its route or its triage verdict says so.
  const std::vector<hub::CanonicalMessage> batch = {
      incoming("fresh", kGerman),
      incoming("old", kGerman, kNow - 15 * kDay),
      incoming("future", kGerman, kNow + kDay),
      incoming("same", kEnglish),
      incoming("newsletter", kGerman, kNow - 1000, ai::RouteDestination::folder_newsletter),
      incoming("spam", kGerman, kNow - 1000, ai::RouteDestination::quarantine_spam),
      bulk,
      dsn,
      incoming("blank", " \n\t "),
      incoming("unreadable", std::string(email_parser::kUnreadablePlaceholder)),
      incoming("unknown", "zzq xkw"),
      outgoing,
      untriaged,
      unrouted,
  };
  EXPECT_EQ(run_phase(engines(CountingTranslator::Mode::translate, &calls), batch),
            (std::vector<std::string>{"fresh", "future"}));
  EXPECT_EQ(calls, 2);

  // These are skipped without a source language in the facts, whereas "same" below got as far as
  // having its language recognised.
  for (const char* id : {"old", "newsletter", "spam", "bulk", "dsn", "blank", "unreadable"})
    expect_skip(id, "not_needed", "-");
  expect_skip("same", "same_language", "en");
  expect_skip("unknown", "language_unknown", "-");
  // Outgoing, untriaged and unrouted messages leave no trace at all: no meta is written for them.
  for (const char* id : {"out", "untriaged", "unrouted"}) EXPECT_FALSE(meta(id)) << id;

  const auto steps = trace("fresh");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].step, DeliveryTraceStep::translated);
  EXPECT_EQ(steps[0].deviceId, "dev-test");
  EXPECT_EQ(steps[0].facts->targetLang, "en");
  EXPECT_EQ(steps[0].facts->sourceLang, "de");
  EXPECT_EQ(steps[0].facts->translationProvider, "openai");
  EXPECT_FALSE(steps[0].facts->errorCode);
  const auto stored = meta("fresh")->translation;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, "done");
  EXPECT_EQ(stored->lang, "en");
  EXPECT_EQ(stored->source_lang, "de");
  EXPECT_EQ(stored->text, "EN: " + kGerman);  // the link is back in place
}

TEST_F(IncomingTranslation, WithoutEnginesEveryIncomingMessageIsNoModel) {
  auto outgoing = incoming("out", kGerman);
  outgoing.body.sent_by_hub = true;
  auto untriaged = incoming("untriaged", kGerman);
  untriaged.triage.reset();
  EXPECT_TRUE(run_phase(nullptr, {incoming("a", kGerman), incoming("b", kEnglish), untriaged, outgoing}).empty());
  // Without engines the untriaged message gets an entry too, unlike in the test above, and the
  // English one is no_model and not same_language: the missing model decides first. The outgoing
  // message still gets no meta.
  for (const char* id : {"a", "b", "untriaged"}) {
    const auto steps = trace(id);
    ASSERT_EQ(steps.size(), 1u) << id;
    EXPECT_EQ(steps[0].at, kNow) << id;
    EXPECT_EQ(steps[0].facts->reasonCode, "no_model") << id;
    EXPECT_EQ(steps[0].facts->targetLang, "en") << id;
    EXPECT_FALSE(steps[0].facts->sourceLang) << id;
    EXPECT_FALSE(steps[0].facts->translationProvider) << id;
  }
  EXPECT_FALSE(meta("out"));
}

// The skips of a batch are written together: a meta that cannot be opened is left as it is and
// stops none of the others.
TEST_F(IncomingTranslation, AnUnreadableMetaKeepsItsBytesAndTheOtherSkipsAreWritten) {
  const std::vector<hub::CanonicalMessage> batch{incoming("a", kGerman), incoming("b", kGerman), incoming("c", kEnglish)};
  // The steps of run_phase are spelled out here because b's row must be damaged between storing
  // and running.
  for (const auto& m : batch) put(m);
  // The row has to exist before its bytes are overwritten, as the UPDATE below would otherwise
  // match nothing.
  ASSERT_TRUE(hub::store_message_meta_put(*store, "b", "acc1", hub::MessageMeta{}));
  {
    // The block lets go of the database handle before the phase uses the store.
    auto db = store->exec();
    ASSERT_TRUE(db->execute_batch("UPDATE message_meta SET payload_ct = x'00112233' WHERE message_id = 'b'"));
  }
  IncomingTranslationInputs in{kNow, nullptr, std::string("en"), std::string("openai"), "dev-test"};
  EXPECT_TRUE(runtime.block_on(incoming_translation_phase(*state, std::move(in), batch)).empty());

  // a comes before the damaged message in the batch and c after it, so a stop at b would show.
  for (const char* id : {"a", "c"}) {
    const auto steps = trace(id);
    ASSERT_EQ(steps.size(), 1u) << id;
    EXPECT_EQ(steps[0].facts->reasonCode, "no_model") << id;
  }
  auto db = store->exec();
  auto st = db->prepare("SELECT hex(payload_ct) FROM message_meta WHERE message_id = 'b'");
  ASSERT_TRUE(st && st->step().value_or(false));
  // The same four bytes read back as hex: the phase neither replaced nor cleared them.
  EXPECT_EQ(st->column_text(0), "00112233");
}

TEST_F(IncomingTranslation, DisabledGenerativeSlotOrAnInvalidTagNeedsNoCall) {
  int calls = 0;
  EXPECT_TRUE(run_phase(engines(CountingTranslator::Mode::translate, &calls, false), {incoming("a", kGerman)}).empty());
  // The same reason as for old or bulk mail, but with a source language: here the German text had
  // been recognised before the skip.
  expect_skip("a", "not_needed", "de");
  EXPECT_EQ(calls, 0);

  // A preferred language that is no tag is left out of the facts; the call still goes out.
  EXPECT_EQ(run_phase(engines(CountingTranslator::Mode::translate, &calls), {incoming("b", kGerman)}, "no tag!"),
            (std::vector<std::string>{"b"}));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(trace("b").at(0).facts->targetLang);
}

TEST_F(IncomingTranslation, DroppedLinkPlaceholderIsRecordedAsFailed) {
  int calls = 0;
  // The message is still reported as changed, because its meta now holds the failure.
  EXPECT_EQ(run_phase(engines(CountingTranslator::Mode::drop_link, &calls), {incoming("a", kGerman)}),
            (std::vector<std::string>{"a"}));
  const auto steps = trace("a");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].step, DeliveryTraceStep::translation_failed);
  EXPECT_EQ(steps[0].facts->errorCode, "integrity_rejected");
  EXPECT_EQ(steps[0].facts->sourceLang, "de");
  const auto stored = meta("a")->translation;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, "failed");
  EXPECT_EQ(stored->error_code, "integrity_rejected");
  // The rejected text isn't kept, so no reader can show a translation with its link missing.
  EXPECT_FALSE(stored->text);
}

TEST_F(IncomingTranslation, OpenBreakerFailsTheRestOfTheBatchWithoutCalls) {
  int calls = 0;
  std::vector<hub::CanonicalMessage> batch;
  for (const char* id : {"a", "b", "c", "d", "e"}) batch.push_back(incoming(id, kGerman));
  // All five come back as changed, whether the model was asked or not. a, b and c time out and
  // bring the breaker to its threshold of 3; d and e then fail as breaker_open without a call.
  EXPECT_EQ(run_phase(engines(CountingTranslator::Mode::time_out, &calls), batch).size(), 5u);
  EXPECT_EQ(calls, 3);  // the default threshold
  EXPECT_EQ(trace("c").at(0).facts->errorCode, "timeout");
  EXPECT_EQ(trace("d").at(0).facts->errorCode, "breaker_open");
  EXPECT_EQ(meta("e")->translation->error_code, "breaker_open");
}

TEST_F(IncomingTranslation, InputsComeFromTheCurrentSettingsAndPipeline) {
  AiHubState ai;
  {
    // The write guard ends with this block, before incoming_translation_inputs reads the same
    // settings.
    auto settings = ai.settings.write();
    ASSERT_TRUE(settings);
    (**settings).user_preferred_lang = "de";
    (**settings).generative.value = ai::Byok{ai::ByokKind::open_ai, "m", std::nullopt};
  }
  const auto in = incoming_translation_inputs(*state, ai, kNow);
  EXPECT_EQ(in.phase_ms, kNow);
  // The engines come from the hub's pipeline, which has none here, and not from the settings just
  // changed; the provider name does follow the generative slot set above.
  EXPECT_FALSE(in.engines);
  EXPECT_EQ(in.preferred_lang, "de");
  EXPECT_TRUE(in.provider_name);
  EXPECT_EQ(in.device_id, "dev-test");
  // Default settings have no generative provider, so the name is absent.
  EXPECT_FALSE(incoming_translation_inputs(*state, *std::make_unique<AiHubState>(), kNow).provider_name);
}

}  // namespace
}  // namespace pellacrest::hub
