// The receiver's device identity: a P-256 signing key kept as PKCS#8, the device id and
// fingerprint derived from its public key, r||s signatures, and the hybrid X25519 + ML-KEM-768
// sealing key pair (made from a 96-byte seed) whose public bundle senders encrypt to.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "receiver/keys/hybrid_seal_error.hpp"
#include "receiver/store/secrets_forms.hpp"
#include "core/bytes.hpp"
#include "core/secret.hpp"

namespace pellacrest::receiver {

inline constexpr std::uint8_t hybrid_suite_1 = 1;
inline constexpr std::size_t hybrid_seed_size = 96;
inline constexpr std::size_t hybrid_public_bundle_size = 1217;

struct HybridKeyPair {
  std::uint8_t suite = hybrid_suite_1;
  core::SecretBytes x25519_private;             // 32 bytes
  std::array<std::uint8_t, 32> x25519_public{};
  core::Bytes encapsulation_key;                // 1184 bytes
  core::SecretBytes decapsulation_key;          // 2400 bytes
};

struct IdentityIds {
  std::string sig_pk_b64u;  // 87 characters
  std::string device_id;    // "dv_" + 22
  std::string pf;           // "pf_" + the same 22
};

// "Pellacrest Receiver".
std::string_view receiver_default_device_name();

// Seed bytes 0-31: the X25519 private key; 32-63: ML-KEM d; 64-95: ML-KEM z. Only suite 1 is
// made (SuiteNotAccepted otherwise); the same seed always gives the same keys.
std::expected<HybridKeyPair, HybridSealError> hybrid_keypair_from_seed(
    std::uint8_t suite, std::span<const std::uint8_t, hybrid_seed_size> seed);
// From 96 fresh random bytes, wiped afterwards.
std::expected<HybridKeyPair, HybridSealError> generate_hybrid_identity(std::uint8_t suite);
// Suite byte || X25519 public key || encapsulation key, base64url (1623 characters).
std::string encode_hybrid_public_bundle(const HybridKeyPair& pair);
// The public bundle recomputed from the secret halves: "invalid_sealing" for a secret whose keys
// do not decode to 32 and 2400 bytes.
std::expected<std::string, RxCode> receiver_sealing_keys(const HybridSecretDto& secret);

// "invalid_identity_public_key" unless 65 bytes beginning with 4.
std::expected<IdentityIds, RxCode> identity_ids_from_public_key(core::ByteView public_key);
// "invalid_identity_keypair", "invalid_identity_public_key" or "wd1_hybrid_keygen_failed".
// A new sealing pair is made on every call.
std::expected<StoredIdentity, RxCode> receiver_identity_from_pkcs8(core::ByteView pkcs8_der);
// A fresh P-256 key and sealing pair.
std::expected<StoredIdentity, RxCode> receiver_identity_generate();
// The 65-byte public point read from the identity's PKCS#8 key; "bad_identity_key".
std::expected<std::array<std::uint8_t, 65>, RxCode> identity_public_key(const StoredIdentity& identity);

// ECDSA P-256 / SHA-256 over the bytes, r||s in base64url (86 characters): "corrupt_identity_pkcs8",
// "invalid_identity_keypair" or "p256_sign_failed".
std::expected<std::string, RxCode> receiver_sign(const StoredIdentity& identity, core::ByteView message);

// Labels that begin the texts this receiver signs for its own protocols. They are part of what
// the organisation service and the phone web app check, so they never change.
inline constexpr std::string_view registration_sign_label = "pellacrest-v1-register|";     // 23 bytes
inline constexpr std::string_view host_pair_link_label = "pellacrest-v1-host-pair-link";   // 28 bytes
inline constexpr std::string_view host_pair_secret_label = "pellacrest-v1-host-pair-secret|";  // 31

// Signing for the engine, which may have any short text signed: "sign_refused" for a text that
// begins with one of the labels above, so that a registration poll or host-pair link signature
// can never be obtained through the engine; else receiver_sign.
std::expected<std::string, RxCode> receiver_sign_engine_text(const StoredIdentity& identity,
                                                             std::string_view text);

}  // namespace pellacrest::receiver
