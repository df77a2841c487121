/*
 * Trims, splits, tests and parses short texts, and reads numbers from JSON values. The trims share
 * templates that take a predicate and decode one scalar at a time from either end, so a multi-byte
 * character is removed whole or left whole. Splits and searches work on bytes instead, with a
 * character first encoded to UTF-8. No function keeps state between calls; unusable input comes
 * back as an absent value, false or a DecimalError. Functions that return a string_view allocate
 * no text, so the caller's buffer must outlive the result.
 */
#include "core/text.hpp"

#include <cmath>
#include <limits>

#include "core/encoding.hpp"
#include "core/unicode.hpp"

namespace pellacrest::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble goes first, so 0xa7 gives "a7"; both indexes stay within 0 to 15.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// Not interchangeable with is_white_space: this set has U+FEFF and lacks U+0085, while that one is
// the other way round.
bool in_space_set(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000 || c == 0xfeff;
}

// Length in bytes of the scalar ending at text[end - 1] (ill-formed bytes count one each).
std::size_t last_scalar_length(std::string_view text) {
  // The text must not be empty, or n - 1 wraps around; trim_end_if calls this only inside its
  // non-empty loop.
  std::size_t n = text.size();
  std::size_t start = n - 1;
  // Step back over at most three continuation bytes to a lead byte.
  while (start > 0 && n - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
    --start;
  auto d = decode_utf8(text.substr(start));
  // The scalar found must reach exactly to the end of the text. For C3 A9 80 the walk back stops
  // at C3, which decodes to two bytes while three were stepped over, so the stray 80 counts alone
  // as one byte.
  if (d && d->valid && d->length == n - start) return d->length;
  return 1;
}

template <class Pred>
std::string_view trim_start_if(std::string_view text, Pred in_set) {
  while (!text.empty()) {
    auto d = decode_utf8(text);
    // Ill-formed bytes decode to U+FFFD with valid unset, so the valid test stops the trim there
    // even when the set itself contains U+FFFD.
    if (!d->valid || !in_set(d->scalar)) break;
    text.remove_prefix(d->length);
  }
  return text;
}

template <class Pred>
std::string_view trim_end_if(std::string_view text, Pred in_set) {
  while (!text.empty()) {
    std::size_t len = last_scalar_length(text);
    auto d = decode_utf8(text.substr(text.size() - len));
    if (!d->valid || !in_set(d->scalar)) break;
    text.remove_suffix(len);
  }
  return text;
}

template <class Pred>
std::string_view trim_both_if(std::string_view text, Pred in_set) {
  std::string_view start = trim_start_if(text, in_set);
  // When everything is trimmed, the empty result points at the start of the text; going on to
  // trim_end_if would return one that points at its end.
  if (start.empty()) return text.substr(0, 0);
  return trim_end_if(start, in_set);
}

bool is_plain_id_byte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
         b == '-' || b == '_';
}

// True for an empty text, so callers check the length themselves.
bool all_plain_id_bytes(std::string_view text) {
  for (char c : text)
    if (!is_plain_id_byte(static_cast<unsigned char>(c))) return false;
  return true;
}

// The single scalar `text` consists of, if it is exactly one.
std::optional<char32_t> single_scalar(std::string_view text) {
  auto d = decode_utf8(text);
  // The length test rejects anything after the first scalar: "e" followed by a combining accent is
  // two scalars and gives no value.
  if (!d || !d->valid || d->length != text.size()) return std::nullopt;
  return d->scalar;
}

}  // namespace

std::string hex_encode_6(std::span<const std::uint8_t, 6> bytes) { return hex_of(bytes); }
std::string hex_encode_8(std::span<const std::uint8_t, 8> bytes) { return hex_of(bytes); }

std::string format_two_texts(std::string_view name, std::string_view detail) {
  std::string out = "invalid_request: ";
  out += name;
  out += ": ";
  out += detail;
  return out;
}

std::string_view str_trim_angle_brackets(std::string_view text) {
  return trim_both_if(text, [](char32_t c) { return c == U'<' || c == U'>'; });
}

std::string_view pathfit_trim_spaces(std::string_view text) {
  return trim_both_if(text, in_space_set);
}

std::string_view print_rules_trim_spaces(std::string_view text) {
  return trim_both_if(text, in_space_set);
}

bool in_pathfit_space_set(char32_t c) { return in_space_set(c); }

std::string_view str_trim_start_chars(std::string_view text, std::u32string_view set) {
  // The lambda holds only a view of the set, which is enough because it is used up before this
  // call returns. An empty set trims nothing.
  return trim_start_if(text, [set](char32_t c) { return set.find(c) != std::u32string_view::npos; });
}

std::string_view str_trim_end_chars(std::string_view text, std::u32string_view set) {
  return trim_end_if(text, [set](char32_t c) { return set.find(c) != std::u32string_view::npos; });
}

std::optional<std::string> str_strip_prefix_owned(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  // A text equal to the prefix gives a present but empty string, unlike a text without the prefix.
  return std::string(text.substr(prefix.size()));
}

