#include <gtest/gtest.h>

#include <string>

#include "core/unicode.hpp"

namespace pellacrest::core {
namespace {

TEST(UnicodeLowerCase, FullMappingInTheRootLocale) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, WORLD 42", "hello, world 42"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                    // U+0130 grows to i + U+0307
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                   // a leading sigma is not final
      {"STRA\xC3\x9F" "E", "stra\xC3\x9F" "e"},                  // ß has no lower form to change
      {"\xE1\x8E\xA0\xE1\x8F\xB4", "\xEA\xAD\xB0\xE1\x8F\xBC"},   // Cherokee U+13A0 U+13F4
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                   // Deseret, outside the BMP
      {"A\xFF" "B\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},        // ill-formed parts: one U+FFFD each
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(UnicodeAlphabetic, PropertyOfSingleCodePoints) {
  struct Case {
    char32_t c;
    bool alphabetic;
  };
  const Case cases[] = {
      {U'a', true},     {U'Z', true},      {U'5', false},      {U' ', false},    {U'_', false},
      {U'\u00DF', true}, {U'\u0345', true},  // a combining mark that is Alphabetic
      {U'\u0301', false}, {U'\u2167', true},  // Roman numeral eight: a letter number
      {U'\u4E00', true}, {U'\U0001F600', false}, {char32_t{0xD800}, false}, {char32_t{0x110000}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << unsigned(c.c);
}

TEST(UnicodeUppercase, PropertyOfSingleCodePoints) {
  struct Case {
    char32_t c;
    bool upper;
  };
  const Case cases[] = {
      {U'A', true},      {U'a', false},       {U'5', false},      {U'\u00C0', true},  {U'\u00DF', false},
      {U'\u0130', true}, {U'\u01C5', false},  // a title-case digraph is not Uppercase
      {U'\u2167', true}, {U'\u24B6', true},   // Roman numeral eight, circled A: Other_Uppercase
      {U'\u4E00', false}, {char32_t{0xD800}, false}, {char32_t{0x110000}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uppercase(c.c), c.upper) << std::hex << unsigned(c.c);
}

}  // namespace
}  // namespace pellacrest::core
