// AI settings, stored forms and vault key records: defaults, slot variants, refusals.
#include <gtest/gtest.h>

#include "ai/settings/ai_settings.hpp"
#include "ai/triage/triage_record.hpp"
#include "core/json_write.hpp"

namespace pellacrest::ai {
namespace {

using nlohmann::ordered_json;

// Only three of the six members are given, so the reader must fill in reply_translation_context,
// team_queues and timeout_ms as false, [] and 15000.
TEST(AiSettingsForm, DefaultsAndWriteBack) {
  auto s = ai_settings_from_bytes(
      R"({"decision": {"type": "disabled"}, "generative": {"type": "disabled"}, "user_preferred_lang": "en"})");
  ASSERT_TRUE(s) << s.error().text();
  // Comparing with ai_settings_default() ties the reader's fill-in values to the built-in
  // defaults; changing one without the other fails here.
  EXPECT_EQ(*s, ai_settings_default());
  // The filled-in members are written out as well, after the given ones, so the written form has
  // all six in a fixed order.
  EXPECT_EQ(core::json_write_compact(ai_settings_serialize(*s)),
            R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},"user_preferred_lang":"en",)"
            R"("reply_translation_context":false,"team_queues":[],"timeout_ms":15000})");
}

TEST(AiSettingsForm, SlotsRoundTrip) {
  AiSettings s = ai_settings_default();
  s.decision.value = OrvaneLocalDecision{"http://127.0.0.1:1", "m"};
  // The byok slot has no base URL here, and the expected text shows that it is written as null
  // instead of being left out.
  s.generative.value = Byok{ByokKind::deep_seek, "chat", std::nullopt};
  s.team_queues = {"sales", "support"};
  // This is 2^64 - 1, the largest 64-bit unsigned value. A detour through a double or a signed
  // integer on the way out or back would change it and fail the comparison.
  s.timeout_ms = 18446744073709551615ull;
  StoredAi stored{s, true};
  std::string bytes = stored_ai_serialize(stored);
  EXPECT_EQ(bytes,
            R"({"settings":{"decision":{"type":"orvane_local","base_url":"http://127.0.0.1:1","model":"m"},)"
            R"("generative":{"type":"byok","kind":"deep_seek","model":"chat","base_url":null},)"
            R"("user_preferred_lang":"en","reply_translation_context":false,"team_queues":["sales","support"],)"
            R"("timeout_ms":18446744073709551615},"set_by_user":true})");
  // Reading the exact bytes back proves that writer and reader agree on slot tags, member names
  // and the null base URL.
  auto back = stored_ai_from_bytes(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, stored);

  // The same settings wrapped without set_by_user must still be readable, and the missing flag
  // must count as false.
  auto not_by_user = stored_ai_from_bytes(R"({"settings":)" + core::json_write_compact(ai_settings_serialize(s)) + "}");
  ASSERT_TRUE(not_by_user);
  EXPECT_FALSE(not_by_user->set_by_user);
}

