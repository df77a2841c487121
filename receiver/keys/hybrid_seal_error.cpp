/*
 * Turns a failure kind into its fixed text or name by using the enumerator's numeric value as an
 * index into one constant table. The enum and the table must therefore keep the same order:
 * SeedLength is 0 and reads the first row.
 */
#include "receiver/keys/hybrid_seal_error.hpp"

#include <array>
#include <cstddef>

namespace pellacrest::receiver {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view text;
};

// Leaving out a row still compiles and gives the last entry empty views, so a new kind needs both
// its row and a larger array size.
constexpr std::array<KindInfo, 14> hybrid_kinds{{
    {"SeedLength", "hybrid seed must be 96 bytes"},
    {"SuiteNotAccepted", "suite not accepted"},
    {"InvalidRecipientBundle", "invalid recipient public key bundle or suite not accepted"},
    {"InvalidBase64url", "invalid base64url"},
    {"InvalidEncapsulationKey", "invalid ML-KEM encapsulation key"},
    {"InvalidDecapsulationKey", "invalid ML-KEM decapsulation key"},
    {"MalformedCiphertext", "malformed hybrid ciphertext"},
    {"InvalidMlKemCiphertext", "invalid ML-KEM ciphertext"},
    {"NonCanonicalX25519Key", "non-canonical X25519 public key"},
    {"SealedBoxTooShort", "sealed box too short"},
    {"SealedBoxSuiteMismatch", "sealed box suite mismatch"},
    {"AeadFailed", "aead operation failed"},
    {"KeyDerivationFailed", "key derivation failed"},
    {"SystemRngFailed", "system rng failed"},
}};

}  // namespace

std::string_view hybrid_seal_error_text(HybridSealError kind) {
  return hybrid_kinds[static_cast<std::size_t>(kind)].text;
}

std::string_view hybrid_seal_error_name(HybridSealError kind) {
  return hybrid_kinds[static_cast<std::size_t>(kind)].name;
}

}  // namespace pellacrest::receiver
