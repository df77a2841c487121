// Random bytes from the kernel (getrandom(2)), for keys, nonces, salts and ids.
// random_fill has no failure value: if the kernel cannot give random bytes the process aborts,
// because carrying on with predictable keys would be worse. try_random_fill is for callers that
// have a failure to report instead (the sign-in flow).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/bytes.hpp"

namespace pellacrest::core {

// Fills the whole span; retries on EINTR and short reads. Fails with "buffer too large" above
// 4294967295 bytes, or "getrandom failed: " and the system error.
std::expected<void, std::string> try_random_fill(std::span<std::uint8_t> out);
// As try_random_fill; aborts on failure.
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);

}  // namespace pellacrest::core