// The array form is positional: three elements supply decision, generative and
// user_preferred_lang, and the rest take their defaults.
TEST(AiSettingsForm, ArrayShapes) {
  auto three = ai_settings_from_json(ordered_json::parse(R"([{"type":"disabled"},{"type":"disabled"},"de"])"));
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(three->user_preferred_lang, "de");
  EXPECT_EQ(three->timeout_ms, 15000u);

  // With two elements the language, which has no default in this form, is missing. The sentence
  // names the full count of 6, not the minimum of 3 that is accepted.
  auto two = ai_settings_from_json(ordered_json::parse(R"([{"type":"disabled"},{"type":"disabled"}])"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "invalid length 2, expected struct AiSettings with 6 elements");

  // In a slot's array form the type tag comes first and the variant's own members follow in order,
  // so "m" lands in model.
  auto slot_array = decision_settings_from_bytes(R"(["talsk","http://x","m"])");
  ASSERT_TRUE(slot_array) << slot_array.error().text();
  EXPECT_EQ(std::get<TalskDecision>(slot_array->value).model, "m");
}

TEST(AiSettingsForm, SlotRefusals) {
  struct Case {
    const char* input;
    const char* sentence;
  };
  // A null sentence marks input that must be accepted: the disabled slot ignores a base_url it has
  // no use for. The other rows fix the exact wording, including that variant names are
  // case-sensitive.
  const Case decision[] = {
      {R"({"type":"disabled","base_url":"x"})", nullptr},
      {R"({"type":"talsk","model":"m"})", "missing field `base_url`"},
      {R"({"type":"Talsk","base_url":"x","model":"m"})",
       "unknown variant `Talsk`, expected one of `disabled`, `talsk`, `gemini_decision`, `orvane_local`"},
      {R"({"model":"m"})", "missing field `type`"},
      {R"({"type":"talsk","type":"talsk","base_url":"x","model":"m"})", "duplicate field `type`"},
  };
  for (const auto& c : decision) {
    // From text: a parsed value has already lost a repeated member.
    auto r = decision_settings_from_bytes(c.input);
    if (!c.sentence) {
      EXPECT_TRUE(r) << c.input;
      continue;
    }
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.sentence) << c.input;
  }
  // Here the reader starts from a parsed value, and a wrong JSON kind is named together with the
  // type that was expected.
  auto wrong_kind = generative_settings_from_json(ordered_json(true));
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().message, "invalid type: boolean `true`, expected internally tagged enum GenerativeSettings");
  auto bad_kind = generative_settings_from_bytes(R"({"type":"byok","kind":"mistral","model":"m"})");
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().message,
            "unknown variant `mistral`, expected one of `open_ai`, `anthropic`, `gemini`, `deep_seek`, `open_router`, "
            "`deep_l`, `custom_open_ai_compat`");
  // timeout_ms takes neither a negative nor a fractional number; only the refusal is checked, not
  // its wording.
  for (const char* t : {R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},"user_preferred_lang":"en","timeout_ms":-1})",
                        R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},"user_preferred_lang":"en","timeout_ms":1.5})"}) {
    EXPECT_FALSE(ai_settings_from_bytes(t)) << t;
  }
}

TEST(VaultKeyForms, TargetAbsentEitherWay) {
  std::string bytes = vault_key_out_serialize({"sk-secret", std::nullopt});
  EXPECT_EQ(bytes, R"({"key":"sk-secret","target":null})");
  // The written form has "target":null and the second text has no target at all. Both readers must
  // treat the two alike, as an absent target.
  for (const std::string& t : {bytes, std::string(R"({"key":"sk-secret"})")}) {
    auto a = vault_key_from_bytes(t);
    auto b = vault_key_in_from_bytes(t);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->target || b->target);
  }
  auto missing = vault_key_in_from_bytes(R"({"target":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `key`");
}

TEST(TriageForm, MembersAndOmissions) {
  TriageRecord t;
  t.verdict = TriageVerdict::newsletter;
  // A confidence above 1 passes through unchanged, and as a double it keeps its decimal point:
  // 2.0, not 2.
  t.confidence = 2.0;
  t.engine = TriageEngine::talsk;
  EXPECT_EQ(triage_record_to_json(t).dump(),
            R"({"verdict":"newsletter","confidence":2.0,"urgency":0,"replyExpected":false,"startsNewTopic":false,)"
            R"("engine":"talsk","reasonCodes":[]})");
  auto back = core::read_json_value<TriageRecord>(triage_record_to_json(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // Several required members are missing here, and the error names the first in record order,
  // replyExpected. The integer 1 is accepted for confidence.
  auto missing = core::read_json_text<TriageRecord>(R"({"verdict":"spam","confidence":1,"urgency":0})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `replyExpected`");
}

}  // namespace
}  // namespace pellacrest::ai
