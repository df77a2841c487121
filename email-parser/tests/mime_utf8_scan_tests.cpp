// The fast scans must answer exactly what core's UTF-8 and White_Space functions answer; the
// cases aim at the seams: ASCII words of eight, sequences cut by the end or by ASCII, White_Space
// outside ASCII at either end, and ill-formed bytes next to them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "email-parser/mime/utf8_scan.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

void expect_same(std::string_view s) {
  SCOPED_TRACE(testing::PrintToString(std::string(s)));
  EXPECT_EQ(utf8_valid(s), core::is_valid_utf8(s));
  EXPECT_EQ(utf8_repaired(s), core::to_valid_utf8(s));
  EXPECT_EQ(Utf8Text(s).view(), core::to_valid_utf8(s));
  std::string_view t = trim_fast(s);
  std::string_view expected = core::trim_white_space(s);
  EXPECT_EQ(t, expected);
  if (!expected.empty()) {
    EXPECT_EQ(t.data(), expected.data());  // a view into the same text
  }
  EXPECT_EQ(trim_end_fast(s), trim_end(s));
  EXPECT_EQ(is_blank_fast(s), is_blank(s));
}

TEST(Utf8Scan, MatchesCoreOnEdgeCases) {
  const std::vector<std::string> cases = {
      "",
      "plain ascii, longer than one word of eight",
      "   \t\r\n  ",
      "  padded both sides \n",
      "exactly8",
      "1234567\xC3\xA9",                      // a two-byte scalar right after seven ASCII
      "\xC3\xA9t\xC3\xA9 caf\xC3\xA9",
      "\xE2\x80\x83lead em space and trail ideographic\xE3\x80\x80",
      "\xC2\xA0\xC2\xA0",                     // only NO-BREAK SPACE
      "x\xC2\xA0\xE2\x80\xA8 \t",             // kept ASCII, then White_Space outside ASCII
      "\xE2\x80\x8B zero width space is no White_Space \xE2\x80\x8B",
      "cut at end \xE2\x82",                  // truncated three-byte sequence
      "cut by ascii \xE2\x82z end",
      "\xFF\xFE bad leads \x80\x80",
      "\xED\xA0\x80 surrogate encoded",
      "\xF4\x90\x80\x80 above U+10FFFF",
      "\xC0\xAF overlong slash",
      "mix \xF0\x9F\x98\x80 emoji \xC3 lone lead\xC2\xA0",
      "\xC2\xA0\xFF\xC2\xA0",                 // ill-formed byte between White_Space
      "ok\xC2",                               // lone lead at the very end
      "\xE3\x80\x80\xE3\x80\x80word\xE3\x80\x80\xE3\x80\x80",
  };
  for (const std::string& c : cases) expect_same(c);
}

TEST(Utf8Scan, MatchesCoreOnRandomMixtures) {
  // Pieces chosen to put ASCII, White_Space of every width and broken sequences side by side.
  const std::vector<std::string> pieces = {
      "a", "word", " ", "\t", "\n", "\r\n", "\x0B", "\x0C", "12345678", "\xC2\xA0", "\xE2\x80\x83",
      "\xE3\x80\x80", "\xE2\x80\xA8", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82", "\xC3", "\x80",
      "\xFF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80", "\xC2\x85"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += pieces[rng() % pieces.size()];
    expect_same(s);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace pellacrest::email_parser
