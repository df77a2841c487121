// The hub's AI state over a real vault and an in-memory hub store: applying settings binds or
// drops slot keys and stores the row, rebuilds record issues and flags, forgetting a key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "hub/ai_state/ai_engines_state.hpp"
#include "core/json_write.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// gtest makes a new fixture object for each test, so the state, the rebuild count and the store
// start afresh; the vault folder is the one thing that outlives a test object, which is why SetUp
// and TearDown both clear it.
class AiEnginesStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    // Tests in one process share the name, so whatever an aborted run left there is removed first.
    dir_ = fs::temp_directory_path() / ("pellacrest-aistate-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto v = hub::vault_open(dir_ / "vault.db", core::SecretBytes(core::Bytes(32, 9)));
    ASSERT_TRUE(v);
    vault_.emplace(std::move(*v));
    auto s = hub::hub_store_open_in_memory();
    ASSERT_TRUE(s);
    store_ = *s;
  }
  void TearDown() override {
    // The vault goes before its folder, because its database file lives there.
    vault_.reset();
    fs::remove_all(dir_);
  }

  // Takes the bare configuration and wraps it under "config", the argument the command requires.
  // The text must be valid JSON, since parse throws otherwise.
  std::expected<ordered_json, core::AppError> apply(const std::string& config) {
    return ai_settings_apply(state_, &*vault_, *store_, {{"config", ordered_json::parse(config)}}, context_, 5000);
  }
  // Stores a key with no provider yet; a later apply binds it. The assertion returns from this
  // helper alone, so a failure here is recorded but the calling test runs on.
  void set_key(const char* slot, const char* key) {
    ASSERT_TRUE(ai_slot_key_set(&*vault_, {{"slot", slot}, {"key", key}}, 1000));
  }
  // Folds the three states of a slot into one value to compare: std::nullopt when the read gives
  // no key, "(pending)" for a key without a target, and otherwise the fingerprint it is bound to.
  std::optional<std::string> target(ai::AiSlot slot) {
    auto k = ai_slot_key_read(&*vault_, slot);
    return k ? k->target.value_or("(pending)") : std::optional<std::string>();
  }

  // The four configurations differ in the generative slot alone, so a changed result in a test
  // comes from that slot.
  static constexpr const char* kOpenAi =
      R"({"decision":{"type":"disabled"},"generative":{"type":"byok","kind":"open_ai","model":"gpt-x"},"user_preferred_lang":"de"})";
  static constexpr const char* kAnthropic =
      R"({"decision":{"type":"disabled"},"generative":{"type":"byok","kind":"anthropic","model":"c-1"},"user_preferred_lang":"de"})";
  static constexpr const char* kLocal =
      R"({"decision":{"type":"disabled"},"generative":{"type":"local_open_ai_compat","base_url":"http://127.0.0.1:8080/v1","model":"m"},"user_preferred_lang":"de"})";
  static constexpr const char* kDisabled =
      R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},"user_preferred_lang":"de"})";

  // Members are initialized in the order they are declared: the initializer of context_ uses rt_,
  // so rt_ has to stay above it. The callback counts rebuilds through the fixture.
  core::Runtime rt_;
  int rebuilds_ = 0;
  AiBuildContext context_{rt_, ai::ai_endpoints_published(), [this] { ++rebuilds_; }};
  AiHubState state_;
  fs::path dir_;
  std::optional<hub::Vault> vault_;
  std::shared_ptr<hub::SqliteHubStore> store_;
};

