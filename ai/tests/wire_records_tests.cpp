// AI wire records: what the readers accept and refuse, and the writers' exact bytes.
#include <gtest/gtest.h>

#include <string>

#include "ai/wire/wire_records.hpp"
#include "core/json_write.hpp"

namespace pellacrest::ai {
namespace {

// "ok" or the reader's sentence.
template <class R>
std::string verdict(const std::expected<R, core::ReadError>& r) {
  return r ? "ok" : r.error().message;
}

TEST(RuredaRavResponseRead, AcceptsAndRefuses) {
  struct Case {
    const char* body;
    bool ok;
  };
  // {} passes because each top-level member may be absent, yet null is refused for answers and
  // reason_codes and accepted for ai_thread_override_id. Unknown members such as debug are
  // skipped, and the array form follows the order answers, reason_codes, ai_thread_override_id.
  const Case cases[] = {
      {"{}", true},
      {R"({"answers":null})", false},
      {R"({"reason_codes":null})", false},
      {R"({"ai_thread_override_id":null,"debug":[1,2]})", true},
      {R"({"answers":{"verdict":{"choice":"spam","choice":"human"}}})", false},
      {R"({"answers":{"v":{"noul":"yes"}}})", false},
      {R"({"answers":{"v":{"score":"3"}}})", false},
      {R"({"answers":[]})", false},
      {R"({"reason_codes":["a",null]})", false},
      {R"({"answers":{},"answers":{}})", false},
      {R"([{"v":{"noul":true}},["a"],"t"])", true},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ruredarav_response(c.body).has_value(), c.ok) << c.body;

  // The id verdict appears twice within answers. Unlike a repeated record member, a repeated
  // question id is accepted, and the later answer wins.
  auto r = read_ruredarav_response(
      R"({"answers":{"verdict":{"choice":"spam","confidence":1},"u":{"score":-2.5e0},"u2":{"noul":false},)"
      R"("verdict":{"choice":"human","score":null}},"reason_codes":["x"],"ai_thread_override_id":"t1"})");
  ASSERT_TRUE(r) << r.error().text();
  // Four answers are sent but three entries remain, since the second verdict reuses the first
  // one's place.
  ASSERT_EQ(r->answers.entries.size(), 3u);
  EXPECT_EQ(r->answers.entries[0].first, "verdict");  // the later value, in the first place
  const RuredaRavAnswer* v = r->answers.find("verdict");
  EXPECT_EQ(v->choice, "human");
  // The later answer replaces the earlier one whole: confidence 1 from the first verdict is not
  // merged into the second.
  EXPECT_EQ(v->confidence, std::nullopt);
  EXPECT_EQ(r->answers.find("u")->score, -2.5);
  // This holds only when noul is present and false; an empty optional does not compare equal to
  // false.
  EXPECT_EQ(r->answers.find("u2")->noul, false);
  EXPECT_EQ(r->reason_codes, std::vector<std::string>{"x"});
  EXPECT_EQ(r->ai_thread_override_id, "t1");

  // An integer 1 is read into the double confidence as 1.0, and members that were not sent stay
  // empty.
  auto one = read_ruredarav_response(R"({"answers":{"verdict":{"choice":"spam","confidence":1}}})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->answers.find("verdict")->confidence, 1.0);
  EXPECT_FALSE(one->answers.find("verdict")->noul || one->answers.find("verdict")->score);
}

TEST(ModelAndDeepLRead, RequiredMembers) {
  // clean_chat_body is the one member a model answer must have; the language and translation may
  // be missing.
  EXPECT_EQ(verdict(read_model_json(R"({"detected_lang":"de"})")), "missing field `clean_chat_body`");
  auto m = read_model_json(R"({"clean_chat_body":"Hallo","translated_text":null,"detected_lang":"de"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->translated_text, std::nullopt);
  EXPECT_EQ(m->detected_lang, "de");
  // For a required member null is a wrong type, not a missing field, so the sentence differs from
  // the one above.
  EXPECT_EQ(verdict(read_model_json(R"({"clean_chat_body":null})")), "invalid type: null, expected a string");

  // An empty translations list is a valid answer, so a successful read does not promise that
  // translations[0] exists.
  auto empty = read_deepl_response(R"({"translations":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->translations.empty());
  EXPECT_EQ(verdict(read_deepl_response("{}")), "missing field `translations`");
  auto t = read_deepl_response(R"({"translations":[{"text":"Hi"}]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->translations[0].detected_source_language, std::nullopt);
  // A failure inside a list element surfaces as the failure of the whole read.
  EXPECT_EQ(verdict(read_deepl_response(R"({"translations":[{"detected_source_language":"DE"}]})")),
            "missing field `text`");
}

TEST(WireWriters, ExactBytes) {
  // 0 and 255 are the ends of the 8-bit range and must appear as plain numbers, not characters.
  EXPECT_EQ(core::json_write_compact(ruredarav_question_json(ScoreQuestion{"urgency", 0, 255})),
            R"({"type":"score","id":"urgency","min":0,"max":255})");
  EXPECT_EQ(core::json_write_compact(ruredarav_question_json(NoulQuestion{"reply_expected"})),
            R"({"type":"noul","id":"reply_expected"})");
  EXPECT_EQ(core::json_write_compact(ruredarav_question_json(ChoiceQuestion{"q", {"a", "b"}, true})),
            R"({"type":"choice","id":"q","choices":["a","b"],"allow_none":true})");

  // Non-ASCII letters stay as raw UTF-8 while the quotes and the newline are escaped. The signals
  // text comes from its own serializer, so this test fixes only its position in the body.
  RuredaRavRequest req{"m", "Grüße \"x\"\n", {}, {NoulQuestion{"n"}}};
  EXPECT_EQ(ruredarav_request_body(req),
            "{\"model\":\"m\",\"state\":\"Grüße \\\"x\\\"\\n\",\"signals\":" +
                email_parser::header_signals_serialize(req.signals) + ",\"questions\":[{\"type\":\"noul\",\"id\":\"n\"}]}");

  // A context of three spaces counts as blank and is dropped, whereas " ctx " below keeps its
  // outer spaces.
  EXPECT_EQ(core::json_write_compact(deepl_request_body("Hallo", "EN-US", std::string("   "))),
            R"({"text":["Hallo"],"target_lang":"EN-US"})");
  EXPECT_EQ(core::json_write_compact(deepl_request_body("Hallo", "EN-US", std::string(" ctx "))),
            R"({"text":["Hallo"],"target_lang":"EN-US","context":" ctx "})");
  EXPECT_EQ(core::json_write_compact(deepl_request_body("Hallo", "DE", std::nullopt)),
            R"({"text":["Hallo"],"target_lang":"DE"})");
}

}  // namespace
}  // namespace pellacrest::ai
