/*
 * Draws a fresh 32-byte seed on each call and derives the result from it under the caller's label;
 * the seed comes from a replaceable fill function when one is set.
 */
#include "hub/assistant_link/random_label.hpp"

#include <algorithm>
#include <atomic>

#include "core/bytes.hpp"
#include "core/random.hpp"
#include "core/secret.hpp"
#include "hub/store/sealing.hpp"

namespace pellacrest::hub {

namespace {

std::atomic<RandomFillFn> g_fill{nullptr};

}  // namespace

void random_label_source_set(RandomFillFn fill) { g_fill.store(fill, std::memory_order_release); }

std::optional<std::array<std::uint8_t, 32>> random_label_32(std::string_view label) {
  core::SecretBytes seed(32);
  const RandomFillFn fill = g_fill.load(std::memory_order_acquire);
  auto filled = fill != nullptr ? fill(seed.span()) : core::try_random_fill(seed.span());
  // Leaving here keeps a seed that was not properly filled out of the derivation.
  if (!filled) return std::nullopt;
  const core::SecretBytes derived = hkdf_derive_32(KeyView(seed.data(), 32), core::as_bytes(label));
  std::array<std::uint8_t, 32> out{};
  std::copy_n(derived.data(), 32, out.begin());
  return out;
}

}  // namespace pellacrest::hub
