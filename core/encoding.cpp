/*
 * Turns bytes into text and back. Both base64 alphabets share one encoder and one decoder, and the
 * public functions only choose the alphabet, the reverse table and how padding is treated. Padding
 * is taken off before the decoder runs, since "=" has no entry in the reverse tables. The decoders
 * build their result as they check the text, and drop it at the first fault instead of returning a
 * part.
 */
#include "core/encoding.hpp"

#include <array>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace pellacrest::core {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char b64_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char b64_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char crockford_digits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Inverts an alphabet of 64 characters at compile time: a character's entry is its 6-bit value, or
// -1 when it is not in the alphabet. The index is cast to unsigned char because a plain char may
// be negative.
constexpr std::array<std::int8_t, 256> reverse_table(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto b64_std_rev = reverse_table(b64_std);
constexpr auto b64_url_rev = reverse_table(b64_url);

std::string encode64(ByteView bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over fills two characters, the second with four zero bits at its end: 0xFF gives
  // the values 63 and 48, "/w==" in the standard alphabet.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded text. A final group of one character cannot carry a byte, and unused low
// bits must be zero so that no two texts decode to the same bytes.
std::optional<Bytes> decode64_unpadded(std::string_view text, const std::array<std::int8_t, 256>& rev) {
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::int8_t v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written are not cleared; they drift out of the top of the word. That does no
    // harm, because no more than the low 12 bits are ever read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // "QQ" decodes to 0x41 with four zero bits left over; "QR" would give the same byte but leaves
  // 0001, so it is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Strips correct trailing padding ("=" or "==" making a multiple of 4); nullopt when the
// padding is present but malformed.
std::optional<std::string_view> strip_padding(std::string_view text) {
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  // Text without padding passes whatever its length, which is what lets the lenient reader take
  // both forms.
  if (pads == 0) return text;
  if (pads > 2 || text.size() % 4 != 0) return std::nullopt;
  return text.substr(0, text.size() - pads);
}

}  // namespace

std::string hex_lower(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += hex_digits[b >> 4];
    out += hex_digits[b & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(ByteView bytes) { return encode64(bytes, b64_std, true); }

std::optional<Bytes> base64_decode(std::string_view text) {
  // Must come before the stripping: strip_padding would let the unpadded "QQ" through.
  if (text.size() % 4 != 0) return std::nullopt;
  const auto body = strip_padding(text);
  if (!body) return std::nullopt;
  return decode64_unpadded(*body, b64_std_rev);
}

std::string base64url_encode(ByteView bytes) { return encode64(bytes, b64_url, false); }

std::optional<Bytes> base64url_decode_strict(std::string_view text) {
  return decode64_unpadded(text, b64_url_rev);
}

std::optional<Bytes> base64url_decode_lenient(std::string_view text) {
  const auto body = strip_padding(text);
  if (!body) return std::nullopt;
  return decode64_unpadded(*body, b64_url_rev);
}

std::string crockford_encode(ByteView bytes) {
  // The bytes are one big-endian number; the spare high bits of the first character are zero,
  // which gives the ULID layout for 16 bytes (26 characters, the first carrying 3 bits).
  const std::size_t total_bits = bytes.size() * 8;
  const std::size_t chars = (total_bits + 4) / 5;
  // One byte needs 2 characters and has 2 spare bits: 0xFF is written as 7 and 31, "7Z".
  const std::size_t lead = chars * 5 - total_bits;
  std::string out;
  out.reserve(chars);
  std::uint32_t acc = 0;
  std::size_t bits = lead;  // leading zero bits already "in" the accumulator
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += crockford_digits[(acc >> bits) & 31];
    }
    // Keeps just the bits not yet written, at most four, so the next shift by 8 cannot overflow.
    acc &= (1u << bits) - 1;
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, PercentDecodeRules rules) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape cut off by the end of the text, such as "%4", counts as invalid instead of being
      // read past the end.
      const int hi = i + 1 < text.size() ? hex_digit_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        // Together with the loop's own step this skips the whole escape. The decoded character is
        // not examined again, so "%2B" stays a plus even when plus_as_space is set, and "%2541"
        // becomes "%41".
        i += 2;
      } else if (rules.invalid_escape == InvalidEscape::refuse) {
        return std::nullopt;
      }
    } else if (c == '+' && rules.plus_as_space) {
      c = ' ';
    }
    if (c == '\0' && rules.refuse_nul) return std::nullopt;
    out.push_back(c);
  }
  // Checked on the whole result, because one character may be spread over several escapes, as in
  // "%C3%A9".
  if (rules.require_utf8 && !is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace pellacrest::core
