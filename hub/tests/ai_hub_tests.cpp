// The AI commands over a whole hub state (in-memory store, real vault in a temporary folder),
// and the draft-side argument checks and reply context.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "hub/ai_state/ai_draft_args.hpp"
#include "hub/ai_state/ai_hub.hpp"
#include "core/json_write.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Needs a generative key, so applying it succeeds or fails by what the vault holds.
constexpr const char* kOpenAi =
    R"({"decision":{"type":"disabled"},"generative":{"type":"byok","kind":"open_ai","model":"gpt-x"},"user_preferred_lang":"de"})";

// Runs the commands through a hub handle, so they take the vault's lock themselves. The rebuild
// callback is replaced by a probe that records whether that lock was free.
class AiHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pellacrest-aihub-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto store = hub::hub_store_open_in_memory();
    ASSERT_TRUE(store);
    // The store moves into the hub, which owns it from here on; the vault stays closed until a
    // test calls open_vault.
    hub_ = hub_runtime_build(rt_, "ws", "dev", hub::DeviceProfile::desktop_ac, std::move(*store));
    hub_ai_state(*hub_).wiring.lock_ignoring_poison()->hub_rebuild_pipeline = [this] {
      // The vault's lock must be free by now: another command could be waiting on it.
      auto taken = std::make_shared<std::promise<void>>();
      // The promise is shared with the thread, so it still exists if the wait below times out and
      // this callback returns before the thread gets the lock.
      std::future<void> done = taken->get_future();
      // The lock is tried from another thread, since trying it here would block for good if the
      // calling command still held it. The thread is detached for the same reason: a join would
      // hang. Its own copy of the handle keeps the hub alive.
      std::thread([hub = hub_, taken] {
        (void)hub->vault.lock_ignoring_poison();
        // Reached once the lock was taken; the guard is a temporary, so the lock is already
        // released again.
        taken->set_value();
      }).detach();
      // A lock still held shows up as false after five seconds, so the test fails instead of
      // hanging.
      vault_free_at_rebuild_.push_back(done.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    };
  }
  void TearDown() override {
    // Closes the vault before its folder is removed. Resetting an empty optional does nothing, so
    // tests that never opened the vault pass through here as well.
    hub_->vault.lock_ignoring_poison()->reset();
    fs::remove_all(dir_);
  }
  // Kept out of SetUp so that a test can also run against a closed vault.
  void open_vault() {
    auto v = hub::vault_open(dir_ / "vault.db", core::SecretBytes(core::Bytes(32, 7)));
    ASSERT_TRUE(v);
    hub_->vault.lock_ignoring_poison()->emplace(std::move(*v));
  }
  // The slot must be present in the view: operator[] on a const JSON object does not add a missing
  // key.
  std::string keys_of(const ordered_json& view, const char* slot) {
    return core::json_write_compact(view["keys"][slot]);
  }

  core::Runtime rt_;
  fs::path dir_;
  HubStateHandle hub_;
  // One entry per rebuild, so its length also tells how many rebuilds ran.
  std::vector<bool> vault_free_at_rebuild_;
};

// A hub that failed to start still has a handle. Each of the four commands must answer with the
// start failure, not with an error of its own such as a closed vault.
TEST_F(AiHubTest, StoreGateFailureIsEveryCommandsAnswer) {
  HubStateHandle failed = hub_runtime_start_in_memory(rt_, HubStartParams{"ws", "dev", {}},
                                                      hub_start_failed("key_lost", "the store key is gone"));
  const ordered_json slot = {{"slot", "generative"}};
  const std::vector<std::expected<ordered_json, core::AppError>> answers = {
      ai_settings_view_checked(*failed),
      ai_slot_key_set(*failed, {{"slot", "generative"}, {"key", "sk-x"}}, 1),
      ai_settings_apply(*failed, {{"config", ordered_json::parse(kOpenAi)}}, 1),
      vadu_ai_forget_key(*failed, slot),
  };
  for (const auto& a : answers) {
    ASSERT_FALSE(a);
    EXPECT_STREQ(a.error().code, "key_lost");
  }
  // Reading the current settings does not fail: it gives the defaults. Comparing the index checks
  // which alternative is held, not its contents.
  EXPECT_EQ(ai_settings_current(*failed)->generative.value.index(), ai::ai_settings_default().generative.value.index());
}

