// Failure kinds of the hybrid X25519 + ML-KEM-768 sealed-box format and its key generation, with
// their fixed texts and names.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellacrest::receiver {

enum class HybridSealError : std::uint8_t {
  SeedLength,
  SuiteNotAccepted,
  InvalidRecipientBundle,
  InvalidBase64url,
  InvalidEncapsulationKey,
  InvalidDecapsulationKey,
  MalformedCiphertext,
  InvalidMlKemCiphertext,
  NonCanonicalX25519Key,
  SealedBoxTooShort,
  SealedBoxSuiteMismatch,
  AeadFailed,
  KeyDerivationFailed,
  SystemRngFailed,
};

// "hybrid seed must be 96 bytes", "suite not accepted", ...
std::string_view hybrid_seal_error_text(HybridSealError kind);
// The kind's name, e.g. "SeedLength".
std::string_view hybrid_seal_error_name(HybridSealError kind);

}  // namespace pellacrest::receiver