// Follows a key from pending to bound: apply must give it the fingerprint of the settings it was
// applied with, build the pipeline and store the row.
TEST_F(AiEnginesStateTest, PendingKeyIsBoundOnApplyAndTheRowStored) {
  set_key("generative", "sk-gen");
  const auto view = apply(kOpenAi);
  ASSERT_TRUE(view) << view.error().message;
  // The same text validated separately gives the expected fingerprint here and the expected stored
  // settings at the end.
  const auto s = ai::validate_ai_settings(ordered_json::parse(kOpenAi));
  EXPECT_EQ(target(ai::AiSlot::generative), ai::ai_slot_fingerprint(*s, ai::AiSlot::generative));
  // ordered_json keeps insertion order, so comparing the compact text checks the order of the
  // fields as well as their values.
  EXPECT_EQ(core::json_write_compact((*view)["keys"]["generative"]), R"({"hasKey":true,"keyPending":false})");
  EXPECT_EQ(core::json_write_compact((*view)["active"]), R"({"decision":false,"generative":true})");
  EXPECT_EQ((*view)["setByUser"], true);
  EXPECT_EQ((*view)["issues"], ordered_json::array());
  const auto pipeline = ai_pipeline_current(state_);
  ASSERT_TRUE(pipeline);
  EXPECT_EQ(pipeline->generative_breaker.name, "openai");
  // Just the apply counts: set_key is not given the context and so cannot reach the callback.
  EXPECT_EQ(rebuilds_, 1);

  auto row = hub::hub_setting_get<ai::StoredAi>(*store_, hub::setting_key_ai);
  // Two conditions: the read itself succeeded, and it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->set_by_user);
  EXPECT_EQ((*row)->settings, *s);
}

// A key bound to one provider must not satisfy another. The refused apply has to leave the key's
// target, the current settings and the rebuild count as they were.
TEST_F(AiEnginesStateTest, AnotherProvidersKeyIsNeverUsed) {
  set_key("generative", "sk-gen");
  ASSERT_TRUE(apply(kOpenAi));
  const auto bound = target(ai::AiSlot::generative);

  const auto refused = apply(kAnthropic);
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().code, "ai_config_invalid");
  EXPECT_EQ(refused.error().message, "the AI configuration is incomplete or not allowed");
  EXPECT_EQ(core::json_write_compact(*refused.error().extra),
            R"({"issues":[{"field":"generative.api_key","code":"key_missing"}]})");
  EXPECT_EQ(target(ai::AiSlot::generative), bound);
  EXPECT_EQ(ai_settings_current(state_)->generative, ai::validate_ai_settings(ordered_json::parse(kOpenAi))->generative);
  EXPECT_EQ(rebuilds_, 1);

  // A provider that works without a key: applied, and the old provider's key is gone.
  ASSERT_TRUE(apply(kLocal));
  // The local provider has no use for the key bound to the earlier one, so a successful apply
  // drops it instead of keeping it for a later switch back.
  EXPECT_EQ(target(ai::AiSlot::generative), std::nullopt);

  const auto missing = ai_settings_apply(state_, &*vault_, *store_, ordered_json::object(), context_, 1);
  EXPECT_EQ(missing.error().message, "config is required");
}

TEST_F(AiEnginesStateTest, BothSlotsDisabledLeaveNoWorkingPipeline) {
  set_key("generative", "sk-gen");
  ASSERT_TRUE(apply(kOpenAi));
  set_key("decision", "sk-dec");  // pending, with nothing to bind it to
  const auto view = apply(kDisabled);
  ASSERT_TRUE(view);
  EXPECT_EQ(ai_pipeline_current(state_), nullptr);
  // A null ai_pipeline_current does not mean the state holds no pipeline: with both slots off an
  // ingest pipeline is still stored.
  EXPECT_NE(*state_.ingest_pipeline.read_ignoring_poison(), nullptr);
  EXPECT_EQ(core::json_write_compact((*view)["active"]), R"({"decision":false,"generative":false})");
  EXPECT_EQ(target(ai::AiSlot::generative), std::nullopt);
  // Disabling a slot drops a bound key, as the line above shows, but a pending one survives.
  EXPECT_EQ(target(ai::AiSlot::decision), "(pending)");
  EXPECT_EQ((*view)["hosts"], ordered_json::array());
}

