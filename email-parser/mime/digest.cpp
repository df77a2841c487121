/*
 * Forwards hashing to the core library and turns the 32 digest bytes into 64 lower-case
 * hexadecimal characters, keeping no state.
 */
#include "email-parser/mime/digest.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace pellacrest::email_parser {

std::array<std::uint8_t, 32> sha256_digest(core::ByteView bytes) { return core::sha256(bytes); }

std::string sha256_hex(const std::array<std::uint8_t, 32>& digest) {
  return core::hex_lower(core::ByteView(digest.data(), digest.size()));
}

}  // namespace pellacrest::email_parser
