/*
 * Packs a working folder and its arguments into one NUL-separated string and splits it back. A
 * header carries the form and a length as little-endian 32-bit numbers; the form selects the
 * separator used for splitting.
 */
#include "platform/single_instance/message.hpp"

#include <algorithm>
#include <iterator>

#include "core/unicode.hpp"

namespace pellacrest::platform::single_instance {

std::string forward_payload(std::string_view working_folder, std::span<const std::string> args) {
  std::string out = core::to_valid_utf8(working_folder);
  for (const auto& arg : args) {
    out.push_back('\0');
    out += core::to_valid_utf8(arg);
  }
  return out;
}

std::optional<Forwarded> parse_forwarded(std::uint32_t form, std::string_view payload) {
  char separator = '\0';
  if (form == kFormBar) {
    separator = '|';
    // Cuts the payload at its first NUL; without one, find gives npos and substr keeps it whole.
    payload = payload.substr(0, payload.find('\0'));
  } else if (form != kFormNul) {
    return std::nullopt;
  }
  std::string text = core::to_valid_utf8(payload);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      // The tail counts as a piece even when empty, so front() below has an element: "/tmp|a|"
      // gives "/tmp", "a" and "", and an empty payload gives one empty folder.
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  Forwarded out;
  out.working_folder = std::move(pieces.front());
  out.args.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  return out;
}

std::array<std::uint8_t, 4> encode_u32(std::uint32_t value) {
  // Lowest byte first on any host: 0x01020304 becomes 04 03 02 01.
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::uint32_t decode_u32(std::span<const std::uint8_t, 4> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::array<std::uint8_t, kHeaderSize> encode_header(std::uint32_t form, std::uint32_t length) {
  std::array<std::uint8_t, kHeaderSize> out{};
  auto f = encode_u32(form);
  auto l = encode_u32(length);
  std::copy(f.begin(), f.end(), out.begin());
  std::copy(l.begin(), l.end(), out.begin() + 4);
  return out;
}

Header decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  // These two halves match the offsets 0 and 4 in encode_header only while kHeaderSize is 8.
  return {decode_u32(bytes.first<4>()), decode_u32(bytes.last<4>())};
}

}  // namespace pellacrest::platform::single_instance
