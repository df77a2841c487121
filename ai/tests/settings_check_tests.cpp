// AI settings checks: the validation table, provider fingerprints, host lists, key needs and
// the runtime configuration resolved from settings and keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/settings/ai_settings_check.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace pellacrest::ai {
namespace {

using nlohmann::ordered_json;

// "field:code field:code" or the settings' JSON form.
std::string outcome(const std::string& input) {
  // Malformed row JSON yields a fixed text that no row expects, so a typo in a test input fails
  // that row instead of passing as a validation result.
  const auto value = core::parse_json_text(input);
  if (!value) return "unparsable test input";
  const auto r = validate_ai_settings(*value);
  // Accepted input is compared by its serialized text, not by the input. Expected strings
  // therefore need the exact member order, no extra spaces, and the defaults and trimming that
  // validation applied.
  if (r) return core::json_write_compact(ai_settings_serialize(*r));
  std::string out;
  // Issues keep the order in which validation reported them, so a row checks order as well as
  // content. An issue without a field would print as "null:code". Two issues give, for instance,
  // "generative.base_url:not_local generative.model:required".
  for (const auto& i : r.error()) out += (out.empty() ? "" : " ") + i.field.value_or("null") + ":" + i.code;
  return out;
}

// Holds the members that follow the two slots, with their defaults, and the closing brace. It has
// no leading comma, so text placed before it must end with one. It must stay above kDisabled,
// because constants in one source file are initialized in the order they are defined.
const std::string kTail = R"("user_preferred_lang":"en","reply_translation_context":false,"team_queues":[],"timeout_ms":15000})";
const std::string kDisabled = R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},)" + kTail;

// Wraps bare members into an object and adds the required language, so "timeout_ms":999 becomes
// {"timeout_ms":999,"user_preferred_lang":"en"}. The argument must not be empty or end with a
// comma, or the result is not valid JSON. Rows that test the language itself spell out the whole
// object, which avoids a duplicate member.
std::string with(const std::string& members) { return "{" + members + R"(,"user_preferred_lang":"en"})"; }

