// The language guess by script and by stop words, and language code comparison.
#include <gtest/gtest.h>

#include "ai/lang/language_guess.hpp"

namespace pellacrest::ai {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DetectLanguage, Table) {
  const std::string han = "\xE4\xB8\xAD";    // U+4E2D
  const std::string kana = "\xE3\x81\x82";   // U+3042
  const std::string hebrew = "\xD7\x90";     // U+05D0
  const std::string arabic = "\xD8\xA7";     // U+0627
  const std::string hangul = "\xEA\xB0\x80"; // U+AC00
  struct Case {
    std::string text;
    std::string expected;  // "-" for none
  };
  const Case cases[] = {
      {repeat(han, 3), "-"},
      {repeat(han, 40) + repeat(kana, 2), "zh"},
      {repeat(han, 40) + repeat(kana, 5), "ja"},
      {repeat(hebrew, 5) + repeat(han, 5), "he"},
      {repeat(arabic, 5) + repeat(han, 5), "ar"},
      {repeat(hangul, 5) + repeat(han, 5), "ko"},
      // Latin letters outweigh the script: stop words decide.
      {repeat(han, 4) + " abcdefghij", "-"},
      {"Thanks for the update, please send your notes by noon", "en"},
      {"the and is het een", "-"},  // English 3, Dutch 2: 2 x 3 is not below 3 x 2
      {"the and is we het een", "en"},
      {"Vielen Dank für die schnelle Antwort, bitte melden Sie sich", "de"},
      {"THE AND YOU", "en"},
      {"Merci pour votre réponse, nous sommes avec vous", "fr"},
      {"Dziękuję za wiadomość, proszę o kontakt", "pl"},
      {"Çok teşekkürler, bu için", "tr"},
      {"the", "-"},
      {"", "-"},
      {"\xC2\xAA" "b the and", "en"},  // U+00AA is a letter: three words
      {"x\xC2\xA9the\xC2\xA9" "and\xC2\xA9you", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_language(c.text).value_or("-"), c.expected) << c.text;
}

TEST(LangCodesEqual, Primaries) {
  EXPECT_TRUE(lang_codes_equal("en-US", "EN_gb"));
  EXPECT_TRUE(lang_codes_equal("zh-Hans", "zh-Hant"));
  EXPECT_TRUE(lang_codes_equal("de-", "de"));
  EXPECT_TRUE(lang_codes_equal(" pt ", "PT-br"));
  EXPECT_FALSE(lang_codes_equal("en", "es"));
  EXPECT_FALSE(lang_codes_equal("", "en"));
}

}  // namespace
}  // namespace pellacrest::ai
