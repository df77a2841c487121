#include "core/mlkem.hpp"

#include <array>
#include <cstring>

#include "core/crypto.hpp"

namespace pellacrest::core {
namespace {

constexpr int k = 3;      // module rank of ML-KEM-768
constexpr int eta1 = 2;   // noise width for s and e
constexpr std::uint32_t q = 3329;
constexpr int n = 256;

using Poly = std::array<std::uint16_t, n>;  // coefficients in [0, q)

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t exp) {
  std::uint32_t result = 1;
  base %= q;
  while (exp > 0) {
    if (exp & 1) result = result * base % q;
    base = base * base % q;
    exp >>= 1;
  }
  return result;
}

constexpr std::uint32_t bit_rev7(std::uint32_t x) {
  std::uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1u) << (6 - i);
  return r;
}

// 17 is the primitive 256th root of unity mod q used by the transform.
constexpr std::array<std::uint16_t, 128> make_zetas() {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(pow_mod(17, bit_rev7(i)));
  return z;
}
constexpr std::array<std::uint16_t, 128> make_gammas() {
  std::array<std::uint16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bit_rev7(i) + 1));
  return g;
}
constexpr auto zetas = make_zetas();
constexpr auto gammas = make_gammas();

std::uint16_t mod_q(std::uint32_t x) { return static_cast<std::uint16_t>(x % q); }

void ntt(Poly& f) {
  std::size_t i = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < n; start += 2 * len) {
      const std::uint32_t zeta = zetas[i++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = zeta * f[j + len] % q;
        f[j + len] = mod_q(f[j] + q - t);
        f[j] = mod_q(f[j] + t);
      }
    }
  }
}

// Adds f * g (both in the transform domain) into acc.
void multiply_add(Poly& acc, const Poly& f, const Poly& g) {
  for (std::size_t i = 0; i < 128; ++i) {
    const std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    const std::uint32_t c0 = (a0 * b0 + (a1 * b1 % q) * gammas[i]) % q;
    const std::uint32_t c1 = (a0 * b1 + a1 * b0) % q;
    acc[2 * i] = mod_q(acc[2 * i] + c0);
    acc[2 * i + 1] = mod_q(acc[2 * i + 1] + c1);
  }
}

// Rejection sampling of a uniform transform-domain polynomial from SHAKE128(rho || j || i).
Poly sample_ntt(ByteView rho, std::uint8_t j, std::uint8_t i) {
  std::array<std::uint8_t, 34> seed{};
  std::memcpy(seed.data(), rho.data(), 32);
  seed[32] = j;
  seed[33] = i;
  // A prefix of a longer SHAKE output is the shorter output, so when rejections run past the
  // first squeeze, asking again for more bytes continues the same stream.
  std::size_t want = 168 * 4;
  for (;;) {
    const Bytes stream = shake128(seed, want);
    Poly a{};
    std::size_t count = 0;
    for (std::size_t pos = 0; pos + 3 <= stream.size() && count < n; pos += 3) {
      const std::uint32_t d1 = stream[pos] | ((stream[pos + 1] & 0x0Fu) << 8);
      const std::uint32_t d2 = (stream[pos + 1] >> 4) | (std::uint32_t{stream[pos + 2]} << 4);
      if (d1 < q) a[count++] = static_cast<std::uint16_t>(d1);
      if (d2 < q && count < n) a[count++] = static_cast<std::uint16_t>(d2);
    }
    if (count == n) return a;
    want *= 2;
  }
}

// Centred binomial noise with eta = 2 from SHAKE256(sigma || N).
Poly sample_cbd_eta2(ByteView sigma, std::uint8_t counter) {
  std::array<std::uint8_t, 33> input{};
  std::memcpy(input.data(), sigma.data(), 32);
  input[32] = counter;
  Bytes b = shake256(input, 64 * eta1);
  Poly f{};
  for (std::size_t i = 0; i < n; ++i) {
    // Four bits per coefficient: two summed for x, two for y.
    const std::uint32_t bits = (b[i / 2] >> (4 * (i % 2))) & 0x0F;
    const std::uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    const std::uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = mod_q(x + q - y);
  }
  secure_wipe(b);
  secure_wipe(input);
  return f;
}

void byte_encode12(const Poly& f, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; i += 2) {
    const std::uint16_t a = f[i], b = f[i + 1];
    *out++ = static_cast<std::uint8_t>(a & 0xFF);
    *out++ = static_cast<std::uint8_t>((a >> 8) | ((b & 0x0F) << 4));
    *out++ = static_cast<std::uint8_t>(b >> 4);
  }
}

void wipe_poly(Poly& p) {
  secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p.data()), sizeof p));
}

}  // namespace

MlKem768KeyPair mlkem768_keygen_internal(std::span<const std::uint8_t, 32> d,
                                         std::span<const std::uint8_t, 32> z) {
  constexpr std::size_t poly_bytes = 384;

  // (rho, sigma) = G(d || k): the final standard appends the rank to separate parameter sets.
  std::array<std::uint8_t, 33> g_input{};
  std::memcpy(g_input.data(), d.data(), 32);
  g_input[32] = k;
  auto g = sha3_512(g_input);
  secure_wipe(g_input);
  const ByteView rho(g.data(), 32);
  const ByteView sigma(g.data() + 32, 32);

  std::array<Poly, k> s_hat{};
  std::array<Poly, k> e_hat{};
  std::uint8_t counter = 0;
  for (auto& s : s_hat) {
    s = sample_cbd_eta2(sigma, counter++);
    ntt(s);
  }
  for (auto& e : e_hat) {
    e = sample_cbd_eta2(sigma, counter++);
    ntt(e);
  }

  MlKem768KeyPair pair;
  pair.encapsulation_key.assign(mlkem768_encapsulation_key_size, 0);
  for (int i = 0; i < k; ++i) {
    Poly t = e_hat[i];
    for (int j = 0; j < k; ++j) {
      const Poly a = sample_ntt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i));
      multiply_add(t, a, s_hat[j]);
    }
    byte_encode12(t, pair.encapsulation_key.data() + poly_bytes * i);
  }
  std::memcpy(pair.encapsulation_key.data() + poly_bytes * k, rho.data(), 32);

  // dk = dk_pke || ek || H(ek) || z
  SecretBytes dk(mlkem768_decapsulation_key_size);
  std::uint8_t* out = dk.data();
  for (int i = 0; i < k; ++i) byte_encode12(s_hat[i], out + poly_bytes * i);
  out += poly_bytes * k;
  std::memcpy(out, pair.encapsulation_key.data(), mlkem768_encapsulation_key_size);
  out += mlkem768_encapsulation_key_size;
  const auto h = sha3_256(pair.encapsulation_key);
  std::memcpy(out, h.data(), 32);
  out += 32;
  std::memcpy(out, z.data(), 32);
  pair.decapsulation_key = std::move(dk);

  for (auto& p : s_hat) wipe_poly(p);
  for (auto& p : e_hat) wipe_poly(p);
  secure_wipe(g);
  return pair;
}

}  // namespace pellacrest::core
