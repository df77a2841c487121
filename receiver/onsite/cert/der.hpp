// The small DER writer and reader behind the on-site certificates: only the element kinds an
// X.509 certificate with P-256 keys needs, written field by field, and a strict walker that
// reads back what such a certificate holds.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace pellacrest::receiver {

namespace der_tag {
inline constexpr std::uint8_t boolean = 0x01;
inline constexpr std::uint8_t integer = 0x02;
inline constexpr std::uint8_t bit_string = 0x03;
inline constexpr std::uint8_t octet_string = 0x04;
inline constexpr std::uint8_t oid = 0x06;
inline constexpr std::uint8_t utf8_string = 0x0C;
inline constexpr std::uint8_t utc_time = 0x17;
inline constexpr std::uint8_t generalized_time = 0x18;
inline constexpr std::uint8_t sequence = 0x30;
inline constexpr std::uint8_t set = 0x31;
inline constexpr std::uint8_t dns_name = 0x82;
inline constexpr std::uint8_t ip_address = 0x87;
inline constexpr std::uint8_t context0 = 0xA0;
inline constexpr std::uint8_t context3 = 0xA3;
}  // namespace der_tag

// Tag, length (short form below 128, else 0x80 + count and big-endian bytes), content.
core::Bytes der_element(std::uint8_t tag, core::ByteView content);
// The parts one after the other inside one element.
core::Bytes der_wrap(std::uint8_t tag, std::initializer_list<core::ByteView> parts);
// An object identifier from its dotted text; the text must be a valid OID (a program constant).
core::Bytes der_oid(std::string_view dotted);
core::Bytes der_utf8(std::string_view text);
// BIT STRING with 0 unused bits.
core::Bytes der_bits(core::ByteView bits);
// UTCTime before 2050 (from 1950), else GeneralizedTime; whole seconds in UTC.
// "time out of range" when the year falls outside 1 to 9999.
std::expected<core::Bytes, std::string> der_time(std::int64_t unix_ms);

// One element as read: its tag, its content and the whole encoding.
struct DerElement {
  std::uint8_t tag = 0;
  core::ByteView content;
  core::ByteView whole;
};

// Walks the elements that follow each other in a buffer. Lengths take the short form or 1 to 4
// long-form bytes; anything running past the buffer ends the walk with a failure.
class DerReader {
 public:
  explicit DerReader(core::ByteView data) : rest_(data) {}
  bool at_end() const { return rest_.empty(); }
  // The next element, or none when it is malformed (or the buffer is empty).
  std::optional<DerElement> next();
  // The next element when it carries the tag, else none (and nothing is taken).
  std::optional<DerElement> next_if(std::uint8_t tag);
  // Reads the next element and requires the tag.
  std::optional<DerElement> expect(std::uint8_t tag);

 private:
  core::ByteView rest_;
};

// A DER time ("Z" form only): UTCTime of exactly 12 digits (YY below 50 is 20YY, else 19YY) or
// GeneralizedTime of exactly 14 digits; the date must exist. Unix milliseconds, or none.
std::optional<std::int64_t> der_read_time(const DerElement& element);

}  // namespace pellacrest::receiver
