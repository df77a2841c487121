#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace pellacrest::core {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units

TEST(Utf8Validity, WellFormedAndIllFormedSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {kGrin, true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"ok\x80", false},            // stray continuation byte
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8Repair, EachMaximalIllFormedPartBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xF0\x9F\x98", "a" + kFffd},                        // truncated 4-byte form: one
      {"\xE0\x80\x80", kFffd + kFffd + kFffd},               // E0 cannot take 80: three
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},               // surrogate: three
      {"\xC0\xAF", kFffd + kFffd},
      // The Unicode standard's own example (Table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
      // Valid runs copied whole around the replacements: at either end, between two
      // multi-byte scalars, and past a sixteen-byte block of ASCII.
      {"\x80" + kGrin, kFffd + kGrin},
      {kGrin + "\xF0\x9F", kGrin + kFffd},
      {"caf\xC3\xA9\xFF\xC3\xA9t\xC3\xA9", "caf\xC3\xA9" + kFffd + "\xC3\xA9t\xC3\xA9"},
      {"seventeen bytes!!\xC3(" + kGrin + "\xFE\xFE", "seventeen bytes!!" + kFffd + "(" + kGrin + kFffd + kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
}

TEST(Utf8Scalars, DecodeAndEncode) {
  auto d = decode_utf8(kGrin + "x");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->scalar, U'\U0001F600');
  EXPECT_EQ(d->length, 4u);
  EXPECT_TRUE(d->valid);

  d = decode_utf8("\xE2\x82");  // truncated
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->scalar, kReplacementChar);
  EXPECT_EQ(d->length, 2u);
  EXPECT_FALSE(d->valid);
  EXPECT_FALSE(decode_utf8("").has_value());

  struct Case {
    char32_t scalar;
    std::string utf8;
  };
  const Case cases[] = {
      {U'A', "A"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, kFffd},    // a surrogate is not a scalar
      {0x110000, kFffd},  // beyond the code space
  };
  for (const auto& c : cases) EXPECT_EQ(encode_utf8(c.scalar), c.utf8) << std::hex << static_cast<std::uint32_t>(c.scalar);
}

TEST(Utf16Units, CountsAstralCharactersTwice) {
  struct Case {
    std::string text;
    std::size_t scalars;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"caf\xC3\xA9", 4, 4},
      {"\xE2\x82\xAC", 1, 1},          // U+20AC, three bytes, one unit
      {kGrin, 1, 2},
      {"a" + kGrin + "b", 3, 4},
      {kGrin + kGrin + kGrin + kGrin, 4, 8},
      {"\xFF\xFE", 2, 2},              // invalid bytes count as U+FFFD each
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_count(c.text), c.scalars) << testing::PrintToString(c.text);
    EXPECT_EQ(utf16_len(c.text), c.units) << testing::PrintToString(c.text);
    EXPECT_EQ(to_utf16(c.text).size(), c.units);
  }
}

TEST(Utf16Units, PrefixesNeverCutAScalar) {
  const std::string text = "a" + kGrin + "\xC3\xA9";
  EXPECT_EQ(take_scalars(text, 0), "");
  EXPECT_EQ(take_scalars(text, 2), "a" + kGrin);
  EXPECT_EQ(take_scalars(text, 9), text);

  EXPECT_EQ(utf16_take(kGrin + kGrin, 3), kGrin);  // the second would need units 3 and 4
  EXPECT_EQ(utf16_take(kGrin + kGrin, 4), kGrin + kGrin);
  EXPECT_EQ(utf16_take(text, 1), "a");
  EXPECT_EQ(utf16_take(text, 2), "a");
  EXPECT_EQ(utf16_take(text, 0), "");
}

