// AI slot keys in a real vault in a temporary folder: storing a pending key, binding by
// fingerprint, the key argument rules, and that the key shows up in no answer or failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "hub/ai_state/ai_slot_keys.hpp"
#include "core/json_write.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The fixture opens a real vault in a temporary folder, and the tests pass key commands to it and
// compare the answers as exact compact JSON. Settings go through the validator first, so the
// fingerprints that bind a key come from an accepted configuration. A key travels from pending to
// bound to unusable for another host within one test, so the order of its steps matters. The
// recognisable key text lets a plain search show whether an answer or failure repeats it.
constexpr std::string_view kSentinel = "sk-SENTINEL-41c2e8";

// A missing secret becomes "-", so it cannot be confused with a key that is present but empty.
std::string text_of(const ai::SharedSecret& s) {
  return s ? std::string(reinterpret_cast<const char*>(s->data()), s->size()) : std::string("-");
}

class AiSlotKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; clearing the folder first
    // removes what an earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("pellacrest-aikeys-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto v = hub::vault_open(dir_ / "vault.db", core::SecretBytes(core::Bytes(32, 7)));
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences an empty
    // vault_.
    ASSERT_TRUE(v);
    vault_.emplace(std::move(*v));
  }
  void TearDown() override {
    // The vault is destroyed before its folder is deleted, so its files are not removed from under
    // an open object.
    vault_.reset();
    fs::remove_all(dir_);
  }
  // The address is pasted into JSON text unescaped, so it must hold no quote or backslash. The
  // generative slot is left out on purpose: the tests expect it to report no key.
  ai::AiSettings settings(const std::string& decision_base) {
    auto s = ai::validate_ai_settings(ordered_json::parse(
        R"({"decision":{"type":"talsk","base_url":")" + decision_base + R"(","model":"m"},"user_preferred_lang":"en"})"));
    EXPECT_TRUE(s);
    return *s;
  }
  std::string status(const ai::AiSettings& s, ai::AiSlot slot) {
    return core::json_write_compact(ai_slot_key_status(&*vault_, s, slot));
  }

  fs::path dir_;
  std::optional<hub::Vault> vault_;
};

TEST_F(AiSlotKeysTest, PendingKeyIsBoundOnlyByItsFingerprint) {
  const auto a = settings("https://a.example");
  // The blanks and the tab sit at the ends and are trimmed; a tab inside a key is refused in
  // ArgumentRules.
  auto answer = ai_slot_key_set(&*vault_, {{"slot", "decision"}, {"key", "  " + std::string(kSentinel) + "\t"}}, 1000);
  ASSERT_TRUE(answer);
  const std::string shown = core::json_write_compact(*answer);
  EXPECT_EQ(shown, R"({"ok":true,"slot":"decision","keyPending":true})");
  EXPECT_EQ(status(a, ai::AiSlot::decision), R"({"hasKey":false,"keyPending":true})");
  EXPECT_EQ(status(a, ai::AiSlot::generative), R"({"hasKey":false,"keyPending":false})");
  const std::string view =
      core::json_write_compact(ai_settings_view(&*vault_, AiViewState{a, true, false, false, {}}, ai::ai_endpoints_published()));
  EXPECT_EQ(view, R"({"ok":true,"config":)" + core::json_write_compact(ai::ai_settings_serialize(a)) +
                      R"(,"setByUser":true,"keys":{"decision":{"hasKey":false,"keyPending":true},)"
                      R"("generative":{"hasKey":false,"keyPending":false}},"active":{"decision":false,"generative":false},)"
                      R"("issues":[],"hosts":["a.example"]})");
  // The expected text above includes the serialized settings, which are computed and not spelled
  // out, so the search covers that part too.
  EXPECT_EQ(view.find(kSentinel), std::string::npos);

  // Pending keys count only where accepted; the stored key is trimmed.
  EXPECT_EQ(text_of(ai_slot_keys_resolve(&*vault_, a, false).decision), "-");
  EXPECT_EQ(text_of(ai_slot_keys_resolve(&*vault_, a, true).decision), kSentinel);

  // Bound to host a: a model change keeps it, another host does not.
  std::string json = ai::vault_key_out_serialize({std::string(kSentinel), ai::ai_slot_fingerprint(a, ai::AiSlot::decision)});
  // The entry carries the fingerprint of a, so it counts as bound: hasKey turns true and resolving
  // works even with pending keys not accepted.
  ASSERT_TRUE(vault_->put_plaintext("ai:decision", json, 2000));
  EXPECT_EQ(status(a, ai::AiSlot::decision), R"({"hasKey":true,"keyPending":false})");
  EXPECT_EQ(text_of(ai_slot_keys_resolve(&*vault_, a, false).decision), kSentinel);
  const auto b = settings("https://b.example");
  EXPECT_EQ(status(b, ai::AiSlot::decision), R"({"hasKey":false,"keyPending":false})");
  // Accepting pending keys does not loosen the binding: a key bound to a stays out of reach for b.
  EXPECT_EQ(text_of(ai_slot_keys_resolve(&*vault_, b, true).decision), "-");

  EXPECT_EQ(ai_slot_key_read(nullptr, ai::AiSlot::decision).has_value(), false);
}

