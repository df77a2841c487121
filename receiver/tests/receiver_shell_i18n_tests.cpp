// The locale tables as shipped and the message format over them.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/shell/i18n/i18n.hpp"

namespace pellacrest::receiver {
namespace {

// Argument names a text uses: "{name}" placeholders and the names of plural blocks.
std::set<std::string> argument_names(std::string_view text) {
  std::set<std::string> names;
  // The search moves on by one character and not past the closing brace, so names nested in a
  // plural case are found too, such as {who} in "one {# file from {who}}".
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    std::size_t end = text.find_first_of("{},", open + 1);
    // Another brace before any "}" or "," means this one opens a body with nested parts, not a
    // name. The scan reaches the inner brace by itself.
    if (end == std::string_view::npos || text[end] == '{') continue;
    std::string name(text.substr(open + 1, end - open - 1));
    bool word = !name.empty();
    // The cast is needed because the texts hold UTF-8 bytes above 127, and isalnum is undefined
    // for negative values.
    for (char c : name) word = word && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    // A comma counts only when it begins ", plural,". In "{count, plural, one {# file} other {#
    // files}}" the result is just "count", since "# file" has a character that no name may hold.
    if (word && (text[end] == '}' || text.substr(end).starts_with(", plural,"))) names.insert(name);
  }
  return names;
}

// The selectors of every plural block in a text, block by block.
std::vector<std::set<std::string>> plural_selectors(std::string_view text) {
  std::vector<std::set<std::string>> blocks;
  for (std::size_t mark = text.find(", plural,"); mark != std::string_view::npos;
       mark = text.find(", plural,", mark + 1)) {
    std::set<std::string> selectors;
    // Skips the nine characters of ", plural,".
    std::size_t at = mark + 9;
    for (;;) {
      std::size_t open = text.find('{', at);
      std::size_t close_block = text.find('}', at);
      // A "}" ahead of the next "{" closes the plural block. For " one {# file} other {# files}}"
      // the loop collects "one" and "other" and then stops at the last brace.
      if (open == std::string_view::npos || close_block < open) break;
      std::string selector(text.substr(at, open - at));
      selector.erase(0, selector.find_first_not_of(' '));
      selector.erase(selector.find_last_not_of(' ') + 1);
      selectors.insert(selector);
      // Counts braces so that a placeholder inside a case body does not end the body early. An
      // unclosed body runs to the end of the text, and the next search then finds nothing.
      int depth = 0;
      std::size_t i = open;
      for (; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) break;
      }
      at = i + 1;
    }
    blocks.push_back(selectors);
  }
  return blocks;
}

// Finds a language's cases by trying numbers instead of keeping a second list of rules. One
// million is tried separately because French has "many" there, which no number up to 1000 reaches.
// "other" is there from the start, as every block must have it.
std::set<std::string> categories_of(std::string_view code) {
  std::set<std::string> out{"other"};
  for (std::uint64_t n = 0; n <= 1000; ++n) out.insert(std::string(i18n_plural_category(code, n)));
  out.insert(std::string(i18n_plural_category(code, 1000000)));
  return out;
}

TEST(I18nTables, EveryLanguageHoldsEnglishKeysPlaceholdersAndItsPluralCases) {
  const auto& tables = i18n_tables();
  // The counts are fixed on purpose: a new language or text has to change them here as well.
  ASSERT_EQ(i18n_languages().size(), 15u);
  ASSERT_EQ(tables.size(), 15u);
  const LocaleTable& en = tables.at("en");
  ASSERT_EQ(en.size(), 256u);
  for (const Language& language : i18n_languages()) {
    SCOPED_TRACE(std::string(language.code));
    auto it = tables.find(language.code);
    ASSERT_NE(it, tables.end());
    const LocaleTable& table = it->second;
    // Equal sizes, together with each English key being found below, mean that the key sets are
    // the same.
    ASSERT_EQ(table.size(), en.size());
    const auto categories = categories_of(language.code);
    for (const auto& [key, english] : en) {
      SCOPED_TRACE(key);
      auto text = table.find(key);
      ASSERT_NE(text, table.end());
      EXPECT_FALSE(text->second.empty());
      EXPECT_FALSE(text->second.starts_with("⟦"));
      // Names are compared as sets, so a translation may reorder or repeat a placeholder but not
      // drop or rename one.
      EXPECT_EQ(argument_names(text->second), argument_names(english));
      auto blocks = plural_selectors(text->second);
      EXPECT_EQ(blocks.size(), plural_selectors(english).size());
      // The cases must match exactly. A missing case fails, and so does one the language never
      // uses or an exact one such as "=0".
      for (const auto& selectors : blocks) EXPECT_EQ(selectors, categories);
    }
  }
  // The two plural texts and every placeholder the tables carry.
  std::set<std::string> plural_keys;
  for (const auto& [key, text] : en) {
    if (!plural_selectors(text).empty()) plural_keys.insert(key);
  }
  EXPECT_EQ(plural_keys, (std::set<std::string>{"notify.files.body", "pairing.expiresIn"}));
}

