// Text forms of bytes: hex, base64 (standard, padded), base64url (unpadded; a strict and a
// lenient reader), Crockford base32 and percent-decoding. Decoders answer std::nullopt for any
// text they refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace pellacrest::core {

// Lower-case hex, two characters per byte.
std::string hex_lower(ByteView bytes);
// Accepts upper or lower case; refuses an odd length or any other character.
std::optional<Bytes> hex_decode(std::string_view text);

// RFC 4648 standard alphabet with "=" padding.
std::string base64_encode(ByteView bytes);
// Strict: the length is a multiple of 4, padding only at the end, no whitespace, and the
// unused bits of the last character are zero (so each byte string has one accepted text).
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 URL-safe alphabet, never padded.
std::string base64url_encode(ByteView bytes);
// Only A-Z a-z 0-9 "-" "_": no "=", no whitespace, no length that leaves one character over,
// and the unused bits of the last character are zero.
std::optional<Bytes> base64url_decode_strict(std::string_view text);
// As strict, except that correct "=" padding at the end is also accepted.
std::optional<Bytes> base64url_decode_lenient(std::string_view text);

// Crockford base32 (upper case "0123456789ABCDEFGHJKMNPQRSTVWXYZ") of the bytes read as one
// big-endian number, in ceil(8n/5) characters: the first character carries the spare zero bits.
// 16 bytes give the 26-character ULID layout.
std::string crockford_encode(ByteView bytes);

// What percent_decode does with a "%" not followed by two hex digits: keep it as it stands
// (the form reader's leniency) or refuse the whole text.
enum class InvalidEscape { refuse, keep };

// Each caller names the rules of its input; the defaults are the strict reading.
struct PercentDecodeRules {
  InvalidEscape invalid_escape = InvalidEscape::refuse;
  bool plus_as_space = false;  // application/x-www-form-urlencoded
  bool refuse_nul = false;     // a NUL byte, escaped or literal, refuses the text
  bool require_utf8 = false;   // the decoded bytes must be valid UTF-8
};

// "%XX" (either case) becomes its byte; none when the rules refuse the text.
std::optional<std::string> percent_decode(std::string_view text, PercentDecodeRules rules);

}  // namespace pellacrest::core
