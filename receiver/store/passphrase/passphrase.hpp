// The optional passphrase seal of the receiver's secrets: NFKC normalisation and its length
// rule, the PBKDF2 key and the "ppk1:" text form (salt, nonce and AES-256-GCM output).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "receiver/store/secret_text.hpp"
#include "core/bytes.hpp"
#include "core/secret.hpp"

namespace pellacrest::receiver {

inline constexpr std::string_view ppk1_prefix = "ppk1:";
inline constexpr std::uint32_t passphrase_iterations = 600000;

// The NFKC form when it has at least 8 UTF-16 code units, else "passphrase_too_short".
std::expected<SecretText, RxCode> passphrase_check(std::string_view passphrase);

// PBKDF2-HMAC-SHA256, 600000 iterations, 32 bytes.
core::SecretBytes passphrase_derive_key(std::string_view normalised, std::span<const std::uint8_t, 16> salt);

// "ppk1:" + b64u(salt) "." b64u(nonce) "." b64u(ciphertext || tag), fresh salt and nonce each
// time: "passphrase_too_short" or "passphrase_encrypt_failed".
std::expected<std::string, RxCode> seal_with_passphrase(std::string_view passphrase, core::ByteView plaintext);

// Opens a "ppk1:" text with an already normalised passphrase: "not_passphrase_blob",
// "corrupt_passphrase_blob" (shape, padding, lengths) or "wrong_passphrase".
std::expected<core::SecretBytes, RxCode> passphrase_blob_open(std::string_view normalised,
                                                              std::string_view text);

}  // namespace pellacrest::receiver
