// Text forms of bytes: hex, base64 (standard, padded), base64url (unpadded; a strict and a
// lenient reader) and Crockford base32. Decoders answer std::nullopt for any text they refuse.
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

}  // namespace pellacrest::core
