/*
 * Pins the exact behaviour of small text helpers with tables of input and expected result:
 * trimming, splitting, decimal parsing, shape checks, hex and PEM forms, and numbers read from
 * JSON. Many rows sit on a boundary or use multi-byte UTF-8, to show whether a helper works on
 * bytes or on characters. Absent input is passed as an empty optional or a null pointer and gives
 * false or an empty result. The last part walks a list of skipped entries through two cooperating
 * functions that together choose the oldest one due for a retry.
 */
#include "core/text.hpp"

#include <array>

#include <gtest/gtest.h>

namespace pellacrest::core {
namespace {

using nlohmann::ordered_json;

TEST(TextTrims, ExactCharacterSets) {
  // pathfit is the result expected of both space-set trims, white_space that of opt_str_trim,
  // which follows Unicode White_Space.
  struct Case {
    std::string text;
    std::string pathfit;
    std::string white_space;
  };
  const Case cases[] = {
      // U+FEFF is in the space set but not White_Space; U+0085 the other way round.
      {"\xef\xbb\xbf" "name\xe3\x80\x80", "name", "\xef\xbb\xbf" "name"},
      {"\xc2\x85" "name\xc2\x85", "\xc2\x85" "name\xc2\x85", "name"},
      {" \t\xc2\xa0x y\xe2\x80\xaf\r\n", "x y", "x y"},
      {"\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a", "\xe2\x80\x8b" "a"},  // U+200B is in neither
      {"   ", "", ""},
      {"", "", ""},
      // An invalid byte is never a space.
      {" \xff ", "\xff", "\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathfit_trim_spaces(c.text), c.pathfit) << c.text;
    EXPECT_EQ(print_rules_trim_spaces(c.text), c.pathfit) << c.text;
    EXPECT_EQ(opt_str_trim(std::string_view(c.text)), c.white_space) << c.text;
  }
  EXPECT_FALSE(opt_str_trim(std::nullopt));

  // An all-trimmed text is an empty view at its start.
  std::string spaces = "  ";
  std::string_view trimmed = pathfit_trim_spaces(spaces);
  // Comparing the pointers shows the result is a view into the caller's string, so that string has
  // to outlive it.
  EXPECT_EQ(trimmed.data(), spaces.data());
  EXPECT_TRUE(trimmed.empty());

  // Angle brackets of either direction go from both ends, so the stray "<" after ">>" is removed
  // too.
  EXPECT_EQ(str_trim_angle_brackets("<<a@b>><"), "a@b");
  EXPECT_EQ(str_trim_angle_brackets("<>"), "");
  // The sets hold whole code points, because several of these marks take two or three bytes in
  // UTF-8.
  const std::u32string_view open = U"(\"'[«“";
  const std::u32string_view close = U".,;)\"']»”?";
  EXPECT_EQ(str_trim_start_chars("«“(word)”»", open), "word)”»");
  // From the end, "?", ".", "»", "”" and ")" are dropped in turn, and "d" stops the loop; the
  // opening marks stay.
  EXPECT_EQ(str_trim_end_chars("«(word)”».?", close), "«(word");
  // A multi-byte scalar is never cut into bytes: « is C2 AB, and ˫ (CB AB) shares its last byte.
  EXPECT_EQ(str_trim_end_chars("a\xcb\xab", close), "a\xcb\xab");
}

TEST(TextSplits, PiecesAndSearches) {
  using V = std::vector<std::string_view>;
  // The limit counts pieces, so the fourth takes the whole rest, "c:d", with its colon.
  EXPECT_EQ(str_splitn_colon("t1:a:b:c:d", 4), (V{"t1", "a", "b", "c:d"}));
  EXPECT_EQ(str_splitn_colon("m1:a", 3), (V{"m1", "a"}));
  // An empty text gives one empty piece, not an empty list.
  EXPECT_EQ(str_splitn_colon("", 3), (V{""}));
  EXPECT_EQ(str_splitn_colon("a:b", 1), (V{"a:b"}));
  // The four newlines are two separators side by side, which leaves an empty piece between "b" and
  // "c".
  EXPECT_EQ(str_split_by_pair("a\n\nb\n\n\n\nc", "\n\n"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(str_split_by_pair("GET\r\n\r\n", "\r\n"), (V{"GET", "", ""}));
  EXPECT_EQ(str_split_first_str("key=sk-123 rest", "sk-"), "key=");
  // Without a match the whole text comes back, so the result alone doesn't tell whether the
  // separator was there.
  EXPECT_EQ(str_split_first_str("none", "sk-"), "none");
  EXPECT_EQ(str_split_first("name.tar.gz", U'.'), "name");
  EXPECT_EQ(str_split_first("fr\xc3\xa9-CA", U'é'), "fr");
  EXPECT_EQ(str_strip_prefix_owned("en-US", "en-"), "US");
  // The prefix is matched with its case, and a miss gives nothing rather than the unchanged text.
  EXPECT_FALSE(str_strip_prefix_owned("EN-US", "en-"));
  EXPECT_TRUE(str_contains_char("a→b", U'→'));
  EXPECT_FALSE(str_contains_str("abc", "abd"));
}

TEST(TextCharacterTests, WhitespaceAndSingleCharacters) {
  EXPECT_TRUE(str_has_whitespace("a\xc2\x85" "b"));
  EXPECT_TRUE(str_has_whitespace("a\xe3\x80\x80"));
  EXPECT_FALSE(str_has_whitespace("a\xef\xbb\xbf" "b"));
  EXPECT_FALSE(str_has_whitespace("abc"));
  const std::array<char32_t, 2> pair{U':', U'='};
  EXPECT_TRUE(str_is_one_of_2_chars("=", pair));
  // The text must be exactly one character long; two characters from the set fail, as does an
  // empty text.
  EXPECT_FALSE(str_is_one_of_2_chars("==", pair));
  EXPECT_FALSE(str_is_one_of_2_chars("", pair));
  const std::array<char32_t, 4> set{U'.', U'?', U'!', U','};
  EXPECT_TRUE(str_is_one_of_4_chars("!", set));
  EXPECT_FALSE(str_is_one_of_4_chars(";", set));
}

TEST(TextDecimal, U8AndI32) {
  struct U8Case {
    std::string text;
    std::expected<std::uint8_t, DecimalError> result;
  };
  // The first error met from the left decides: "2560x" passes 255 at its third digit and reports
  // overflow before the "x" is reached, while "2x99" stops at the "x". A lone sign is an invalid
  // digit, not an empty text.
  const U8Case u8_cases[] = {
      {"255", 255},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"256", std::unexpected(DecimalError::overflow)},
      {"99999999999999999999", std::unexpected(DecimalError::overflow)},
      {"-1", std::unexpected(DecimalError::invalid_digit)},
      {"", std::unexpected(DecimalError::empty)},
      {"+", std::unexpected(DecimalError::invalid_digit)},
      {"-", std::unexpected(DecimalError::invalid_digit)},
      {"1 ", std::unexpected(DecimalError::invalid_digit)},
      {"2x99", std::unexpected(DecimalError::invalid_digit)},
      {"2560x", std::unexpected(DecimalError::overflow)},
  };
  for (const U8Case& c : u8_cases) EXPECT_EQ(parse_u8_decimal(c.text), c.result) << c.text;

  struct I32Case {
    std::string text;
    std::expected<std::int32_t, DecimalError> result;
  };
  // The minimum must parse although its magnitude, 2147483648, is one more than an int32 can hold
  // as a positive number. Going below it is reported as underflow, apart from overflow at the
  // upper end.
  const I32Case i32_cases[] = {
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"+2024", 2024},
      {"-0", 0},
      {"2147483648", std::unexpected(DecimalError::overflow)},
      {"-2147483649", std::unexpected(DecimalError::underflow)},
      {"-99999999999999999999", std::unexpected(DecimalError::underflow)},
      {" 1", std::unexpected(DecimalError::invalid_digit)},
      {"-", std::unexpected(DecimalError::invalid_digit)},
      {"", std::unexpected(DecimalError::empty)},
      {"12a", std::unexpected(DecimalError::invalid_digit)},
  };
  for (const I32Case& c : i32_cases) EXPECT_EQ(parse_i32_decimal(c.text), c.result) << c.text;
}

TEST(TextShapes, RoomIdsPlainIdsCodesAndLengths) {
  // Four groups of five and two more characters make 22, mixing upper and lower case, digits, "-"
  // and "_", so the accepted row covers these kinds at once.
  const std::string allowed22 = "Ab0-_Ab0-_Ab0-_Ab0-_Ab";
  ASSERT_EQ(allowed22.size(), 22u);
  struct RoomCase {
    std::optional<std::string> text;
    bool room;
  };
  // An id is "rm_" in lower case and 22 allowed characters. In the "é" row, 20 kept characters and
  // a two-byte one make 22 bytes, so a check of the byte length alone would accept it.
  const RoomCase rooms[] = {
      {"rm_" + allowed22, true},
      {"rm_" + allowed22.substr(1), false},
      {"rm_" + allowed22 + "x", false},
      {"RM_" + allowed22, false},
      {"rm_" + allowed22.substr(2) + "\xc3\xa9", false},  // 22 characters, 23 bytes
      {"rm_" + allowed22.substr(1) + "\xc3", false},       // 22 bytes, one not allowed
      {"rm_" + allowed22.substr(1) + ".", false},
      {std::nullopt, false},
  };
  for (const RoomCase& c : rooms) {
    // The view is set only when there is text, so an absent id reaches the check as absent and not
    // as an empty string.
    std::optional<std::string_view> v;
    if (c.text) v = *c.text;
    EXPECT_EQ(opt_str_is_room_id(v), c.room) << c.text.value_or("(absent)");
  }

  EXPECT_TRUE(opt_str_is_plain_id("a"));
  EXPECT_TRUE(opt_str_is_plain_id(std::string(1000, 'Z')));
  EXPECT_FALSE(opt_str_is_plain_id(""));
  EXPECT_FALSE(opt_str_is_plain_id("a b"));
  EXPECT_FALSE(opt_str_is_plain_id(std::nullopt));

  struct CodeCase {
    std::string text;
    bool kept;
  };
  // The rows fix a length of 1 to 64 and refuse capitals, "-" and a leading "_"; a leading digit
  // and a later "_" are fine.
  const CodeCase codes[] = {
      {"", false}, {std::string(65, 'z'), false}, {"_abc", false}, {"Abc", false},
      {"a-b", false}, {"0_a", true}, {std::string(64, 'z'), true}, {"smtp_550", true},
  };
  for (const CodeCase& c : codes) {
    auto kept = opt_code_string(c.text);
    EXPECT_EQ(kept.has_value(), c.kept) << c.text;
    if (kept) {
      EXPECT_EQ(*kept, c.text);
    }
  }
  EXPECT_FALSE(opt_code_string(std::nullopt));

  // Builds n copies of "é", two bytes each, to tell characters from bytes: 39 of them are 78 bytes
  // and must fail, while 400 are 800 bytes and must pass.
  auto chars = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xc3\xa9";
    return s;
  };
  EXPECT_TRUE(opt_str_len_40_to_400(chars(40)));
  EXPECT_FALSE(opt_str_len_40_to_400(chars(39)));
  EXPECT_TRUE(opt_str_len_40_to_400(chars(400)));
  EXPECT_FALSE(opt_str_len_40_to_400(chars(401)));
  EXPECT_FALSE(opt_str_len_40_to_400(std::nullopt));
  EXPECT_EQ(opt_str_to_owned("x"), std::optional<std::string>("x"));
}

TEST(TextForms, HexPemAndInvalidRequest) {
  const std::array<std::uint8_t, 6> six{0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  // Each byte gives two digits, so 0x00 and 0x01 keep their leading zeros.
  EXPECT_EQ(hex_encode_6(six), "0001abcdefff");
  const std::array<std::uint8_t, 8> eight{0xde, 0xad, 0xbe, 0xef, 0x00, 0x10, 0x7f, 0x80};
  EXPECT_EQ(hex_encode_8(eight), "deadbeef00107f80");
  EXPECT_EQ(format_two_texts("draftId", "required string"), "invalid_request: draftId: required string");

  // The first block's base64 is broken by a CRLF and must be joined to give "hello"; the junk
  // before it and the second certificate are ignored.
  const std::string pem =
      "junk\n-----BEGIN CERTIFICATE-----\naGVs\r\nbG8=\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nd29ybGQ=\n-----END CERTIFICATE-----\n";
  auto first = opt_str_pem_decode(pem);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->begin(), first->end()), "hello");
  // An empty body counts as a failure, just like bad base64 or missing markers.
  EXPECT_FALSE(opt_str_pem_decode("-----BEGIN X-----\n-----END X-----\n"));
  EXPECT_FALSE(opt_str_pem_decode("-----BEGIN X-----\n!!!!\n-----END X-----\n"));
  EXPECT_FALSE(opt_str_pem_decode("aGVsbG8="));
  EXPECT_FALSE(opt_str_pem_decode(std::nullopt));
}

TEST(TextJsonNumbers, WholeNumbersAndI64) {
  // "big" is 2^64 - 1, which fits only an unsigned 64-bit integer; "max" is 2^63 - 1, the largest
  // signed one.
  const ordered_json obj = ordered_json::parse(
      R"({"three":3,"three_f":3.0,"half":3.5,"text":"3","neg":-4,"big":18446744073709551615,"max":9223372036854775807})");
  // Gives a pointer into obj, the form the helpers take; a null pointer stands for a missing
  // value.
  auto at = [&](const char* k) { return &obj.at(k); };
  EXPECT_EQ(json_opt_whole_number(at("three")), 3.0);
  EXPECT_EQ(json_opt_whole_number(at("three_f")), 3.0);
  EXPECT_FALSE(json_opt_whole_number(at("half")));
  EXPECT_FALSE(json_opt_whole_number(at("text")));
  EXPECT_FALSE(json_opt_whole_number(nullptr));
  EXPECT_EQ(json_opt_as_i64(at("neg")), -4);
  EXPECT_EQ(json_opt_as_i64(at("max")), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(json_opt_as_i64(at("big")));
  // The stored kind counts here: 3.0 is a float and is refused, though json_opt_whole_number
  // accepts the same value.
  EXPECT_FALSE(json_opt_as_i64(at("three_f")));
  EXPECT_FALSE(json_opt_as_i64(at("text")));
  EXPECT_FALSE(json_opt_as_i64(nullptr));
}

// The entry type handed to the retry templates: last_at_ms is compared with now and the delay,
// final bars an entry from being picked, and provider_id tells the test which one won.
struct Skipped {
  std::string provider_id;
  std::uint64_t last_at_ms = 0;
  bool final = false;
};

// Runs the two steps in their order: the first finds a due entry, and the fold compares it with
// what the cursor still holds and returns the oldest. With nothing due the fold is not called. The
// list comes by value because the cursor takes it over, which leaves the const case table intact.
std::optional<std::string> pick(std::vector<Skipped> entries, std::uint64_t now, std::uint64_t delay) {
  SkippedCursor<Skipped> cursor{std::move(entries)};
  auto due = skipped_retry_next_due(cursor, now, delay);
  if (!due) return std::nullopt;
  Skipped kept = skipped_retry_fold_oldest(std::move(*due), cursor, now, delay);
  // The fold has to use up the rest of the list, since an older due entry could be the last one.
  EXPECT_TRUE(cursor.entries.empty());
  return kept.provider_id;
}

TEST(SkippedRetry, PicksTheOldestDueEntry) {
  // An entry is due from 1,000,000 - 600,000 = 400,000 ms downwards, so 300,000, 100,000 and
  // 200,000 all qualify and 100,000 wins.
  const std::uint64_t now = 1'000'000, delay = 600'000;
  struct Case {
    const char* name;
    std::vector<Skipped> entries;
    std::uint64_t delay;
    std::optional<std::string> picked;
  };
  // For the entries 5 ms in the future, now - last_at_ms would wrap to a huge unsigned number and
  // look long overdue. The elapsed time has to count as 0, which meets a delay of 0 but not of 1.
  // In a tie a later entry must not replace the first.
  const Case cases[] = {
      {"exactly the delay ago is due", {{"a", now - delay, false}}, delay, "a"},
      {"a millisecond later is not", {{"a", now - delay + 1, false}}, delay, std::nullopt},
      {"final is never picked", {{"old", 0, true}, {"b", now - delay, false}}, delay, "b"},
      {"in the future, delay 0", {{"f", now + 5, false}}, 0, "f"},
      {"in the future, delay 1", {{"f", now + 5, false}}, 1, std::nullopt},
      {"oldest wins", {{"a", 300'000, false}, {"b", 100'000, false}, {"c", 200'000, false}}, delay, "b"},
      {"tie: first listed wins", {{"a", 100'000, false}, {"b", 100'000, false}}, delay, "a"},
      {"not due skipped over", {{"n", now, false}, {"d", 1, false}, {"e", 0, true}}, delay, "d"},
      {"empty list", {}, delay, std::nullopt},
      {"all final or not due", {{"x", 0, true}, {"y", now, false}}, delay, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pick(c.entries, now, c.delay), c.picked) << c.name;
}

}  // namespace
}  // namespace pellacrest::core
