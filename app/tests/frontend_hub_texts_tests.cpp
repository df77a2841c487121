// The hub window's fifteen locale tables: one key set, the same placeholders in every language,
// every text formats for a spread of counts, and every key the page asks for exists (a missing
// one would show the key's name in the window).
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/core_codes.hpp"
#include "receiver/shell/i18n/i18n.hpp"

namespace pellacrest::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path web() { return fs::path(PELLACREST_SOURCE_DIR) / "web"; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json table(std::string_view code) {
  return Json::parse(read(web() / "locales/hub" / (std::string(code) + ".json")), nullptr, false);
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The argument names of a text: "{name}" and "{name, plural, …}" at any depth.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    std::size_t end = open + 1;
    while (end < text.size() && word_char(text[end])) ++end;
    if (end == open + 1 || std::isdigit(static_cast<unsigned char>(text[open + 1]))) continue;
    std::size_t after = end;
    while (after < text.size() && text[after] == ' ') ++after;
    if (after < text.size() && (text[after] == ',' || text[after] == '}')) out.insert(text.substr(open + 1, end - open - 1));
  }
  return out;
}

// The keys the page passes to t() as a literal: t("a.b").
std::vector<std::string> literal_keys(const std::string& source) {
  std::vector<std::string> out;
  for (std::size_t at = source.find("t(\""); at != std::string::npos; at = source.find("t(\"", at + 1)) {
    if (at > 0 && word_char(source[at - 1])) continue;
    const std::size_t close = source.find('"', at + 3);
    if (close == std::string::npos) break;
    const std::string key = source.substr(at + 3, close - at - 3);
    if (key.find('.') != std::string::npos && !key.ends_with(".")) out.push_back(key);
  }
  return out;
}

TEST(FrontendHubTexts, FifteenTablesShareTheKeysAndPlaceholdersOfEnglish) {
  const Json en = table("en");
  ASSERT_TRUE(en.is_object() && !en.empty());
  for (const auto& language : receiver::i18n_languages()) {
    SCOPED_TRACE(std::string(language.code));
    const Json t = table(language.code);
    ASSERT_TRUE(t.is_object()) << "web/locales/hub/" << language.code << ".json is missing or not JSON";
    std::vector<std::string> keys, want;
    for (const auto& [k, v] : t.items()) keys.push_back(k);
    for (const auto& [k, v] : en.items()) want.push_back(k);
    EXPECT_EQ(keys, want) << "the key set or its order differs from en.json";
    for (const auto& [key, value] : en.items()) {
      if (!t.contains(key)) continue;
      ASSERT_TRUE(t[key].is_string()) << key;
      const std::string text = t[key].get<std::string>();
      EXPECT_FALSE(text.empty()) << key;
      EXPECT_NE(text, key) << "untranslated key name";
      EXPECT_EQ(placeholders(text), placeholders(value.get<std::string>())) << key << ": " << text;
    }
  }
}

TEST(FrontendHubTexts, EveryTextFormatsWithoutLeftoversForEveryCount) {
  for (const auto& language : receiver::i18n_languages()) {
    const Json t = table(language.code);
    ASSERT_TRUE(t.is_object()) << language.code;
    for (const auto& [key, value] : t.items()) {
      const std::string text = value.get<std::string>();
      for (const char* n : {"0", "1", "2", "3", "5", "11", "22", "101", "1000000"}) {
        receiver::I18nArgs args;
        for (const auto& name : placeholders(text)) args[name] = n;
        const std::string out = receiver::i18n_format_text(text, args, language.code);
        EXPECT_EQ(out.find_first_of("{}#"), std::string::npos)
            << language.code << " " << key << " with " << n << ": " << out;
      }
    }
  }
}

