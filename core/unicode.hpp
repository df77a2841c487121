// Unicode helpers over UTF-8 text: validation and lossy repair, scalar and UTF-16 unit counts
// and cuts (lengths the front end measures in UTF-16 units), NFC/NFKC, White_Space trims.
// Invalid input never fails: each ill-formed sequence counts as one U+FFFD, as the repair does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::core {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// The checks and the repair skip ASCII without decoding (see ascii_run_end): the mail parser
// runs them over whole bodies.
bool is_valid_utf8(std::string_view text);
// Each maximal ill-formed subsequence becomes one U+FFFD (the Unicode-recommended practice).
std::string to_valid_utf8(std::string_view text);
// The text itself when it is valid, else its repair; saves the copy for valid text.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view text);
  std::string_view view() const { return repaired_ ? std::string_view(owned_) : original_; }

 private:
  std::string_view original_;
  std::string owned_;
  bool repaired_ = false;
};
// End of the run of ASCII bytes that starts at `from` (sixteen or eight bytes a step). Every
// ASCII byte is a scalar boundary, valid or not.
std::size_t ascii_run_end(std::string_view text, std::size_t from);

// One decoded step: the scalar and how many bytes it took. Ill-formed input gives U+FFFD
// with `valid` false and the length of the maximal ill-formed subsequence (at least 1).
struct DecodedScalar {
  char32_t scalar;
  std::size_t length;
  bool valid;
};
// Decodes the scalar starting at text[0]; none for empty text.
std::optional<DecodedScalar> decode_utf8(std::string_view text);
// Appends the UTF-8 form of a scalar; surrogates and values above U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t scalar);
std::string encode_utf8(char32_t scalar);

std::size_t scalar_count(std::string_view text);
// The first n scalars (all of the text when it has fewer); invalid bytes are kept as they are.
std::string_view take_scalars(std::string_view text, std::size_t n);

// Length in UTF-16 code units: a scalar above U+FFFF counts 2, every other scalar 1.
std::size_t utf16_len(std::string_view text);
// The longest prefix whose UTF-16 length is at most n (never cuts a scalar).
std::string_view utf16_take(std::string_view text, std::size_t n);
// The part between UTF-16 positions [start, end), each clamped to the length; empty when
// start >= end. A bound inside a surrogate pair leaves a broken half, which becomes U+FFFD.
std::string utf16_slice(std::string_view text, std::size_t start, std::size_t end);

// Conversions to and from UTF-16; unpaired surrogates decode to U+FFFD.
std::u16string to_utf16(std::string_view text);
std::string from_utf16_lossy(std::u16string_view units);

// Normalisation forms C and KC; invalid input is repaired first.
std::string nfc(std::string_view text);
std::string nfkc(std::string_view text);

// White_Space removed from the end only (the trims are views into the text and work from
// each end, not through the whole text).
std::string_view trim_white_space_end(std::string_view text);
// Empty or only White_Space.
bool is_blank(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes White_Space scalars from both ends.
std::string_view trim_white_space(std::string_view text);

// ---- case and properties (ICU) ----

// Full Unicode lower-casing in the root locale: U+0130 becomes "i" + U+0307, a final capital
// sigma becomes U+03C2 and other sigmas U+03C3, and strings may grow. Invalid input is
// repaired first (each ill-formed sequence becomes one U+FFFD, which stays as it is).
std::string to_lower_full(std::string_view text);

// The Unicode Alphabetic property; false for surrogates and values above U+10FFFF.
bool is_alphabetic(char32_t c);
// The Unicode Uppercase property; false for surrogates and values above U+10FFFF.
bool is_uppercase(char32_t c);

// A C0 or C1 control character or DEL (general category Cc).
constexpr bool is_control_scalar(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// Whether the text holds one; decoding stops at the first invalid sequence.
bool has_control_scalar(std::string_view text);

// CRLF and lone CR become LF.
std::string unify_line_ends(std::string_view text);

}  // namespace pellacrest::core
