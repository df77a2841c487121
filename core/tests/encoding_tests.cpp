#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/encoding.hpp"

namespace pellacrest::core {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Rfc4648Case {
  std::string plain;
  std::string base16;
  std::string base64;
  std::string base64url;
};

// RFC 4648, section 10, plus bytes that reach the two alphabet-specific characters.
const std::vector<Rfc4648Case> rfc4648_cases = {
    {"", "", "", ""},
    {"f", "66", "Zg==", "Zg"},
    {"fo", "666f", "Zm8=", "Zm8"},
    {"foo", "666f6f", "Zm9v", "Zm9v"},
    {"foob", "666f6f62", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "666f6f6261", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "666f6f626172", "Zm9vYmFy", "Zm9vYmFy"},
    {std::string("\xfb\xff", 2), "fbff", "+/8=", "-_8"},
    {std::string("\x00\x10\x83\xff\xfe", 5), "001083fffe", "ABCD//4=", "ABCD__4"},
};

TEST(Encoding, Rfc4648VectorsRoundTrip) {
  for (const auto& c : rfc4648_cases) {
    SCOPED_TRACE(c.base16);
    const Bytes plain = bytes_of(c.plain);
    EXPECT_EQ(hex_lower(plain), c.base16);
    EXPECT_EQ(base64_encode(plain), c.base64);
    EXPECT_EQ(base64url_encode(plain), c.base64url);
    EXPECT_EQ(hex_decode(c.base16), plain);
    EXPECT_EQ(base64_decode(c.base64), plain);
    EXPECT_EQ(base64url_decode_strict(c.base64url), plain);
    EXPECT_EQ(base64url_decode_lenient(c.base64url), plain);
  }
}

TEST(Encoding, EveryByteValueRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const Bytes part(all.begin(), all.begin() + len);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
    EXPECT_EQ(base64url_decode_strict(base64url_encode(part)), part);
    EXPECT_EQ(hex_decode(hex_lower(part)), part);
  }
}

TEST(Encoding, HexAcceptsBothCasesAndRefusesMalformed) {
  EXPECT_EQ(hex_decode("DeadBEEF"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  for (const char* bad : {"6", "abc", "zz", "0x00", "00 ", "g0"}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  }
}

TEST(Encoding, StandardBase64RefusesNonCanonicalText) {
  for (const char* bad : {
           "Zg",          // padding missing
           "Zg=",         // padding short
           "Zh==",        // unused bits set: "Zg==" is the only text for "f"
           "Zm9=",        // unused bits set in a two-byte group
           "Z===",        // a group of one character carries no byte
           "=Zg=",        // padding in front
           "Zg==Zg==",    // padding in the middle
           "Zm9v\n",      // whitespace
           "Zm 9v",
           "-_8=",        // URL-safe characters
       }) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(Encoding, Base64urlStrictAndLenientReaders) {
  struct Case {
    const char* text;
    bool strict_ok;
    bool lenient_ok;
  };
  const Case cases[] = {
      {"Zg", true, true},
      {"Zg==", false, true},    // padding: the lenient reader only
      {"Zm8=", false, true},
      {"Zg=", false, false},    // padding that does not complete the group
      {"Zm9v=", false, false},
      {"Zg===", false, false},
      {"Z", false, false},      // one character over
      {"Zh", false, false},     // unused bits set
      {"+/8", false, false},    // standard alphabet
      {"Zm9v ", false, false},  // whitespace
      {"Zm\n9v", false, false},
      {"Zg==Zg", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_decode_strict(c.text).has_value(), c.strict_ok) << c.text;
    EXPECT_EQ(base64url_decode_lenient(c.text).has_value(), c.lenient_ok) << c.text;
  }
  EXPECT_EQ(base64url_decode_lenient("Zm8="), bytes_of("fo"));
}

TEST(Encoding, CrockfordIsBigEndianNumberWithUlidLayout) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  Bytes ulid(16, 0);
  // The ULID reference example: time 1469918176385 ms encodes as "01ARYZ6S41".
  const std::uint64_t ms = 1469918176385;
  for (int i = 0; i < 6; ++i) ulid[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  const Case cases[] = {
      {{}, ""},
      {{0xff}, "7Z"},
      {{0x01, 0x02, 0x03, 0x04, 0x05}, "04106105"},
      {{0xde, 0xad, 0xbe, 0xef}, "3FAVFQF"},
      {Bytes(16, 0xff), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {ulid, "01ARYZ6S410000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(crockford_encode(c.bytes), c.text);
}

TEST(Encoding, PercentDecodeFollowsEachCallersRules) {
  const PercentDecodeRules strict{};
  const PercentDecodeRules form{.invalid_escape = InvalidEscape::keep, .plus_as_space = true};
  const PercentDecodeRules no_nul{.refuse_nul = true};
  const PercentDecodeRules utf8{.require_utf8 = true};
  using R = std::optional<std::string>;
  const R none = std::nullopt;
  struct Case {
    std::string text;
    R strict, form, no_nul, utf8;
  };
  const std::vector<Case> cases = {
      {"a%2Fb+c", "a/b+c", "a/b c", "a/b+c", "a/b+c"},
      {"%2B", "+", "+", "+", "+"},  // an escaped "+" is never a space
      {"%41%e2%82%AC", "A\xE2\x82\xAC", "A\xE2\x82\xAC", "A\xE2\x82\xAC", "A\xE2\x82\xAC"},
      {"%zz", none, "%zz", none, none},
      {"100%", none, "100%", none, none},
      {"%4", none, "%4", none, none},
      {"%%41", none, "%A", none, none},
      {"%00", std::string(1, '\0'), std::string(1, '\0'), none, std::string(1, '\0')},
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3), none, std::string("a\0b", 3)},
      {"%C3", "\xC3", "\xC3", "\xC3", none},
      {"\xC3", "\xC3", "\xC3", "\xC3", none},  // the check is on the result, escaped or not
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(percent_decode(c.text, strict), c.strict);
    EXPECT_EQ(percent_decode(c.text, form), c.form);
    EXPECT_EQ(percent_decode(c.text, no_nul), c.no_nul);
    EXPECT_EQ(percent_decode(c.text, utf8), c.utf8);
  }
}

}  // namespace
}  // namespace pellacrest::core