TEST(ValidateAiSettings, Table) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string talsk_local = R"({"decision":{"type":"talsk","base_url":"http://10.0.0.5:8080","model":"m"},)"
                                  R"("generative":{"type":"disabled"},)" + kTail;
  const Case cases[] = {
      // the document itself
      {"[]", "config:required"},
      {R"("x")", "config:required"},
      {"{}", "user_preferred_lang:required"},
      {R"({"user_preferred_lang":"  pt-BR  "})",
       R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},"user_preferred_lang":"pt-BR",)"
       R"("reply_translation_context":false,"team_queues":[],"timeout_ms":15000})"},
      {R"({"user_preferred_lang":"en_US"})", "user_preferred_lang:invalid"},
      {R"({"user_preferred_lang":7})", "user_preferred_lang:required"},
      {with(R"("decision":null,"generative":"x")"), kDisabled},
      // decision slot and base URL rule
      {with(R"("decision":{"type":"talsk","base_url":" http://10.0.0.5:8080 ","model":"m"})"), talsk_local},
      {with(R"("decision":{"type":"talsk","base_url":"http://ai.example.com:8080","model":"m"})"),
       "decision.base_url:https_required"},
      {with(R"("decision":{"type":"orvane_local","base_url":"https://ai.example.com","model":"m"})"),
       "decision.base_url:not_local"},
      {with(R"("decision":{"type":"orvane_local","base_url":"http://gpubox:9000","model":"m"})"),
       R"({"decision":{"type":"orvane_local","base_url":"http://gpubox:9000","model":"m"},"generative":{"type":"disabled"},)" +
           kTail},
      {with(R"("decision":{"type":"talsk","base_url":"https://u@ai.example.com","model":"m"})"),
       "decision.base_url:invalid_url"},
      {with(R"("decision":{"type":"talsk","base_url":"https://ai.example.com/?","model":"m"})"),
       "decision.base_url:invalid_url"},
      {with(R"("decision":{"type":"talsk","base_url":"https://ai.example.com/#","model":"m"})"),
       "decision.base_url:invalid_url"},
      {with(R"("decision":{"type":"talsk","base_url":"ftp://10.0.0.5/","model":"m"})"), "decision.base_url:invalid_url"},
      {with(R"("decision":{"type":"talsk","base_url":"wss://ai.example.com/","model":"m"})"),
       "decision.base_url:invalid_url"},
      // What lenient parsers read as another host: local by the standard, or refused.
      {with(R"("decision":{"type":"orvane_local","base_url":"http://127.0.0.1\\@other.example/","model":"m"})"),
       R"({"decision":{"type":"orvane_local","base_url":"http://127.0.0.1\\@other.example/","model":"m"},)"
       R"("generative":{"type":"disabled"},)" + kTail},
      {with(R"("decision":{"type":"orvane_local","base_url":"http://evil.example#@127.0.0.1","model":"m"})"),
       "decision.base_url:invalid_url"},
      {with(R"("decision":{"type":"orvane_local","base_url":"http://[::ffff:192.168.1.2]/","model":"m"})"),
       R"({"decision":{"type":"orvane_local","base_url":"http://[::ffff:192.168.1.2]/","model":"m"},)"
       R"("generative":{"type":"disabled"},)" + kTail},
      {with(R"("decision":{"type":"orvane_local","base_url":"http://0x7f.1/","model":"m"})"),
       R"({"decision":{"type":"orvane_local","base_url":"http://0x7f.1/","model":"m"},"generative":{"type":"disabled"},)" +
           kTail},
      {with(R"("decision":{"type":"orvane_local","base_url":"http://172.32.0.1/","model":"m"})"),
       "decision.base_url:not_local"},
      {with(R"("decision":{"type":"orvane_local","base_url":"http://[2001:db8::1]/","model":"m"})"),
       "decision.base_url:not_local"},
      {with(R"("decision":{"type":"orvane_local","base_url":"http://box.home.arpa./","model":"m"})"),
       R"({"decision":{"type":"orvane_local","base_url":"http://box.home.arpa./","model":"m"},"generative":{"type":"disabled"},)" +
           kTail},
      {with(R"("decision":{"type":"talsk","api_key":"sk-1"})"),
       "decision.api_key:key_in_config decision.base_url:required decision.model:required"},
      {with(R"("decision":{"type":"Talsk","base_url":"https://a.example","model":"m"})"), "decision.type:unknown_type"},
      {with(R"("decision":{"type":7,"bearerToken":"  "})"), kDisabled},
      // generative slot
      {with(R"("generative":{"type":"byok","kind":"deep_l"})"),
       R"({"decision":{"type":"disabled"},"generative":{"type":"byok","kind":"deep_l","model":"deepl","base_url":null},)" +
           kTail},
      {with(R"("generative":{"type":"byok","kind":"deep_l","base_url":"https://x.example"})"),
       "generative.base_url:base_url_not_allowed"},
      {with(R"("generative":{"type":"byok","kind":"custom_open_ai_compat","model":"m"})"),
       "generative.base_url:required"},
      {with(R"("generative":{"type":"byok","kind":"Open_AI","model":"m"})"), "generative.kind:unknown_kind"},
      {with(R"("generative":{"type":"byok"})"), "generative.kind:unknown_kind generative.model:required"},
      {with(R"("generative":{"type":"byok","kind":"open_ai","model":"m","apiKey":"sk-x"})"),
       "generative.api_key:key_in_config"},
      {with(R"("generative":{"type":"byok","kind":"open_ai","model":"m","apiKey":"   ","key":null})"),
       R"({"decision":{"type":"disabled"},"generative":{"type":"byok","kind":"open_ai","model":"m","base_url":null},)" +
           kTail},
      {with(R"("generative":{"type":"local_open_ai_compat","base_url":"https://api.example.com"})"),
       "generative.base_url:not_local generative.model:required"},
      {with(R"("generative":{"type":"chat"})"), "generative.type:unknown_type"},
      // the other members
      {with(R"("timeout_ms":999)"), "timeout_ms:out_of_range"},
      {with(R"("timeout_ms":120001)"), "timeout_ms:out_of_range"},
      {with(R"("timeout_ms":15000.5)"), "timeout_ms:out_of_range"},
      {with(R"("timeout_ms":-5000)"), "timeout_ms:out_of_range"},
      {with(R"("timeout_ms":"15000")"), "timeout_ms:out_of_range"},
      {with(R"("timeout_ms":null)"), kDisabled},
      {with(R"("timeout_ms":1000,"reply_translation_context":true)"),
       R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},"user_preferred_lang":"en",)"
       R"("reply_translation_context":true,"team_queues":[],"timeout_ms":1000})"},
      {with(R"("timeout_ms":120000)"),
       R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},"user_preferred_lang":"en",)"
       R"("reply_translation_context":false,"team_queues":[],"timeout_ms":120000})"},
      {with(R"("reply_translation_context":"yes")"), "reply_translation_context:invalid"},
      {with(R"("team_queues":["a-b","x_1","a-b"])"),
       R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},"user_preferred_lang":"en",)"
       R"("reply_translation_context":false,"team_queues":["a-b","x_1","a-b"],"timeout_ms":15000})"},
      {with(R"("team_queues":["ok","Sales","-x"])"), "team_queues:invalid"},
      {with(R"("team_queues":["-x"])"), "team_queues:invalid"},
      {with(R"("team_queues":"sales")"), "team_queues:invalid"},
      // every problem is reported, in check order
      {R"({"decision":{"type":"talsk","base_url":"http://a.example","model":"m"},"generative":{"type":"x"},)"
       R"("user_preferred_lang":"e","team_queues":[1],"timeout_ms":0,"reply_translation_context":1})",
       "decision.base_url:https_required generative.type:unknown_type user_preferred_lang:invalid team_queues:invalid "
       "timeout_ms:out_of_range reply_translation_context:invalid"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // identifies the failing row, since rows have no names.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(ValidateAiSettings, LanguageTags) {
  // The last tag is exactly 35 characters long, 2+1+8+1+8+1+8+1+5, and is the longest accepted
  // here. Upper case and the digit subtag in es-419 are valid too.
  for (const char* ok : {"en", "pt-BR", "zh-Hant-TW", "es-419", "EN", "en-aaaaaaaa-bbbbbbbb-cccccccc-ddddd"}) EXPECT_TRUE(is_valid_language_tag(ok)) << ok;
  // Every bad tag breaks the shape in its own way: a one-letter or overlong first part, an empty
  // subtag, an underscore, or a subtag of one or nine characters. The last has only well-sized
  // subtags but totals 36 characters, so it tests the overall length limit alone.
  for (const char* bad : {"e", "english", "en-", "-en", "en--US", "x-klingon", "en_US", "en-a", "en-abcdefghi", "",
                          "en-aaaaaaaa-bbbbbbbb-cccccccc-dddddd"}) {
    EXPECT_FALSE(is_valid_language_tag(bad)) << bad;
  }
}

// Builds settings through the real validation, so the tests below work on normalized values rather
// than hand-filled structs. Members follow the same rules as for with.
AiSettings settings_from(const std::string& members) {
  auto s = validate_ai_settings(ordered_json::parse(with(members)));
  // ASSERT can't be used in a function that returns a value, so a refused document is recorded as
  // a failure here and the defaults are returned to let the caller go on without reading an absent
  // result.
  EXPECT_TRUE(s.has_value()) << members;
  return s.value_or(ai_settings_default());
}

AiEndpoints stand_in() {
  // Values are matched by position. Each host is distinct, so an endpoint taken from the wrong
  // place shows up in a comparison. The last one carries a port to prove that host lists keep it.
  return {"https://oa.test/v1/", "https://an.test/", "https://ge.test/", "https://ds.test/",
          "https://or.test/api/", "https://deepl-paid.test", "https://deepl-free.test:8443"};
}

// The first two rows differ in model, path, letter case and an explicit :443, yet share one
// fingerprint, so none of these may influence it. A port that isn't the scheme's default, such as
// 8443, does count.
TEST(AiSlotFingerprint, HostsAndFingerprints) {
  struct Case {
    std::string members;
    std::string decision;  // "-" for none
    std::string generative;
    // Hosts are expected once each: when talsk and open_ai both resolve to oa.test, the list has
    // one entry. For deep_l both endpoints appear, since the host list is computed without a key
    // that could choose between them.
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {R"("decision":{"type":"talsk","base_url":"https://AI.Example.com:443/x","model":"m1"})", "talsk|ai.example.com",
       "-", {"ai.example.com"}},
      {R"("decision":{"type":"talsk","base_url":"https://ai.example.com/","model":"m2"})", "talsk|ai.example.com", "-",
       {"ai.example.com"}},
      {R"("decision":{"type":"gemini_decision","base_url":"https://ai.example.com:8443/v1","model":"m"})",
       "gemini_decision|ai.example.com:8443", "-", {"ai.example.com:8443"}},
      {R"("decision":{"type":"orvane_local","base_url":"http://[0:0::1]:80/","model":"m"},)"
       R"("generative":{"type":"local_open_ai_compat","base_url":"http://[::1]/v1","model":"m"})",
       "orvane_local|[::1]", "local_open_ai_compat|[::1]", {"[::1]"}},
      {R"("decision":{"type":"orvane_local","base_url":"http://127.0.0.1\\@other.example/","model":"m"})",
       "orvane_local|127.0.0.1", "-", {"127.0.0.1"}},
      {R"("generative":{"type":"byok","kind":"deep_l"})", "-", "byok:deep_l|", {"deepl-paid.test", "deepl-free.test:8443"}},
      {R"("generative":{"type":"byok","kind":"open_router","model":"m"})", "-", "byok:open_router|", {"or.test"}},
      {R"("decision":{"type":"talsk","base_url":"https://oa.test","model":"m"},)"
       R"("generative":{"type":"byok","kind":"open_ai","model":"m"})",
       "talsk|oa.test", "byok:open_ai|", {"oa.test"}},
      {R"("generative":{"type":"byok","kind":"custom_open_ai_compat","model":"m","base_url":"https://llm.example:9443/v1"})",
       "-", "byok:custom_open_ai_compat|llm.example:9443", {"llm.example:9443"}},
  };
  for (const auto& c : cases) {
    const AiSettings s = settings_from(c.members);
    // A disabled slot has no fingerprint and becomes "-" here. That differs from "byok:deep_l|",
    // where the slot is in use but the settings name no host of their own.
    EXPECT_EQ(ai_slot_fingerprint(s, AiSlot::decision).value_or("-"), c.decision) << c.members;
    EXPECT_EQ(ai_slot_fingerprint(s, AiSlot::generative).value_or("-"), c.generative) << c.members;
    // Only the host list receives the endpoints. The fingerprint is computed from settings alone,
    // which is why built-in providers leave the part after the bar empty.
    EXPECT_EQ(ai_settings_hosts(s, stand_in()), c.hosts) << c.members;
  }
  EXPECT_EQ(url_host_port("not a url"), "");
}

TEST(ResolveAiRuntime, KeysDecideWhichSlotsRun) {
  const AiSettings s = settings_from(R"("decision":{"type":"talsk","base_url":"https://t.example","model":"m"},)"
                                     R"("generative":{"type":"byok","kind":"gemini","model":"g"},"team_queues":["q"])");
  // The second key is present but blank, and must count as missing just like an absent one.
  const AiSlotKeys only_decision{make_shared_secret("dk"), make_shared_secret("  ")};
  EXPECT_EQ(ai_config_issues(s, only_decision), (std::vector<core::ConfigIssue>{{"generative.api_key", "key_missing"}}));
  EXPECT_EQ(ai_config_issues(s, {}), (std::vector<core::ConfigIssue>{{"decision.api_key", "key_missing"},
                                                                     {"generative.api_key", "key_missing"}}));

  const AiRuntimeConfig r = resolve_ai_runtime(s, only_decision, stand_in());
  // ASSERT stops the test here, because std::get on the wrong alternative would throw.
  ASSERT_TRUE(std::holds_alternative<RuntimeDecision>(r.decision));
  const auto& d = std::get<RuntimeDecision>(r.decision);
  EXPECT_EQ(d.kind, DecisionKind::talsk);
  EXPECT_EQ(d.base_url, "https://t.example");
  EXPECT_EQ(d.key, only_decision.decision);
  // A missing key turns off only its own slot: generative resolves to disabled with one issue
  // recorded, while decision still runs.
  EXPECT_TRUE(std::holds_alternative<SlotDisabled>(r.generative));
  EXPECT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.team_queues, std::vector<std::string>{"q"});
  EXPECT_EQ(r.breaker_failure_threshold, 3u);
  EXPECT_EQ(r.breaker_cool_down_ms, 30000u);

  const AiRuntimeConfig both = resolve_ai_runtime(s, {make_shared_secret("dk"), make_shared_secret("gk")}, stand_in());
  ASSERT_TRUE(std::holds_alternative<RuntimeByok>(both.generative));
  // The gemini settings hold no base URL, so the value comes from the endpoints passed in.
  EXPECT_EQ(std::get<RuntimeByok>(both.generative).base_url, "https://ge.test/");

  // Keys are optional for local providers; deep_l has no base URL of its own in the runtime.
  const AiSettings local = settings_from(R"("decision":{"type":"orvane_local","base_url":"http://box","model":"m"},)"
                                         R"("generative":{"type":"byok","kind":"deep_l"})");
  const AiRuntimeConfig lr = resolve_ai_runtime(local, {nullptr, make_shared_secret("k:fx")}, stand_in());
  EXPECT_TRUE(lr.issues.empty());
  // A local provider without a key resolves with no issue and a null key, so code using the
  // runtime configuration must accept null there.
  EXPECT_EQ(std::get<RuntimeDecision>(lr.decision).key, nullptr);
  EXPECT_EQ(std::get<RuntimeByok>(lr.generative).base_url, std::nullopt);
  // For byok the provider name is the kind, not the slot type, and a disabled slot has no name.
  EXPECT_EQ(generative_provider_name(local.generative), "deep_l");
  EXPECT_EQ(generative_provider_name(ai_settings_default().generative), std::nullopt);
}

}  // namespace
}  // namespace pellacrest::ai