// The page names most keys literally; the rest it builds from a prefix and a value the core
// answers, so those families are listed here with the values the core can send.
TEST(FrontendHubTexts, EveryKeyThePageUsesIsInTheTable) {
  const Json en = table("en");
  std::string source;
  for (const auto& entry : fs::directory_iterator(web() / "src/hub"))
    if (entry.path().extension() == ".js") source += read(entry.path());
  const auto literals = literal_keys(source);
  for (const auto& key : literals) EXPECT_TRUE(en.contains(key)) << key;
  EXPECT_GT(literals.size(), 150u);

  const std::map<std::string, std::vector<std::string>> families = {
      {"folder.", {"human_inbox", "needs_review", "folder_newsletter", "folder_transactional", "quarantine_spam"}},
      {"nav.", {"accounts", "ai", "search", "setup", "link", "reset"}},
      {"send.", {"queued", "sent", "failed", "bounced"}},
      {"sentCopy.", {"stored", "skipped", "no_sent_folder", "failed"}},
      {"verdict.", {"human", "transactional", "newsletter", "spam", "phishing"}},
      {"skipped.", {"too_large", "unparsable", "fetch_failed"}},
      {"security.", {"tls", "starttls", "unknown"}},
      {"aiType.", {"disabled", "talsk", "gemini_decision", "orvane_local", "local_open_ai_compat", "byok"}},
      {"byok.", {"open_ai", "anthropic", "gemini", "deep_seek", "open_router", "deep_l", "custom_open_ai_compat"}},
      {"proposal.kind.", {"email_account", "email_disconnect", "line_policy", "ai_settings"}},
      {"proposal.state.", {"pending", "confirmed", "applied", "failed", "rejected", "expired"}},
      {"proposal.reason.", {"expired", "client_revoked", "link_off", "interrupted"}},
      {"ai.", {"decision", "generative"}},
      {"health.", {"error", "not_connected"}},
  };
  for (const auto& [prefix, values] : families) {
    EXPECT_NE(source.find("t(\"" + prefix + "\" +"), std::string::npos) << "the page no longer builds " << prefix;
    for (const auto& v : values) EXPECT_TRUE(en.contains(prefix + v)) << prefix + v;
  }
}

// Every code the core can put in front of the person reads as a sentence in every language: the
// codes are taken from the core's own sources and tables (app/tests/core_codes.hpp), so a code
// added there without a text fails here.
TEST(FrontendHubTexts, EveryCodeTheCoreSendsHasATextInEveryTable) {
  const auto codes = window_codes::core_codes(PELLACREST_SOURCE_DIR);
  // The extraction must keep finding the known families; an empty set would pass vacuously.
  for (const char* known : {"settings_invalid", "keystore_waiting", "auth_failed", "model_not_found", "storage_error"})
    EXPECT_TRUE(codes.errors.contains(known)) << known;
  for (const char* known : {"base_url_not_allowed", "https_required", "invalid_url", "key_in_config", "not_local",
                            "out_of_range", "unknown_kind", "unknown_type", "port_invalid"})
    EXPECT_TRUE(codes.issues.contains(known)) << known;
  for (const char* known : {"composed", "threading_headers_set", "smtp_accepted", "sent_copy_stored", "fetched", "parsed",
                            "triaged", "translation_skipped"})
    EXPECT_TRUE(codes.steps.contains(known)) << known;

  for (const auto& language : receiver::i18n_languages()) {
    SCOPED_TRACE(std::string(language.code));
    const Json t = table(language.code);
    ASSERT_TRUE(t.is_object());
    for (const auto& [prefix, set] : std::vector<std::pair<std::string, const std::set<std::string>*>>{
             {"error.", &codes.errors}, {"issue.", &codes.issues}, {"trace.", &codes.steps}})
      for (const auto& code : *set) EXPECT_TRUE(t.contains(prefix + code)) << prefix + code << " has no text";
  }
}

// A working account is not told apart from an action in progress by an ellipsis alone.
TEST(FrontendHubTexts, AHealthyAccountReadsOtherThanTheProgressText) {
  for (const auto& language : receiver::i18n_languages()) {
    const Json t = table(language.code);
    ASSERT_TRUE(t.is_object()) << language.code;
    std::string working = t["common.working"].get<std::string>();
    for (const std::string dots : {"…", "...", "。", "."})
      if (working.ends_with(dots)) working.resize(working.size() - dots.size());
    EXPECT_NE(t["account.healthy"].get<std::string>(), working) << language.code;
  }
}

}  // namespace
}  // namespace pellacrest::app
