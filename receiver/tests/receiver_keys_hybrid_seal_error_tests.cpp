/*
 * Pins the number, message text and name of each listed hybrid sealing error, by walking one table
 * and comparing each row with the enum value and the two lookup functions.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <tuple>
#include <vector>

#include "receiver/keys/hybrid_seal_error.hpp"

namespace pellacrest::receiver {
namespace {

TEST(HybridSealError, EveryKindKeepsItsNumberTextAndName) {
  // Row order matters, because a row's position is the number its kind must have. Insert a new
  // kind's row at the place its enum value takes.
  const std::vector<std::tuple<HybridSealError, std::string_view, std::string_view>> table{
      {HybridSealError::SeedLength, "hybrid seed must be 96 bytes", "SeedLength"},
      {HybridSealError::SuiteNotAccepted, "suite not accepted", "SuiteNotAccepted"},
      {HybridSealError::InvalidRecipientBundle,
       "invalid recipient public key bundle or suite not accepted", "InvalidRecipientBundle"},
      {HybridSealError::InvalidBase64url, "invalid base64url", "InvalidBase64url"},
      {HybridSealError::InvalidEncapsulationKey, "invalid ML-KEM encapsulation key",
       "InvalidEncapsulationKey"},
      {HybridSealError::InvalidDecapsulationKey, "invalid ML-KEM decapsulation key",
       "InvalidDecapsulationKey"},
      {HybridSealError::MalformedCiphertext, "malformed hybrid ciphertext", "MalformedCiphertext"},
      {HybridSealError::InvalidMlKemCiphertext, "invalid ML-KEM ciphertext",
       "InvalidMlKemCiphertext"},
      {HybridSealError::NonCanonicalX25519Key, "non-canonical X25519 public key",
       "NonCanonicalX25519Key"},
      {HybridSealError::SealedBoxTooShort, "sealed box too short", "SealedBoxTooShort"},
      {HybridSealError::SealedBoxSuiteMismatch, "sealed box suite mismatch",
       "SealedBoxSuiteMismatch"},
      {HybridSealError::AeadFailed, "aead operation failed", "AeadFailed"},
      {HybridSealError::KeyDerivationFailed, "key derivation failed", "KeyDerivationFailed"},
      {HybridSealError::SystemRngFailed, "system rng failed", "SystemRngFailed"},
  };
  // Counts up once per row, so SeedLength must be 0, SuiteNotAccepted 1 and so on up to
  // SystemRngFailed at 13. Reordering the enum fails here even if texts and names still match.
  int expected_number = 0;
  for (const auto& [kind, text, name] : table) {
    EXPECT_EQ(static_cast<int>(kind), expected_number++);
    EXPECT_EQ(hybrid_seal_error_text(kind), text);
    EXPECT_EQ(hybrid_seal_error_name(kind), name);
  }
}

}  // namespace
}  // namespace pellacrest::receiver
