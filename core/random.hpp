// Random bytes from the kernel (getrandom(2)), for keys, nonces, salts and ids.
// There is no failure value: if the kernel cannot give random bytes the process aborts,
// because carrying on with predictable keys would be worse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.hpp"

namespace pellacrest::core {

// Fills the whole span; retries on EINTR and short reads.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);

}  // namespace pellacrest::core
