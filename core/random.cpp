/*
 * Fills buffers with kernel randomness. try_random_fill loops until the span is full and returns
 * errors as text; random_fill turns such an error into a stderr message and an abort, and
 * random_bytes relies on it.
 */
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace pellacrest::core {

std::expected<void, std::string> try_random_fill(std::span<std::uint8_t> out) {
  if (out.size() > 0xFFFFFFFFull) return std::unexpected(std::string("buffer too large"));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("getrandom failed: {:#x} ({})", errno, std::strerror(errno)));
    }
    // If 32 bytes are asked for and 20 arrive, the next pass requests the remaining 12.
    done += static_cast<std::size_t>(got);
  }
  return {};
}

void random_fill(std::span<std::uint8_t> out) {
  if (auto r = try_random_fill(out); !r) {
    std::fprintf(stderr, "pellacrest: %s\n", r.error().c_str());
    std::abort();
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  random_fill(out);
  return out;
}

}  // namespace pellacrest::core
