#include "core/ascii.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellacrest::core {
namespace {

TEST(Ascii, CaseMappingTouchesOnlyAsciiLetters) {
  // "@[`{" sit just outside the letter ranges; the UTF-8 of "ÄÉ" must pass through unchanged.
  const std::string mixed = "Az@[`{09 \xC3\x84\xC3\x89 zA";
  EXPECT_EQ(ascii_lower(mixed), "az@[`{09 \xC3\x84\xC3\x89 za");
  EXPECT_EQ(ascii_upper(mixed), "AZ@[`{09 \xC3\x84\xC3\x89 ZA");

  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@", "`", false},                  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},    // no folding beyond ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }

  EXPECT_TRUE(istarts_with_ascii("HTTPS://x", "https://"));
  EXPECT_FALSE(istarts_with_ascii("http", "https://"));
  EXPECT_TRUE(icontains_ascii("TLS Handshake failed", "handshake"));
  EXPECT_TRUE(icontains_ascii("ends with TLS", "tls"));
  EXPECT_TRUE(icontains_ascii("anything", ""));
  EXPECT_FALSE(icontains_ascii("tl", "tls"));
  EXPECT_FALSE(icontains_ascii("t l s", "tls"));
}

TEST(Ascii, HexDigitValues) {
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(hex_digit_value(c), c - '0');
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(hex_digit_value(static_cast<char>('a' + i)), 10 + i);
    EXPECT_EQ(hex_digit_value(static_cast<char>('A' + i)), 10 + i);
  }
  for (char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xFF'}) {
    EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
    EXPECT_FALSE(is_hex_digit(c));
  }
}

TEST(Ascii, TrimsAndSplitUseTheGivenSet) {
  const std::string_view text = "\v\f \t\r\nword \xC2\xA0\n\r\t \f\v";
  EXPECT_EQ(ascii_trim(text), "word \xC2\xA0");  // NO-BREAK SPACE is not ASCII white space
  EXPECT_EQ(ascii_trim(text, " \t\r\n"), text);   // FF and VT at both ends stop this set
  EXPECT_EQ(ascii_trim_start(" \tx \r\n", " \t"), "x \r\n");
  EXPECT_EQ(ascii_trim_end(" \tx \r\n", " \t\r\n"), " \tx");
  EXPECT_EQ(ascii_trim(" \t\n"), "");
  EXPECT_FALSE(is_ascii_white_space('\0'));

  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_ascii_white_space("  a\tbb\v\fc\r\n"), (Words{"a", "bb", "c"}));
  EXPECT_EQ(split_ascii_white_space("x\xC2\xA0y"), (Words{"x\xC2\xA0y"}));
  EXPECT_EQ(split_ascii_white_space(" \t "), Words{});
  EXPECT_EQ(split_ascii_white_space(""), Words{});
}

}  // namespace
}  // namespace pellacrest::core