// Writes the settings straight into the state and calls the rebuild, because apply would validate
// them first and the failing build would not be reached.
TEST_F(AiEnginesStateTest, FailedBuildRecordsItsIssue) {
  // A stored row from before the checks: the decision backend refuses its blank base URL.
  ai::AiSettings s = ai::ai_settings_default();
  s.decision.value = ai::OrvaneLocalDecision{" ", "m"};
  s.user_preferred_lang = "fr";
  *state_.settings.write_ignoring_poison() = s;
  ai_engines_rebuild(state_, &*vault_, context_);
  const auto issues = *state_.issues.read_ignoring_poison();
  ASSERT_FALSE(issues.empty());
  // Other issues may come before it; the failed build's own issue is the last.
  EXPECT_EQ(issues.back(), (core::ConfigIssue{"decision.type", "invalid"}));
  const auto ingest = *state_.ingest_pipeline.read_ignoring_poison();
  ASSERT_TRUE(ingest);
  // The fallback pipeline keeps the language but has the failing decision slot disabled, so one
  // bad engine does not leave ingest without a pipeline.
  EXPECT_EQ(ingest->config.user_preferred_lang, "fr");
  EXPECT_TRUE(std::holds_alternative<ai::SlotDisabled>(ingest->config.decision));
  EXPECT_FALSE(state_.flags.read_ignoring_poison()->decision_active);
  // The callback runs for a failed build too.
  EXPECT_EQ(rebuilds_, 1);
}

TEST_F(AiEnginesStateTest, ForgetKey) {
  set_key("generative", "sk-gen");
  ASSERT_TRUE(apply(kOpenAi));
  const auto view = vadu_ai_forget_key(state_, &*vault_, {{"slot", "generative"}}, context_);
  ASSERT_TRUE(view);
  EXPECT_EQ(target(ai::AiSlot::generative), std::nullopt);
  // The slot's key is missing now: no engine serves it.
  EXPECT_EQ(ai_pipeline_current(state_), nullptr);
  EXPECT_EQ(core::json_write_compact((*view)["active"]), R"({"decision":false,"generative":false})");
  // Forgetting the key leaves the settings alone: they still ask for a provider that needs one,
  // hence the issue.
  EXPECT_EQ(core::json_write_compact((*view)["issues"]), R"([{"field":"generative.api_key","code":"key_missing"}])");
  // No key left: still the view.
  EXPECT_TRUE(vadu_ai_forget_key(state_, &*vault_, {{"slot", "generative"}}, context_));

  // A null vault pointer stands for a closed vault. The slot name is valid here, so the error can
  // come from the vault alone.
  const auto closed = vadu_ai_forget_key(state_, nullptr, {{"slot", "decision"}}, context_);
  ASSERT_FALSE(closed);
  EXPECT_STREQ(closed.error().code, "vault_unavailable");
  EXPECT_EQ(closed.error().message, "the vault is not open");
  // Slot names are matched with their case, so "Decision" is refused.
  EXPECT_EQ(vadu_ai_forget_key(state_, &*vault_, {{"slot", "Decision"}}, context_).error().message,
            "slot must be \"decision\" or \"generative\"");
}

// A disabled slot needs no key, the two local engines may have one, and "byok" and "talsk" must
// have one. The second row mixes them: a local decision engine gives "optional", its generative
// "byok" gives "required".
TEST(AiKeyNeed, Table) {
  struct Case {
    const char* config;
    const char* decision;
    const char* generative;
  };
  const Case cases[] = {
      {R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},"user_preferred_lang":"en"})", "none", "none"},
      {R"({"decision":{"type":"orvane_local","base_url":"http://127.0.0.1:9/","model":"m"},"generative":{"type":"byok","kind":"deep_l"},"user_preferred_lang":"en"})",
       "optional", "required"},
      {R"({"decision":{"type":"talsk","base_url":"https://t.example","model":"m"},"generative":{"type":"local_open_ai_compat","base_url":"http://127.0.0.1:8080/v1","model":"m"},"user_preferred_lang":"en"})",
       "required", "optional"},
  };
  for (const auto& c : cases) {
    const auto s = ai::validate_ai_settings(ordered_json::parse(c.config));
    ASSERT_TRUE(s) << c.config;
    EXPECT_EQ(ai_key_need(*s, ai::AiSlot::decision), c.decision);
    EXPECT_EQ(ai_key_need(*s, ai::AiSlot::generative), c.generative);
  }
}

}  // namespace
}  // namespace pellacrest::hub