// Reading works without a vault and shows no keys, while storing a key is an error, so the caller
// learns that it was not kept.
TEST_F(AiHubTest, ClosedVaultShowsNoKeysAndRefusesToStoreOne) {
  const auto view = ai_settings_view_checked(*hub_);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ((*view)["ok"], true);
  EXPECT_EQ(keys_of(*view, "generative"), R"({"hasKey":false,"keyPending":false})");
  const auto set = ai_slot_key_set(*hub_, {{"slot", "generative"}, {"key", "sk-x"}}, 1);
  ASSERT_FALSE(set);
  EXPECT_STREQ(set.error().code, "vault_unavailable");
  EXPECT_EQ(set.error().message, "the vault is not open");
}

TEST_F(AiHubTest, KeyPendingThenBoundOnApplyThenForgotten) {
  open_vault();
  // A text that would not occur in an answer by chance, so finding it later proves that a key
  // leaked.
  const char* sentinel = "sk-SENTINEL-4242";
  std::string answers;
  // Collects the answers of the commands as text for the search at the end; an answer not recorded
  // here is not covered by it.
  auto record = [&answers](const ordered_json& a) { answers += core::json_write_compact(a); };

  // The spaces around the key must be gone when it is read back below.
  const auto set = ai_slot_key_set(*hub_, {{"slot", "generative"}, {"key", std::string("  ") + sentinel + " "}}, 1000);
  ASSERT_TRUE(set) << set.error().message;
  record(*set);
  auto view = ai_settings_view_checked(*hub_);
  ASSERT_TRUE(view);
  record(*view);
  // A pending key does not count as a key: hasKey stays false until apply binds it.
  EXPECT_EQ(keys_of(*view, "generative"), R"({"hasKey":false,"keyPending":true})");

  const auto applied = ai_settings_apply(*hub_, {{"config", ordered_json::parse(kOpenAi)}}, 2000);
  ASSERT_TRUE(applied) << applied.error().message;
  record(*applied);
  EXPECT_EQ(keys_of(*applied, "generative"), R"({"hasKey":true,"keyPending":false})");
  EXPECT_EQ(core::json_write_compact((*applied)["active"]), R"({"decision":false,"generative":true})");
  EXPECT_EQ((*applied)["setByUser"], true);
  ASSERT_TRUE(ai_pipeline_current(*hub_));
  const auto keys = ai_slot_keys_resolve(*hub_, *ai_settings_current(*hub_), false);
  ASSERT_TRUE(keys.generative);
  // Shows that the bound key can be read back in full and trimmed, so its absence from the answers
  // is not due to a lost key.
  EXPECT_EQ(std::string(core::as_chars(keys.generative->view())), sentinel);

  const auto forgot = vadu_ai_forget_key(*hub_, {{"slot", "generative"}});
  ASSERT_TRUE(forgot) << forgot.error().message;
  record(*forgot);
  EXPECT_EQ(keys_of(*forgot, "generative"), R"({"hasKey":false,"keyPending":false})");
  EXPECT_EQ((*forgot)["active"]["generative"], false);
  EXPECT_FALSE(ai_pipeline_current(*hub_));

  // Two rebuilds, one for the apply and one for the forget, each with the vault's lock free.
  // Storing the pending key caused none.
  EXPECT_EQ(vault_free_at_rebuild_, (std::vector<bool>{true, true}));
  // Searches for the middle part alone, so a shortened or partly masked key would be found too.
  EXPECT_EQ(answers.find("SENTINEL"), std::string::npos);
}

// Both refusals, no configuration and no key, must come before any effect: no rebuild ran and the
// settings are still not marked as set by the user.
TEST_F(AiHubTest, RefusedApplyChangesNothing) {
  open_vault();
  const auto missing = ai_settings_apply(*hub_, ordered_json::object(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "config is required");
  // The vault is open here, so the refusal is about the absent key and not about the vault.
  const auto no_key = ai_settings_apply(*hub_, {{"config", ordered_json::parse(kOpenAi)}}, 1);
  ASSERT_FALSE(no_key);
  EXPECT_STREQ(no_key.error().code, "ai_config_invalid");
  EXPECT_TRUE(vault_free_at_rebuild_.empty());
  const auto view = ai_settings_view_checked(*hub_);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["setByUser"], false);
}

