// What a later copy of the program hands to the running one: its working folder and its whole
// command line, as one payload, framed on the instance socket as u32 form, u32 length (both
// little-endian) and the payload bytes. The running copy answers u32 1 once it handled it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellacrest::platform::single_instance {

// The form this program sends: folder and arguments separated by NUL bytes.
inline constexpr std::uint32_t kFormNul = 1543;
// The older form still accepted: cut at the first NUL, pieces separated by "|".
inline constexpr std::uint32_t kFormBar = 1542;
inline constexpr std::uint32_t kAnswerHandled = 1;
// A longer message is dropped unread: no command line comes near it.
inline constexpr std::size_t kMaxPayload = 1024 * 1024;
inline constexpr std::size_t kHeaderSize = 8;

struct Forwarded {
  std::string working_folder;
  std::vector<std::string> args;  // the program path first
};

// The 1543 payload: the folder, then per argument a NUL and the argument; no trailing NUL.
// Text that is not valid UTF-8 is repaired with U+FFFD.
std::string forward_payload(std::string_view working_folder, std::span<const std::string> args);

// The folder and arguments of a received payload; none for a form other than 1543 and 1542,
// which the running copy answers and ignores.
std::optional<Forwarded> parse_forwarded(std::uint32_t form, std::string_view payload);

std::array<std::uint8_t, kHeaderSize> encode_header(std::uint32_t form, std::uint32_t length);
struct Header {
  std::uint32_t form;
  std::uint32_t length;
};
Header decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

std::array<std::uint8_t, 4> encode_u32(std::uint32_t value);
std::uint32_t decode_u32(std::span<const std::uint8_t, 4> bytes);

}  // namespace pellacrest::platform::single_instance
