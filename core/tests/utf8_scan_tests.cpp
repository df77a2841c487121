// The UTF-8 checks, the repair and the White_Space trims skip ASCII in blocks and trim from
// each end; they must answer exactly what a plain scalar-by-scalar reading from the start
// answers. The cases aim at the seams: ASCII blocks of eight and sixteen, sequences cut by the
// end or by ASCII, White_Space outside ASCII at either end, and ill-formed bytes next to them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/unicode.hpp"

namespace pellacrest::core {
namespace {

// The reference: every scalar decoded in turn from the start, nothing skipped.
struct Step {
  std::size_t pos;
  DecodedScalar d;
};
std::vector<Step> steps(std::string_view s) {
  std::vector<Step> out;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedScalar d = *decode_utf8(s.substr(i));
    out.push_back({i, d});
    i += d.length;
  }
  return out;
}
bool kept(const Step& st) { return !(st.d.valid && is_white_space(st.d.scalar)); }

void expect_same(std::string_view s) {
  SCOPED_TRACE(testing::PrintToString(std::string(s)));
  const std::vector<Step> all = steps(s);
  bool valid = true;
  std::string repaired;
  std::size_t first = s.size(), last_end = 0;
  for (const Step& st : all) {
    valid = valid && st.d.valid;
    repaired += st.d.valid ? std::string(s.substr(st.pos, st.d.length)) : encode_utf8(kReplacementChar);
    if (kept(st)) {
      if (first == s.size()) first = st.pos;
      last_end = st.pos + st.d.length;
    }
  }
  const bool blank = first == s.size();

  EXPECT_EQ(is_valid_utf8(s), valid);
  EXPECT_EQ(to_valid_utf8(s), repaired);
  const Utf8Text text(s);
  EXPECT_EQ(text.view(), repaired);
  if (valid) {
    EXPECT_EQ(text.view().data(), s.data());  // valid text is not copied
  }
  EXPECT_EQ(is_blank(s), blank);
  const std::string_view t = trim_white_space(s);
  const std::string_view te = trim_white_space_end(s);
  if (blank) {
    EXPECT_TRUE(t.empty());
    EXPECT_TRUE(te.empty());
  } else {
    EXPECT_EQ(t.data(), s.data() + first);  // a view into the same text
    EXPECT_EQ(t.size(), last_end - first);
    EXPECT_EQ(te.data(), s.data());
    EXPECT_EQ(te.size(), last_end);
  }
  for (std::size_t from : {std::size_t{0}, s.size() / 2}) {
    std::size_t end = from;
    while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
    EXPECT_EQ(ascii_run_end(s, from), end) << "from " << from;
  }
}

TEST(Utf8Scan, MatchesPlainReadingOnEdgeCases) {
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

TEST(Utf8Scan, MatchesPlainReadingOnRandomMixtures) {
  // Pieces chosen to put ASCII, White_Space of every width and broken sequences side by side.
  const std::vector<std::string> pieces = {
      "a", "word", " ", "\t", "\n", "\r\n", "\x0B", "\x0C", "12345678", "\xC2\xA0", "\xE2\x80\x83",
      "\xE3\x80\x80", "\xE2\x80\xA8", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82", "\xC3", "\x80",
      "\xFF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\x80", "\xC2\x85", "0123456789abcdef"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += pieces[rng() % pieces.size()];
    expect_same(s);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace pellacrest::core