TEST(I18nFormat, LookupsAndMessageCases) {
  struct Case {
    std::string locale;
    std::string key;
    I18nArgs args;
    std::string expected;
  };
  // The Polish pair shows the rule and not just the last digit: 22 takes the "few" form, while 12
  // takes "many". "de-AT" gets English although German has a table, because formatting looks up
  // the code as given; shortening tags is done by i18n_normalize_tag.
  const std::vector<Case> cases = {
      {"en", "notify.files.body", {{"count", "1"}, {"first", "a.pdf"}}, "1 file received: a.pdf"},
      {"en", "notify.files.body", {{"count", "3"}, {"first", "a.pdf"}}, "3 files received, starting with a.pdf"},
      {"en", "tray.tooltip", {{"status", "Offline"}}, "Pellacrest Receiver: Offline"},
      {"en", "pairing.expiresIn", {{"minutes", "1"}}, "The code works for one more minute."},
      {"en", "pairing.expiresIn", {{"minutes", "4"}}, "The code works for 4 more minutes."},
      {"de", "tray.open", {}, "Öffnen"},
      {"pl", "notify.files.body", {{"count", "22"}, {"first", "x"}}, "Odebrano 22 pliki, pierwszy: x"},
      {"pl", "notify.files.body", {{"count", "12"}, {"first", "x"}}, "Odebrano 12 plików, pierwszy: x"},
      // No table for the locale: English texts.
      {"xx", "tray.quit", {}, "Quit"},
      {"de-AT", "tray.quit", {}, "Quit"},
      // A key missing everywhere is the key itself, unformatted.
      {"de", "tray.nothing", {}, "tray.nothing"},
      {"en", "{tray.nothing}", {}, "{tray.nothing}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n_format(c.locale, c.key, c.args), c.expected) << c.locale << " " << c.key;
  }
  EXPECT_EQ(i18n_text("fr", "tray.quit"), "Quitter");
  // The ten characters are exactly "Port 8443 ", so this checks the inserted value and leaves the
  // rest of the wording free.
  EXPECT_EQ(i18n_text_with("en", "onsite.errorPortInUse", "port", "8443").substr(0, 10), "Port 8443 ");
}

TEST(I18nFormat, TextRules) {
  const std::string files = "{count, plural, =0 {none} one {# file} other {# files}}";
  struct Case {
    std::string text;
    I18nArgs args;
    std::string locale;
    std::string expected;
  };
  // A count chooses a case only if it parses as an unsigned 64-bit number after trimming: "+1"
  // does, while "-1", "abc" and 18446744073709551616, one above the maximum, take "other". A
  // missing value is empty in a plural block, but a plain {name} falls back to its own name.
  // Malformed or unclosed braces stay in the text as they are.
  const std::vector<Case> cases = {
      {files, {{"count", "0"}}, "en", "none"},  // the exact case wins over the category
      {files, {{"count", "1"}}, "en", "1 file"},
      {files, {{"count", "abc"}}, "en", "abc files"},
      {files, {}, "en", " files"},  // a missing argument is an empty value
      {files, {{"count", " 1 "}}, "en", " 1  file"},  // trimmed to choose, untrimmed for "#"
      {files, {{"count", "+1"}}, "en", "+1 file"},
      {files, {{"count", "-1"}}, "en", "-1 files"},
      {files, {{"count", "18446744073709551616"}}, "en", "18446744073709551616 files"},
      {"{n, plural, one {# a} few {# b} other {# c}}", {{"n", "0"}}, "ro", "0 b"},
      {"{n, plural, one {# a} few {# b} other {# c}}", {{"n", "0"}}, "xx", "0 c"},
      {"{n, plural, one {x}}", {{"n", "2"}}, "en", ""},  // no "other" case: empty body
      {"Got {n, plural, one {# file from {who}} other {# files}}!", {{"n", "1"}, {"who", "Ann"}}, "en",
       "Got 1 file from Ann!"},
      {"Hello {name}", {}, "en", "Hello name"},
      {"Hello { name }", {{"name", "Ann"}}, "en", "Hello Ann"},
      {"keep {a b} and {", {{"a", "x"}}, "en", "keep {a b} and {"},
      {"{n, plural, one {unclosed}", {{"n", "1"}}, "en", "{n, plural, one {unclosed}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n_format_text(c.text, c.args, c.locale), c.expected) << c.text;
  }
  // A value that itself holds plural syntax is inserted, not expanded without end.
  const std::string looping = "{n, plural, other {#}}";
  std::string out = i18n_format_text(looping, {{"n", looping}}, "en");
  // Only a bound is checked. The 22-character text inserted once stays far below 200, while
  // repeated expansion would pass it.
  EXPECT_LT(out.size(), 200u);
}

TEST(I18nPlural, CategoriesByRule) {
  struct Case {
    std::string locale;
    std::vector<std::uint64_t> numbers;
    std::string category;
  };
  // The numbers sit at the edges of the rules. Arabic goes by the last two digits: 1003 and 110
  // give 3 and 10, "few"; 111 gives 11, "many"; 100 to 102 give 0 to 2, "other". Romanian 101 is
  // "few" but 100 is "other". French 1000000 is "many", and one more is "other".
  const std::vector<Case> cases = {
      {"pl", {2, 3, 4, 22}, "few"},     {"pl", {12, 13, 14, 5, 0}, "many"}, {"pl", {1}, "one"},
      {"ro", {0, 101, 19}, "few"},      {"ro", {100, 20}, "other"},         {"ro", {1}, "one"},
      {"fr", {0, 1}, "one"},            {"fr", {1000000}, "many"},          {"fr", {1000001, 2}, "other"},
      {"pt-BR", {0}, "one"},            {"es", {0, 2}, "other"},            {"it", {2000000}, "many"},
      {"ar", {0}, "zero"},              {"ar", {2}, "two"},                 {"ar", {3, 110, 1003}, "few"},
      {"ar", {11, 99, 111}, "many"},    {"ar", {100, 101, 102}, "other"},   {"he", {2}, "two"},
      {"he", {3, 20}, "other"},         {"ja", {1}, "other"},               {"zh-Hant", {1}, "other"},
      {"de", {1}, "one"},               {"xx", {0, 2}, "other"},
  };
  for (const auto& c : cases) {
    for (auto n : c.numbers) EXPECT_EQ(i18n_plural_category(c.locale, n), c.category) << c.locale << " " << n;
  }
}

TEST(I18nChoice, NormalizeAndPick) {
  // Case, region and either separator are ignored, the old code "iw" becomes "he", and Portuguese
  // of any region becomes "pt-BR", the code of its table. A tag with nothing before its first
  // separator gives no code, even if a known one follows.
  const std::vector<std::pair<std::string, std::optional<std::string>>> tags = {
      {"de-AT", "de"}, {"zh-Hant-TW", "zh"}, {"en_GB", "en"}, {"pt-PT", "pt-BR"}, {"PT", "pt-BR"},
      {"iw", "he"},    {"FR", "fr"},         {"", std::nullopt}, {"-de", std::nullopt}, {"xx", std::nullopt},
  };
  for (const auto& [tag, code] : tags) EXPECT_EQ(i18n_normalize_tag(tag), code) << tag;

  const std::vector<std::string> fr_en{"fr-CA", "en-US"};
  const std::vector<std::string> none{"xx", "C"};
  EXPECT_EQ(i18n_pick_table("auto", fr_en), "fr");
  // The setting goes through the same normalizing as the system tags, so an old code works even
  // with an empty list.
  EXPECT_EQ(i18n_pick_table("iw", {}), "he");
  EXPECT_EQ(i18n_pick_table("auto", none), "en");
  EXPECT_EQ(i18n_pick_table("xx", fr_en), "fr");  // a setting without a table falls through
  EXPECT_EQ(i18n_pick_table("ja", fr_en), "ja");
}

TEST(I18nChoice, SystemLanguagesFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
    std::string picked;
  };
  // Values lose their encoding and modifier, and "_" becomes "-". LANGUAGE is a list whose "C",
  // "POSIX" and empty entries are dropped, and the locale from the other variables is added after
  // it. An empty LC_ALL counts as unset, so LANG is used, but LC_ALL=C hides a German LANG and
  // leaves the default, English.
  const std::vector<Case> cases = {
      {{{"LANGUAGE", "fr_CA:en_US"}}, {"fr-CA", "en-US"}, "fr"},
      {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, {"en"}, "en"},  // the first set one decides
      {{{"LANG", "pt_PT.UTF-8"}}, {"pt-PT"}, "pt-BR"},
      {{{"LC_MESSAGES", "de_DE.UTF-8@euro"}, {"LANG", "ja_JP"}}, {"de-DE"}, "de"},
      {{{"LANGUAGE", "C:POSIX::xx"}, {"LC_ALL", ""}, {"LANG", "ko_KR"}}, {"xx", "ko-KR"}, "ko"},
      {{}, {"en"}, "en"},
  };
  for (const auto& c : cases) {
    // Answers null for a variable that is not in the map, as getenv does, which keeps "unset"
    // apart from "set but empty". The pointers stay valid because the case outlives the call.
    auto got = i18n_resolve_locale([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.languages);
    EXPECT_EQ(i18n_pick_table("auto", got), c.picked);
  }
}

TEST(I18nChoice, CurrentLocaleStartsEnglishAndFollowsTheReceiver) {
  // The current locale is shared by the whole process, so this holds only while nothing has set it
  // earlier. The empty string at the end puts English back for later tests.
  EXPECT_EQ(i18n_current_locale(), "en");
  i18n_set_current_locale("de");
  EXPECT_EQ(i18n_current_locale(), "de");
  i18n_set_current_locale("");
  EXPECT_EQ(i18n_current_locale(), "en");
}

}  // namespace
}  // namespace pellacrest::receiver
