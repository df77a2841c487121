// The receiver window's own formatter (web/src/common/i18n.js, run by Node) against the native
// one: every key of the fifteen tables for a spread of counts, and the edge texts of the format.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "receiver/shell/i18n/i18n.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::app {
namespace {

using Json = nlohmann::ordered_json;

// Arguments other than the two numeric ones. Each is filled with its own name in guillemets, so
// "code" becomes «code» and a placeholder filled from the wrong argument shows up in the
// comparison.
const std::vector<std::string> kNames = {"code", "verify", "version", "id",   "org",  "name",   "file",
                                         "room", "from",   "folder",  "first", "port", "handle", "status"};

// Node runs once for everything and prints one JSON object, indexed by language, then count, then
// key, with the extra texts under "texts". The native formatter then recomputes each entry with
// the same arguments.
TEST(FrontendI18n, WindowFormatterEqualsTheNativeOneForEveryKeyAndCount) {
  REQUIRE_PEER(!pellacrest::testing::find_node().empty(), "node (scripts/install-deps)");
  const std::vector<std::string> counts = {"0", "1", "2", "3", "5", "11", "12", "22", "101", "1000000"};
  // Texts the tables do not hold: exact cases, a value that is no number, odd placeholders.
  const Json texts = Json::array({
      {"{count, plural, =0 {none} one {# file} other {# files}}", "en", "0"},
      {"{count, plural, =0 {none} one {# file} other {# files}}", "en", "abc"},
      {"{count, plural, one {# plik} few {# pliki} many {# plików} other {# pliku}}", "pl", "22"},
      {"{count, plural, one {# plik} few {# pliki} many {# plików} other {# pliku}}", "pl", "14"},
      {"{count, plural, few {a} one {b} other {c}}", "ro", "101"},
      {"{count, plural, one {#} many {m} other {o}}", "fr", "1000001"},
      {"{count, plural, one {#} other {o}}", "xx", "+1"},
      {"{count, plural, one {#} other {o}}", "en", " 1 "},
      {"{count, plural, one {#} other {o}}", "en", "18446744073709551616"},
      {"{name} and {a b} and { name } and {", "en", "1"},
      {"{count, plural, one {{name} once} other {{name} # times}} left", "he", "2"},
  });
  // The script takes its arguments by position: the web directory, the extra texts as one JSON
  // string, then the counts.
  std::vector<std::string> args = {std::string(PELLACREST_SOURCE_DIR) + "/web", texts.dump()};
  args.insert(args.end(), counts.begin(), counts.end());
  const std::string out = pellacrest::testing::run_node_script(std::string(PELLACREST_SOURCE_DIR) + "/tests/node/window_i18n_format.mjs", args);
  // Parsing without exceptions turns bad output into a discarded value, which is no object, so the
  // assertion below can print what Node wrote.
  const Json js = Json::parse(out, nullptr, false);
  ASSERT_TRUE(js.is_object()) << out.substr(0, 2000);

  std::size_t compared = 0;
  for (const auto& language : receiver::i18n_languages()) {
    const std::string code(language.code);
    ASSERT_TRUE(js.contains(code)) << code;
    for (const auto& count : counts) {
      receiver::I18nArgs a{{"count", count}, {"minutes", count}};
      for (const auto& n : kNames) a[n] = "«" + n + "»";
      const Json& formatted = js[code][count];
      // The loop below walks only the keys Node returned, so a key missing there would go
      // uncompared without this size check.
      ASSERT_EQ(formatted.size(), receiver::i18n_tables().at("en").size()) << code;
      for (const auto& [key, text] : formatted.items()) {
        EXPECT_EQ(text.get<std::string>(), receiver::i18n_format(code, key, a)) << code << " " << key << " " << count;
        ++compared;
      }
    }
  }
  // 15 languages × 10 counts × 256 keys = 38400 comparisons. Adding a language or a key means
  // changing these numbers.
  EXPECT_EQ(compared, 15u * counts.size() * 256u);

  ASSERT_EQ(js["texts"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each row holds text, language and count, and results are matched by position. The script has
    // to fill {name} with the same "N".
    receiver::I18nArgs a{{"count", texts[i][2].get<std::string>()}, {"name", "N"}};
    EXPECT_EQ(js["texts"][i].get<std::string>(),
              receiver::i18n_format_text(texts[i][0].get<std::string>(), a, texts[i][1].get<std::string>()))
        << texts[i].dump();
  }
}

}  // namespace
}  // namespace pellacrest::app
