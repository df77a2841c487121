// SHA-256 digests of the parser and their lower-case hexadecimal text: attachment digests,
// the raw-bytes message id, thread keys, and the hashes other subsystems derive from messages.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace pellacrest::email_parser {

std::array<std::uint8_t, 32> sha256_digest(core::ByteView bytes);
inline std::array<std::uint8_t, 32> sha256_digest(std::string_view text) {
  return sha256_digest(core::as_bytes(text));
}
// 64 characters from "0123456789abcdef", high nibble first.
std::string sha256_hex(const std::array<std::uint8_t, 32>& digest);

}  // namespace pellacrest::email_parser