// ---- draft arguments ----

TEST(AiDraftArgs, LanguageTagArgument) {
  const std::string msg = R"(targetLang must be a language tag such as "en" or "pt-BR")";
  struct Case {
    const char* args;
    std::optional<std::string> tag;  // none: the failure
  };
  // Space around a tag is trimmed, but an underscore is not turned into a hyphen. An empty tag, a
  // number, an absent field and arguments that are not an object share one failure. {} means no
  // tag is expected, which is not the same as an empty tag.
  const Case cases[] = {
      {R"({"targetLang":"pt-BR"})", "pt-BR"}, {R"({"targetLang":"  en \n"})", "en"},
      {R"({"targetLang":"pt_BR"})", {}},      {R"({"targetLang":""})", {}},
      {R"({"targetLang":5})", {}},            {R"({})", {}},
      {R"("en")", {}},
  };
  for (const auto& c : cases) {
    const auto got = lang_tag_required(ordered_json::parse(c.args), "targetLang");
    if (c.tag) {
      ASSERT_TRUE(got) << c.args;
      EXPECT_EQ(*got, *c.tag);
    } else {
      ASSERT_FALSE(got) << c.args;
      EXPECT_STREQ(got.error().code, "invalid_request");
      EXPECT_EQ(got.error().message, msg);
    }
  }
}

TEST(AiDraftArgs, TranslationAskedWithASend) {
  const std::string text_msg = "useTranslation.text must be 1..200000 characters, not blank";
  const std::string lang_msg = R"(targetLang must be a language tag such as "en" or "pt-BR")";
  std::string max_chars;
  // The limit counts characters, not bytes: this text is exactly at it and passes, while one more
  // "a" makes 200001 and fails.
  for (int i = 0; i < 200000; ++i) max_chars += "\xC3\xA9";  // 200000 scalars, 400000 bytes
  struct Case {
    ordered_json args;
    // With an empty error, std::nullopt means that no translation was asked for, which is a
    // success.
    std::optional<DraftTranslation> want;
    std::string error;  // empty: success
  };
  // An absent or null useTranslation asks for nothing. The language is trimmed, but the text keeps
  // its spaces, since it is what gets sent. The bare string "de" has neither field and gets the
  // language message.
  const std::vector<Case> cases = {
      {ordered_json::object(), std::nullopt, ""},
      {{{"useTranslation", nullptr}}, std::nullopt, ""},
      {{{"useTranslation", {{"targetLang", " de "}, {"text", "  Hallo \n"}}}}, DraftTranslation{"de", "  Hallo \n"}, ""},
      {{{"useTranslation", {{"targetLang", "fr"}, {"text", max_chars}}}}, DraftTranslation{"fr", max_chars}, ""},
      {{{"useTranslation", {{"targetLang", "fr"}, {"text", max_chars + "a"}}}}, std::nullopt, text_msg},
      {{{"useTranslation", {{"targetLang", "fr"}, {"text", " \t\n"}}}}, std::nullopt, text_msg},
      {{{"useTranslation", {{"targetLang", "fr"}}}}, std::nullopt, text_msg},
      {{{"useTranslation", {{"targetLang", "pt_BR"}, {"text", "x"}}}}, std::nullopt, lang_msg},
      {{{"useTranslation", "de"}}, std::nullopt, lang_msg},
  };
  // Failures are labelled by index, because some arguments are far too long to print.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = draft_translate_check(cases[i].args);
    if (cases[i].error.empty()) {
      ASSERT_TRUE(got) << i << ": " << got.error().message;
      EXPECT_EQ(*got, cases[i].want) << i;
    } else {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error().message, cases[i].error) << i;
    }
  }
}

