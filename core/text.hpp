// Small pure text helpers shared by many subsystems: trims with exact character sets, splits,
// character tests, strict decimal parsers, identifier and code shape tests, hex forms of random
// bytes, the JSON number tests, and the pick of the skipped message to retry next.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"

namespace pellacrest::core {

// ---- text forms ----

// Lower-case hex, high nibble first: 12 and 16 digits.
std::string hex_encode_6(std::span<const std::uint8_t, 6> bytes);
std::string hex_encode_8(std::span<const std::uint8_t, 8> bytes);
// "invalid_request: " + name + ": " + detail.
std::string format_two_texts(std::string_view name, std::string_view detail);

// ---- trims (views into the given text; characters are whole scalars) ----

// "<" and ">" in any number and mix, at both ends.
std::string_view str_trim_angle_brackets(std::string_view text);
// The space set of safe file names and print rules: U+0009..U+000D, U+0020, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF (not U+0085).
std::string_view pathfit_trim_spaces(std::string_view text);
std::string_view print_rules_trim_spaces(std::string_view text);
bool in_pathfit_space_set(char32_t c);
// Any scalar of `set`, at the start or at the end only.
std::string_view str_trim_start_chars(std::string_view text, std::u32string_view set);
std::string_view str_trim_end_chars(std::string_view text, std::u32string_view set);

// ---- splits and searches ----

// The rest after `prefix` when `text` begins with it byte for byte.
std::optional<std::string> str_strip_prefix_owned(std::string_view text, std::string_view prefix);
// The part before the first occurrence; the whole text when there is none.
std::string_view str_split_first_str(std::string_view text, std::string_view pattern);
std::string_view str_split_first(std::string_view text, char32_t ch);
// The pieces between occurrences of a two-character separator, empty pieces included.
std::vector<std::string_view> str_split_by_pair(std::string_view text, std::string_view separator);
// At most n pieces split at ":"; the last keeps any further colons.
std::vector<std::string_view> str_splitn_colon(std::string_view text, std::size_t n);
bool str_contains_str(std::string_view text, std::string_view pattern);
bool str_contains_char(std::string_view text, char32_t ch);

// ---- character tests ----

// Any scalar with the Unicode White_Space property.
bool str_has_whitespace(std::string_view text);
// `text` is exactly one scalar and it is one of the set.
bool str_is_one_of_2_chars(std::string_view text, std::array<char32_t, 2> pair);
bool str_is_one_of_4_chars(std::string_view text, std::array<char32_t, 4> set);

// ---- decimal parsers (the whole text is the number) ----

enum class DecimalError { empty, invalid_digit, overflow, underflow };

// Optional "+", then ASCII digits, 0..255; "-" counts as an invalid digit.
std::expected<std::uint8_t, DecimalError> parse_u8_decimal(std::string_view text);
// Optional "+" or "-", then ASCII digits, within the i32 range.
std::expected<std::int32_t, DecimalError> parse_i32_decimal(std::string_view text);

// ---- shape tests on an absent-or-present text (absent gives false or absent) ----

// "rm_" followed by exactly 22 bytes of A-Z a-z 0-9 "-" "_".
bool opt_str_is_room_id(std::optional<std::string_view> text);
// At least one byte, each of A-Z a-z 0-9 "-" "_".
bool opt_str_is_plain_id(std::optional<std::string_view> text);
// 40 to 400 scalars, both included.
bool opt_str_len_40_to_400(std::optional<std::string_view> text);
// A copy when 1..64 bytes, first a-z or 0-9, every byte a-z, 0-9 or "_".
std::optional<std::string> opt_code_string(std::optional<std::string_view> text);
// Unicode White_Space removed from both ends.
std::optional<std::string_view> opt_str_trim(std::optional<std::string_view> text);
std::optional<std::string> opt_str_to_owned(std::optional<std::string_view> text);
// The body of the first PEM block, decoded from standard Base64; absent when there is none or
// it does not decode.
std::optional<Bytes> opt_str_pem_decode(std::optional<std::string_view> text);

// ---- JSON number tests (nullptr is an absent member) ----

// The number as a double when it is a JSON number with a finite, whole value.
std::optional<double> json_opt_whole_number(const nlohmann::ordered_json* value);
// The value when it is a JSON integer within the i64 range.
std::optional<std::int64_t> json_opt_as_i64(const nlohmann::ordered_json* value);

// ---- skipped-message retry pick ----
// Entry is any type with `std::uint64_t last_at_ms` and `bool final`; everything else travels
// unread. An entry is due when it is not final and now - last_at_ms (stopping at 0) >= delay.

template <class Entry>
struct SkippedCursor {
  std::vector<Entry> entries;  // in the hub store's order
  std::size_t next = 0;
};

template <class Entry>
bool skipped_retry_is_due(const Entry& e, std::uint64_t now, std::uint64_t delay) {
  std::uint64_t waited = now > e.last_at_ms ? now - e.last_at_ms : 0;
  return !e.final && waited >= delay;
}

// The first due entry, moved out, with the cursor just behind it; absent at the end.
template <class Entry>
std::optional<Entry> skipped_retry_next_due(SkippedCursor<Entry>& cursor, std::uint64_t now,
                                            std::uint64_t delay) {
  while (cursor.next < cursor.entries.size()) {
    Entry& e = cursor.entries[cursor.next++];
    if (skipped_retry_is_due(e, now, delay)) return std::move(e);
  }
  return std::nullopt;
}

// Walks the rest: a due entry with a strictly smaller last_at_ms replaces `kept`; all others
// are released. The list's storage is freed.
template <class Entry>
Entry skipped_retry_fold_oldest(Entry kept, SkippedCursor<Entry>& cursor, std::uint64_t now,
                                std::uint64_t delay) {
  for (; cursor.next < cursor.entries.size(); ++cursor.next) {
    Entry& e = cursor.entries[cursor.next];
    if (skipped_retry_is_due(e, now, delay) && e.last_at_ms < kept.last_at_ms) kept = std::move(e);
  }
  cursor.entries.clear();
  cursor.entries.shrink_to_fit();
  cursor.next = 0;
  return kept;
}

}  // namespace pellacrest::core