TEST(Utf16Units, SliceClampsAndReplacesBrokenHalves) {
  const std::string text = "a" + kGrin + "b";  // units: a, hi, lo, b
  struct Case {
    std::size_t start, end;
    std::string out;
  };
  const Case cases[] = {
      {0, 4, text},
      {1, 3, kGrin},
      {0, 2, "a" + kFffd},      // ends between the halves
      {2, 4, kFffd + "b"},      // starts between the halves
      {2, 3, kFffd},
      {3, 100, "b"},            // end clamped
      {50, 100, ""},
      {3, 1, ""},
      {2, 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_slice(text, c.start, c.end), c.out) << c.start << ".." << c.end;
}

TEST(Utf16Units, DecodingLoneSurrogatesGivesReplacement) {
  EXPECT_EQ(from_utf16_lossy(u"\xD83D"), kFffd);
  EXPECT_EQ(from_utf16_lossy(u"\xDE00\xD83D"), kFffd + kFffd);  // low before high: both lone
  EXPECT_EQ(from_utf16_lossy(u"x\xD83D\xDE00y"), "x" + kGrin + "y");
  EXPECT_EQ(from_utf16_lossy(to_utf16("caf\xC3\xA9 " + kGrin)), "caf\xC3\xA9 " + kGrin);
}

TEST(Normalisation, ComposedAndCompatibilityForms) {
  struct Case {
    std::string in;
    std::string nfc;
    std::string nfkc;
  };
  const Case cases[] = {
      {"e\xCC\x81", "\xC3\xA9", "\xC3\xA9"},                 // e + combining acute
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x84\xAB", "\xC3\x85", "\xC3\x85"},              // ANGSTROM SIGN -> A with ring
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "fi"},                // ligature fi: only KC splits it
      {"\xE2\x91\xA0", "\xE2\x91\xA0", "1"},                 // circled digit one
      {"\xEF\xBC\xA1", "\xEF\xBC\xA1", "A"},                 // fullwidth A
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80", "\xEA\xB0\x80"},  // Hangul jamo -> syllable
      {"\xFF" "e\xCC\x81", kFffd + "\xC3\xA9", kFffd + "\xC3\xA9"},   // repaired first
      {std::string("a\0e\xCC\x81", 5), std::string("a\0\xC3\xA9", 4), std::string("a\0\xC3\xA9", 4)},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nfc(c.in), c.nfc) << testing::PrintToString(c.in);
    EXPECT_EQ(nfkc(c.in), c.nfkc) << testing::PrintToString(c.in);
  }
  // Eight characters typed, seven after normalisation: a length rule must count after NFKC.
  const std::string typed = "abcdefe\xCC\x81";
  EXPECT_EQ(scalar_count(typed), 8u);
  EXPECT_EQ(scalar_count(nfkc(typed)), 7u);
}

TEST(WhiteSpace, PropertyMembers) {
  const char32_t in[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                         0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t out[] = {0x00, 0x08, 0x0E, 'a', 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001};
  for (char32_t c : in) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (char32_t c : out) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(WhiteSpace, TrimBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  abc  ", "abc"},
      {"\xE3\x80\x80 abc\xC2\xA0\n", "abc"},          // ideographic space, NBSP
      {"\xC2\x85x\xE2\x80\xA8", "x"},                 // NEL and LINE SEPARATOR are white space
      {"a b\tc", "a b\tc"},                           // inner space stays
      {" \t\r\n", ""},
      {"", ""},
      {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},            // U+FEFF is not White_Space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},             // nor ZERO WIDTH SPACE
      {" \xFF ", "\xFF"},                             // an invalid byte is content
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(UnicodeText, ControlScalarsAndLineEnds) {
  const std::pair<std::string_view, bool> controls[] = {
      {"plain text", false}, {"tab\there", true}, {"del\x7f", true}, {"c1 \xc2\x85", true},
      {"nbsp \xc2\xa0", false}, {"", false}, {"\xe2\x80\xae", false},
  };
  for (const auto& [text, want] : controls) EXPECT_EQ(has_control_scalar(text), want) << testing::PrintToString(text);

  const std::pair<std::string_view, std::string_view> ends[] = {
      {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"}, {"a\r\r\nb", "a\n\nb"}, {"a\n\rb\r", "a\n\nb\n"}, {"", ""},
  };
  for (const auto& [in, out] : ends) EXPECT_EQ(unify_line_ends(in), out) << testing::PrintToString(in);
}

}  // namespace
}  // namespace pellacrest::core
