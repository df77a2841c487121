/*
 * Checks ML-KEM-768 key generation in two ways: against a second implementation run under node,
 * and against properties of the keys that can be worked out from the seed with SHA-3. Both tests
 * call keygen_from_seed, which splits one 64-byte seed into d and z. The first sends its seeds to
 * a script as hex and compares both keys as hex text; the second needs no outside program.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/mlkem.hpp"
#include "core/random.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::core {
namespace {

namespace fs = std::filesystem;
using pellacrest::testing::capture_stdout;
using pellacrest::testing::find_node;
using pellacrest::testing::shell_quote;

const fs::path node_modules = pellacrest::testing::node_modules_dir();
const fs::path reference_script = fs::path(PELLACREST_SOURCE_DIR) / "core/tests/mlkem_keygen.mjs";

// Both keys for one seed as the script prints them. The hex must be lowercase, since it is
// compared as text with the result of hex_lower.
struct Reference {
  std::string ek_hex;
  std::string dk_hex;
};

// Runs the independent implementation once for all seeds (hex of d || z).
std::vector<Reference> reference_keygen(const std::string& node, const std::vector<std::string>& seeds) {
  std::string command =
      shell_quote(node) + " " + shell_quote(reference_script.string()) + " " + shell_quote(node_modules.string());
  for (const auto& s : seeds) command += " " + s;  // hex only: nothing the shell could interpret
  const std::string text = capture_stdout(command);
  std::vector<Reference> out;
  std::istringstream lines(text);
  // One r is reused, and push_back copies it before the next read overwrites it. Missing output
  // ends the loop early, so a failed script shows up as a short list, which the caller detects by
  // its size.
  Reference r;
  while (lines >> r.ek_hex >> r.dk_hex) out.push_back(r);
  return out;
}

// Bytes 0 to 31 are d and bytes 32 to 63 are z. The spans are built from raw pointers and cannot
// check the length, so the seed must hold at least 64 bytes.
MlKem768KeyPair keygen_from_seed(const Bytes& seed) {
  return mlkem768_keygen_internal(std::span<const std::uint8_t, 32>(seed.data(), 32),
                                  std::span<const std::uint8_t, 32>(seed.data() + 32, 32));
}

TEST(MlKem768, MatchesIndependentImplementationByteForByte) {
  const std::string node = find_node();
  REQUIRE_PEER(!node.empty(), "node (Debian package nodejs) for the ML-KEM reference check");
  REQUIRE_PEER(fs::exists(node_modules / "@noble/post-quantum/package.json"),
               "@noble/post-quantum under " << node_modules << " (run scripts/install-deps)");

  std::vector<Bytes> seeds = {
      Bytes(64, 0x00),
      Bytes(64, 0xff),
  };
  // The counting seed has 64 different bytes, so swapped halves or a wrong byte order would change
  // the keys. The two constant seeds cannot show that.
  Bytes counting(64);
  for (int i = 0; i < 64; ++i) counting[i] = static_cast<std::uint8_t>(i);
  seeds.push_back(counting);
  // Fresh seeds each run reach rejection-sampling paths that fixed seeds may not.
  for (int i = 0; i < 5; ++i) seeds.push_back(random_bytes(64));

  std::vector<std::string> seed_hex;
  for (const auto& s : seeds) seed_hex.push_back(hex_lower(s));
  const auto refs = reference_keygen(node, seed_hex);
  // This has to stop the test, because the loop below indexes refs by seed position and would run
  // past the end of a short list.
  ASSERT_EQ(refs.size(), seeds.size()) << "the reference script failed";

  for (std::size_t i = 0; i < seeds.size(); ++i) {
    // Some seeds are random, so the trace prints the one in use; without it a mismatch could not
    // be repeated.
    SCOPED_TRACE("seed " + seed_hex[i]);
    const MlKem768KeyPair pair = keygen_from_seed(seeds[i]);
    EXPECT_EQ(hex_lower(pair.encapsulation_key), refs[i].ek_hex);
    EXPECT_EQ(hex_lower(pair.decapsulation_key.view()), refs[i].dk_hex);
  }
}

TEST(MlKem768, KeyLayoutAndDeterminism) {
  Bytes seed(64);
  // The largest value is 3 * 63 + 1 = 190, so the cast loses nothing and the bytes all differ.
  for (int i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(3 * i + 1);
  const MlKem768KeyPair a = keygen_from_seed(seed);
  ASSERT_EQ(a.encapsulation_key.size(), mlkem768_encapsulation_key_size);
  ASSERT_EQ(a.decapsulation_key.size(), mlkem768_decapsulation_key_size);

  // dk = dk_pke (1152) || ek (1184) || H(ek) (32) || z (32)
  const ByteView dk = a.decapsulation_key.view();
  // The offsets are running sums of the parts: ek starts at 1152, its hash at 1152 + 1184 = 2336
  // and z at 2336 + 32 = 2368, which makes 2400 bytes in total.
  EXPECT_TRUE(std::equal(a.encapsulation_key.begin(), a.encapsulation_key.end(), dk.begin() + 1152));
  const auto h = sha3_256(a.encapsulation_key);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), dk.begin() + 2336));
  EXPECT_TRUE(std::equal(seed.begin() + 32, seed.end(), dk.begin() + 2368));
  // ek ends with rho, the first half of G(d || 3).
  Bytes g_input(seed.begin(), seed.begin() + 32);
  g_input.push_back(3);
  const auto g = sha3_512(g_input);
  EXPECT_TRUE(std::equal(g.begin(), g.begin() + 32, a.encapsulation_key.end() - 32));

  // Every encoded 12-bit coefficient of t and s is reduced below q.
  auto all_reduced = [](ByteView polys) {
    // Three bytes hold two coefficients, low bits first. The bytes 00 1D D0 give c0 = 0xD00 =
    // 3328, which passes, and c1 = 0xD01 = 3329, which fails. 1152 is a multiple of 3, so no byte
    // is left unchecked.
    for (std::size_t i = 0; i + 3 <= polys.size(); i += 3) {
      const unsigned c0 = polys[i] | ((polys[i + 1] & 0x0Fu) << 8);
      const unsigned c1 = (polys[i + 1] >> 4) | (unsigned{polys[i + 2]} << 4);
      if (c0 >= 3329 || c1 >= 3329) return false;
    }
    return true;
  };
  EXPECT_TRUE(all_reduced(ByteView(a.encapsulation_key).first(1152)));
  EXPECT_TRUE(all_reduced(dk.first(1152)));

  const MlKem768KeyPair b = keygen_from_seed(seed);
  EXPECT_EQ(a.encapsulation_key, b.encapsulation_key);
  EXPECT_TRUE(constant_time_equal(a.decapsulation_key.view(), b.decapsulation_key.view()));

  // z only reaches the last 32 bytes of dk; d changes everything else.
  Bytes other_z = seed;
  // Byte 63 is the last byte of z and byte 0, changed further down, is the first of d. One flipped
  // bit in each half is enough to tell their effects apart.
  other_z[63] ^= 1;
  const MlKem768KeyPair c = keygen_from_seed(other_z);
  EXPECT_EQ(c.encapsulation_key, a.encapsulation_key);
  EXPECT_TRUE(std::equal(dk.begin(), dk.begin() + 2368, c.decapsulation_key.view().begin()));
  Bytes other_d = seed;
  other_d[0] ^= 1;
  EXPECT_NE(keygen_from_seed(other_d).encapsulation_key, a.encapsulation_key);
}

}  // namespace
}  // namespace pellacrest::core
