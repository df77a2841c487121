// ML-KEM-768 key generation (the internal key generation of the final FIPS 203 from the two
// 32-byte seeds d and z). OpenSSL 3.0 has no ML-KEM; this is built on its SHA3/SHAKE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.hpp"
#include "core/secret.hpp"

namespace pellacrest::core {

inline constexpr std::size_t mlkem768_encapsulation_key_size = 1184;
inline constexpr std::size_t mlkem768_decapsulation_key_size = 2400;

struct MlKem768KeyPair {
  Bytes encapsulation_key;        // 1184 bytes
  SecretBytes decapsulation_key;  // 2400 bytes: dk_pke || ek || H(ek) || z
};

// Deterministic: the same d and z always give the same pair.
MlKem768KeyPair mlkem768_keygen_internal(std::span<const std::uint8_t, 32> d,
                                         std::span<const std::uint8_t, 32> z);

}  // namespace pellacrest::core