// A tiny store: messages by id, threads newest first, keys "ch_<n>:<thread>".
struct FakeMail {
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, DraftSourceMessage, std::less<>> messages;
  std::map<std::string, std::vector<DraftSourceMessage>, std::less<>> threads;  // "account|thread"
  // The first two functions hold a pointer to this object, so it must outlive the lookup.
  DraftSourceLookup lookup() const {
    return {
        [this](std::string_view id) -> std::optional<DraftSourceMessage> {
          auto it = messages.find(id);
          if (it == messages.end()) return std::nullopt;
          return it->second;
        },
        [this](std::string_view account, std::string_view thread) {
          auto it = threads.find(std::string(account) + "|" + std::string(thread));
          // An unknown thread is an empty list, not an error.
          return it == threads.end() ? std::vector<DraftSourceMessage>() : it->second;
        },
        [](std::string_view key) -> std::optional<std::pair<std::string, std::string>> {
          const auto colon = key.find(':');
          // Splits at the first colon: "ch_1:t1" gives "ch_1" and "t1". A key without a colon,
          // without the "ch_" prefix or with nothing after the colon does not split.
          if (colon == std::string_view::npos || !key.starts_with("ch_") || colon + 1 == key.size()) return std::nullopt;
          return std::pair<std::string, std::string>(key.substr(0, colon), key.substr(colon + 1));
        },
    };
  }
};

// The named message is used first, if it is incoming and of the draft's account; otherwise the
// newest incoming message of the thread is taken.
TEST(AiDraftArgs, ReplyContextOfADraft) {
  FakeMail mail;
  // Holds both a CRLF and a lone CR; each must become one "\n", and the outer spaces must go.
  mail.messages["in"] = {"ch_1", "  Offer ", "Hello\r\nworld\rend  ", false};
  mail.messages["out"] = {"ch_1", "Re: Offer", "our answer", true};
  mail.messages["other"] = {"ch_2", "Other", "other account", false};
  mail.messages["blank"] = {"ch_1", "Blank", " \r\n\t ", false};
  mail.messages["nosubject"] = {"ch_1", "   ", "body", false};
  // 3999 + 1 + 1000 makes 5000 characters. The cut at 4000 keeps the "a"s and the space, and
  // trimming then drops the space, so 3999 remain.
  mail.messages["long"] = {"ch_1", "Long", std::string(3999, 'a') + " " + std::string(1000, 'b'), false};
  // The newest message is outgoing, so the search has to pass over it to reach the incoming one.
  mail.threads["ch_1|t1"] = {{"ch_1", "Re: Offer", "mine", true}, {"ch_1", "Offer", "thread incoming", false}};
  std::vector<DraftSourceMessage> all_out(20, DraftSourceMessage{"ch_1", "S", "sent", true});
  mail.threads["ch_1|t2"] = all_out;

  // The account is fixed to "ch_1", so "ch_2" in a message or thread key always means another
  // account.
  auto draft = [](std::optional<std::string> from, std::optional<std::string> thread) {
    hub::StoredDraft d;
    d.channel_account_id = "ch_1";
    d.recipient_from_message_id = std::move(from);
    d.thread_key = std::move(thread);
    return d;
  };
  struct Case {
    const char* name;
    bool on;
    hub::StoredDraft d;
    std::optional<std::string> want;
  };
  // An absent source gives std::nullopt and so does a blank text, whereas a blank subject is
  // replaced by "(no subject)" because the text is still worth using.
  const std::vector<Case> cases = {
      {"named incoming", true, draft("in", "ch_1:t1"), "Subject: Offer\n\nHello\nworld\nend"},
      {"off", false, draft("in", "ch_1:t1"), std::nullopt},
      {"outgoing named falls back to thread", true, draft("out", "ch_1:t1"), "Subject: Offer\n\nthread incoming"},
      {"other account falls back", true, draft("other", "ch_1:t1"), "Subject: Offer\n\nthread incoming"},
      {"unknown id, no thread", true, draft("nope", std::nullopt), std::nullopt},
      {"thread of another account", true, draft(std::nullopt, "ch_2:t1"), std::nullopt},
      {"key that does not split", true, draft(std::nullopt, "t1"), std::nullopt},
      {"all outgoing", true, draft(std::nullopt, "ch_1:t2"), std::nullopt},
      {"blank text", true, draft("blank", std::nullopt), std::nullopt},
      {"blank subject", true, draft("nosubject", std::nullopt), "Subject: (no subject)\n\nbody"},
      {"cut at 4000 then trimmed", true, draft("long", std::nullopt), "Subject: Long\n\n" + std::string(3999, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(draft_translation_source(c.on, c.d, mail.lookup()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pellacrest::hub