std::string_view str_split_first_str(std::string_view text, std::string_view pattern) {
  std::size_t at = text.find(pattern);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string_view str_split_first(std::string_view text, char32_t ch) {
  // The encoded character is a temporary that lives until the call ends; the result is a view into
  // `text`, not into it.
  return str_split_first_str(text, encode_utf8(ch));
}

std::vector<std::string_view> str_split_by_pair(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  // An empty separator is found at position 0 and removes nothing, so the loop below would not
  // end.
  if (separator.empty()) {
    out.push_back(text);
    return out;
  }
  for (;;) {
    std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  // The rest is added even when empty, so k separators give k + 1 pieces: "a, b, " split by ", "
  // gives "a", "b" and "".
  out.push_back(text);
  return out;
}

std::vector<std::string_view> str_splitn_colon(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  // One place is kept free for the rest: "a:b:c" with n = 2 gives "a" and "b:c".
  while (out.size() + 1 < n) {
    std::size_t at = text.find(':');
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  return out;
}

bool str_contains_str(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

bool str_contains_char(std::string_view text, char32_t ch) {
  return str_contains_str(text, encode_utf8(ch));
}

bool str_has_whitespace(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_utf8(text);
    if (d->valid && is_white_space(d->scalar)) return true;
    // Ill-formed parts are stepped over; a decoded length is at least 1, so the loop ends.
    text.remove_prefix(d->length);
  }
  return false;
}

bool str_is_one_of_2_chars(std::string_view text, std::array<char32_t, 2> pair) {
  auto c = single_scalar(text);
  return c && (*c == pair[0] || *c == pair[1]);
}

bool str_is_one_of_4_chars(std::string_view text, std::array<char32_t, 4> set) {
  auto c = single_scalar(text);
  return c && (*c == set[0] || *c == set[1] || *c == set[2] || *c == set[3]);
}

std::expected<std::uint8_t, DecimalError> parse_u8_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(DecimalError::empty);
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(DecimalError::invalid_digit);
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::invalid_digit);
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value cannot wrap however long the text is. The first
    // problem met decides the error: "300x" is an overflow, "30x" an invalid digit.
    if (value > 255) return std::unexpected(DecimalError::overflow);
  }
  return static_cast<std::uint8_t>(value);
}

std::expected<std::int32_t, DecimalError> parse_i32_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(DecimalError::empty);
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(DecimalError::invalid_digit);
  // Accumulate towards the sign so that the minimum is reachable; check every step.
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::invalid_digit);
    std::int64_t d = c - '0';
    // The 64-bit value was within the i32 range before this step, so ten times it plus a digit
    // fits easily. "-2147483648" lands exactly on kMin and passes.
    value = negative ? value * 10 - d : value * 10 + d;
    if (value > kMax) return std::unexpected(DecimalError::overflow);
    if (value < kMin) return std::unexpected(DecimalError::underflow);
  }
  return static_cast<std::int32_t>(value);
}

bool opt_str_is_room_id(std::optional<std::string_view> text) {
  if (!text || !text->starts_with("rm_")) return false;
  std::string_view rest = text->substr(3);
  return rest.size() == 22 && all_plain_id_bytes(rest);
}

bool opt_str_is_plain_id(std::optional<std::string_view> text) {
  return text && !text->empty() && all_plain_id_bytes(*text);
}

bool opt_str_len_40_to_400(std::optional<std::string_view> text) {
  if (!text) return false;
  // Counts scalars, not bytes: forty two-byte letters are 80 bytes and pass. Each ill-formed part
  // counts as one.
  std::size_t n = scalar_count(*text);
  return n >= 40 && n <= 400;
}

std::optional<std::string> opt_code_string(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > 64) return std::nullopt;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Reading front() relies on the empty check above. The first byte is tested apart because "_" is
  // allowed only after it: "a_" passes, "_a" does not.
  if (!lower_or_digit(text->front())) return std::nullopt;
  for (char c : *text)
    if (!lower_or_digit(c) && c != '_') return std::nullopt;
  return std::string(*text);
}

std::optional<std::string_view> opt_str_trim(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // A text of nothing but White_Space gives a present, empty view; only an absent input gives an
  // absent result.
  return trim_white_space(*text);
}

std::optional<std::string> opt_str_to_owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<Bytes> opt_str_pem_decode(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  // Pre-encapsulation boundary: "-----BEGIN " label "-----" ending its line.
  std::size_t begin = t.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  // 11 is the length of "-----BEGIN ", so the search starts at the label and cannot match the
  // opening dashes again.
  std::size_t label_end = t.find("-----", begin + 11);
  if (label_end == std::string_view::npos) return std::nullopt;
  std::size_t body_start = label_end + 5;
  std::size_t end = t.find("-----END ", body_start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  // PEM wraps its Base64 over lines, so line ends and blanks are dropped before decoding.
  for (char c : t.substr(body_start, end - body_start))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body += c;
  if (body.empty()) return std::nullopt;
  return base64_decode(body);
}

std::optional<double> json_opt_whole_number(const nlohmann::ordered_json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double d = value->get<double>();
  // Infinity equals its own trunc, so it needs the separate finite test. 3.0 passes and 3.5 does
  // not; integers beyond 2^53 may be rounded by the conversion to double.
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> json_opt_as_i64(const nlohmann::ordered_json* value) {
  if (value == nullptr) return std::nullopt;
  // The unsigned case must come first: is_number_integer is also true for unsigned values, and
  // 9223372036854775808 would then turn negative instead of being absent. A number stored as
  // floating point, such as 3.0, gives no value here, though json_opt_whole_number accepts it.
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace pellacrest::core
