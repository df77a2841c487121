// Cryptographic primitives over OpenSSL 3.0 (EVP interfaces only): SHA-1/SHA-2/SHA-3 digests,
// SHAKE, HMAC-SHA256, HKDF-SHA256, PBKDF2-HMAC-SHA256, AES-256-GCM, X25519 and P-256 ECDSA with
// fixed 64-byte r||s signatures or their ASN.1 form. Recoverable failures are CryptoError values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "core/bytes.hpp"
#include "core/secret.hpp"

struct evp_pkey_st;        // OpenSSL's EVP_PKEY
struct evp_md_ctx_st;      // OpenSSL's EVP_MD_CTX

namespace pellacrest::core {

enum class CryptoError {
  invalid_key_length,
  invalid_output_length,
  invalid_iterations,
  ciphertext_too_short,
  authentication_failed,
  invalid_private_key,
  invalid_public_key,
  invalid_signature_length,
  signature_mismatch,
  backend_failure,
};

// Stable snake_case code, e.g. "authentication_failed".
std::string_view crypto_error_code(CryptoError error);
// One English sentence for logs and answers; never contains key material.
std::string_view crypto_error_message(CryptoError error);

// Digests. These cannot fail short of OpenSSL being unusable, in which case the process aborts.
std::array<std::uint8_t, 20> sha1(ByteView data);
std::array<std::uint8_t, 32> sha256(ByteView data);
std::array<std::uint8_t, 64> sha512(ByteView data);
std::array<std::uint8_t, 32> sha3_256(ByteView data);
std::array<std::uint8_t, 64> sha3_512(ByteView data);
Bytes shake128(ByteView data, std::size_t out_len);
Bytes shake256(ByteView data, std::size_t out_len);

// HMAC-SHA256; any key length.
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);

// RFC 5869 with SHA-256. out_len is 1 to 8160 (255 * 32), else invalid_output_length.
// An empty salt means the RFC's default of 32 zero bytes.
std::expected<SecretBytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                                    std::size_t out_len);

// PBKDF2 with HMAC-SHA256. iterations >= 1 (else invalid_iterations), out_len >= 1.
std::expected<SecretBytes, CryptoError> pbkdf2_hmac_sha256(ByteView password, ByteView salt,
                                                           std::uint32_t iterations,
                                                           std::size_t out_len);

// AES-256-GCM with a 96-bit nonce and a 128-bit tag. Sealing answers ciphertext || tag.
inline constexpr std::size_t aes_gcm_tag_size = 16;
Bytes aes_256_gcm_seal(std::span<const std::uint8_t, 32> key,
                       std::span<const std::uint8_t, 12> nonce, ByteView aad, ByteView plaintext);
// Opens ciphertext || tag: ciphertext_too_short below 16 bytes, authentication_failed when the
// tag does not match (no plaintext is released then).
std::expected<SecretBytes, CryptoError> aes_256_gcm_open(std::span<const std::uint8_t, 32> key,
                                                         std::span<const std::uint8_t, 12> nonce,
                                                         ByteView aad, ByteView sealed);

// HMAC-SHA256 under one key that is prepared once, for callers that MAC many short inputs
// (setting up a fresh context per call costs more than hashing a short text). Gives the same
// bytes as hmac_sha256. Const operations may run from several threads at once.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(ByteView key);
  // HMAC of the parts one after the other, as if they were one buffer.
  std::array<std::uint8_t, 32> mac(std::span<const ByteView> parts) const;
  std::array<std::uint8_t, 32> mac(ByteView data) const { return mac(std::span(&data, 1)); }

  HmacSha256Key(HmacSha256Key&&) noexcept;
  HmacSha256Key& operator=(HmacSha256Key&&) noexcept;
  ~HmacSha256Key();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  // SHA-256 states after the padded key's inner and outer blocks; copied per call, never used
  // directly, so the key's block is hashed once for the life of the object.
  std::unique_ptr<evp_md_ctx_st, Free> inner_;
  std::unique_ptr<evp_md_ctx_st, Free> outer_;
};

// X25519 (RFC 7748). Private keys are 32 bytes used as given (clamping is part of the function).
struct X25519KeyPair {
  SecretBytes private_key;                    // 32 bytes
  std::array<std::uint8_t, 32> public_key{};  // u-coordinate
};
X25519KeyPair x25519_keypair_from_secret(std::span<const std::uint8_t, 32> secret);
std::array<std::uint8_t, 32> x25519_public_from_private(std::span<const std::uint8_t, 32> private_key);
// invalid_public_key when the peer key is a low-order point (the shared secret would be zero).
std::expected<SecretBytes, CryptoError> x25519_shared_secret(
    std::span<const std::uint8_t, 32> private_key, std::span<const std::uint8_t, 32> peer_public);

// P-256 public key. Signatures are ECDSA over SHA-256 of the message, as r || s (32 bytes each).
class P256PublicKey {
 public:
  // 65-byte uncompressed SEC1 point (0x04 || x || y) on the curve.
  static std::expected<P256PublicKey, CryptoError> from_sec1(ByteView point);
  // DER SubjectPublicKeyInfo of a P-256 key, with no trailing bytes.
  static std::expected<P256PublicKey, CryptoError> from_spki_der(ByteView der);

  std::array<std::uint8_t, 65> sec1_uncompressed() const;
  Bytes spki_der() const;
  // invalid_signature_length unless 64 bytes; signature_mismatch when it does not verify.
  std::expected<void, CryptoError> verify(ByteView message, ByteView signature) const;
  // The signature in its ASN.1 form (SEQUENCE { INTEGER r, INTEGER s }), as X.509 carries it;
  // signature_mismatch when it does not parse or does not verify.
  std::expected<void, CryptoError> verify_der(ByteView message, ByteView der_signature) const;

  P256PublicKey(P256PublicKey&&) noexcept;
  P256PublicKey& operator=(P256PublicKey&&) noexcept;
  ~P256PublicKey();

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const noexcept;
  };
  explicit P256PublicKey(evp_pkey_st* key) noexcept : key_(key) {}
  std::unique_ptr<evp_pkey_st, Free> key_;
  friend class P256PrivateKey;
};

class P256PrivateKey {
 public:
  static P256PrivateKey generate();
  // DER PKCS#8 PrivateKeyInfo of a P-256 key, with no trailing bytes.
  static std::expected<P256PrivateKey, CryptoError> from_pkcs8_der(ByteView der);

  SecretBytes pkcs8_der() const;
  P256PublicKey public_key() const;
  // 64-byte r || s over SHA-256 of the message.
  std::array<std::uint8_t, 64> sign(ByteView message) const;
  // The ASN.1 form (SEQUENCE { INTEGER r, INTEGER s }) over SHA-256 of the message, as the
  // library makes it; backend_failure when it cannot sign.
  std::expected<Bytes, CryptoError> sign_der(ByteView message) const;

  P256PrivateKey(P256PrivateKey&&) noexcept;
  P256PrivateKey& operator=(P256PrivateKey&&) noexcept;
  ~P256PrivateKey();

 private:
  explicit P256PrivateKey(evp_pkey_st* key) noexcept : key_(key) {}
  std::unique_ptr<evp_pkey_st, P256PublicKey::Free> key_;
};

// Equality whose time depends only on the lengths, not on where the bytes differ.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace pellacrest::core