TEST_F(AiSlotKeysTest, ArgumentRules) {
  struct Case {
    ordered_json args;
    const char* code;  // nullptr: stored
  };
  const std::string k4096(4096, 'k');
  // Slot names must match exactly, without trimming or case folding. The length limit counts the
  // trimmed key: 4096 + 1 characters are refused, while 4096 with a blank on both sides, 4098 in
  // all, is stored. C2 85 is the UTF-8 form of the control character U+0085, and the literal is
  // split there so that "b" is not read as another hex digit.
  const Case cases[] = {
      {{{"slot", "Decision"}, {"key", "x"}}, "invalid_request"},
      {{{"slot", " decision"}, {"key", "x"}}, "invalid_request"},
      {{{"key", "x"}}, "invalid_request"},
      {{{"slot", "generative"}, {"key", "   "}}, "invalid_request"},
      {{{"slot", "generative"}, {"key", 5}}, "invalid_request"},
      {{{"slot", "generative"}, {"key", "a\tb"}}, "invalid_request"},
      {{{"slot", "generative"}, {"key", "a\nb"}}, "invalid_request"},
      {{{"slot", "generative"}, {"key", "a\xC2\x85" "b"}}, "invalid_request"},
      {{{"slot", "generative"}, {"key", k4096 + "k"}}, "invalid_request"},
      {{{"slot", "generative"}, {"key", " " + k4096 + " "}}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = ai_slot_key_set(&*vault_, c.args, 1);
    if (!c.code) {
      EXPECT_TRUE(r) << c.args.dump();
      continue;
    }
    // Stops before error() is read, which is undefined on a result that holds a value.
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_STREQ(r.error().code, c.code);
  }
  EXPECT_EQ(parse_ai_slot({{"slot", "Decision"}}).error().message, R"(slot must be "decision" or "generative")");
  // Slot and key are both valid here, so the absent vault is the one reason left to fail.
  auto closed = ai_slot_key_set(nullptr, {{"slot", "decision"}, {"key", std::string(kSentinel)}}, 1);
  ASSERT_FALSE(closed);
  EXPECT_STREQ(closed.error().code, "vault_unavailable");
  EXPECT_EQ(core::json_write_compact(core::command_failure_json(closed.error())).find(kSentinel), std::string::npos);
  EXPECT_EQ(ai_slot_key_read(&*vault_, ai::AiSlot::decision).has_value(), false);
}

TEST(AiCommandFailures, IssuesAndProbeCodes) {
  EXPECT_EQ(core::json_write_compact(core::command_failure_json(ai_config_invalid_error({{"decision.api_key", "key_missing"}}))),
            R"({"ok":false,"error_code":"ai_config_invalid","message":"the AI configuration is incomplete or not allowed",)"
            R"("issues":[{"field":"decision.api_key","code":"key_missing"}]})");
  // These four codes pass through unchanged; the two below are folded into provider_error.
  for (std::string_view kept : {"timeout", "auth_failed", "unreachable", "model_not_found"}) {
    EXPECT_EQ(probe_outcome_code(kept), kept);
  }
  EXPECT_EQ(probe_outcome_code("invalid_output"), "provider_error");
  EXPECT_EQ(probe_outcome_code("breaker_open"), "provider_error");
}

}  // namespace
}  // namespace pellacrest::hub
