/*
 * Checks the hash, MAC, key derivation, cipher, key agreement and signature functions against
 * published test vectors, then with round trips and with input altered on purpose. Vectors are
 * kept as hex or plain text, small helpers turn them into bytes, and results go back to lower-case
 * hex so that a mismatch prints readably. Refusals are checked down to the exact CryptoError, so
 * changing which error a function reports breaks tests here even if it still refuses. The tests
 * share only constants and stateless helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/secret.hpp"

namespace pellacrest::core {
namespace {

// A typo in a vector is recorded as a test failure naming the bad string, and an empty buffer is
// returned because EXPECT, unlike ASSERT, may be used in a function that returns a value.
Bytes hx(std::string_view hex) {
  auto b = hex_decode(hex);
  EXPECT_TRUE(b.has_value()) << "bad hex in test: " << hex;
  return b.value_or(Bytes{});
}
// Takes the characters only, without a terminating zero, so txt("Jefe") is a 4-byte key.
Bytes txt(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
// Both ends are included: range(0x00, 0x0c) gives 13 bytes. The counter is an int because
// range(0xb0, 0xff) has to step past 0xff to stop; a one-byte counter would wrap to 0 and loop for
// ever.
Bytes range(int first, int last) {
  Bytes out;
  for (int i = first; i <= last; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}
// Turns a run-time sized buffer into the fixed-extent span that the key and nonce parameters take.
// The span borrows from b, so the buffer must outlive its use; callers keep theirs in a named
// local for that reason.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  EXPECT_EQ(b.size(), N);
  return std::span<const std::uint8_t, N>(b.data(), N);
}

// 56 bytes, or 448 bits. SHA-256 padding adds at least 9 bytes (a marker and an 8-byte length),
// and 56 + 9 = 65 no longer fits a 64-byte block, so this input forces a second, padding-only
// block. SHA-1 pads the same way.
const std::string abc_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same edge for SHA-512: 112 bytes plus at least 17 of padding make 129, one more than its
// 128-byte block.
const std::string abc_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

TEST(Crypto, DigestsMatchFipsExamples) {
  struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. It lets functions with
    // different result types, and the SHAKE calls with their extra length argument, share one
    // table.
    std::string (*run)(ByteView);
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"sha1", [](ByteView d) { return hex_lower(sha1(d)); }, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1", [](ByteView d) { return hex_lower(sha1(d)); }, abc_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"sha256", [](ByteView d) { return hex_lower(sha256(d)); }, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha256", [](ByteView d) { return hex_lower(sha256(d)); }, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", [](ByteView d) { return hex_lower(sha256(d)); }, abc_448,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"sha512", [](ByteView d) { return hex_lower(sha512(d)); }, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"sha512", [](ByteView d) { return hex_lower(sha512(d)); }, abc_896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {"sha3_256", [](ByteView d) { return hex_lower(sha3_256(d)); }, "",
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3_256", [](ByteView d) { return hex_lower(sha3_256(d)); }, "abc",
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha3_512", [](ByteView d) { return hex_lower(sha3_512(d)); }, "abc",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
      {"shake128", [](ByteView d) { return hex_lower(shake128(d, 32)); }, "",
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"shake128", [](ByteView d) { return hex_lower(shake128(d, 32)); }, "abc",
       "5881092dd818bf5cf8a3ddb793fbcba74097d5c526a6d35f97b83351940f2cc8"},
      {"shake256", [](ByteView d) { return hex_lower(shake256(d, 64)); }, "",
       "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762fd75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be"},
      {"shake256", [](ByteView d) { return hex_lower(shake256(d, 64)); }, "abc",
       "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739d5a15bef186a5386c75744c0527e1faa9f8726e462a12a4feb06bd8801e751e4"},
  };
  for (const auto& c : cases) {
    // The label shows at most the first 8 characters of the input, enough to tell "abc" from the
    // long inputs; substr(0, 8) is also valid on the empty input.
    EXPECT_EQ(c.run(as_bytes(c.input)), c.digest) << c.name << "(\"" << c.input.substr(0, 8) << "\")";
  }
}

// Compares two independent calls, since each call starts again from the seed rather than
// continuing an earlier output.
TEST(Crypto, ShakeOutputIsAPrefixOfLongerOutput) {
  // Callers squeeze more bytes by asking again; that only works if shorter output is a prefix.
  const Bytes long_out = shake128(as_bytes("seed"), 1000);
  // 168 bytes is exactly what SHAKE128 yields per permutation, so the short output ends on a block
  // edge while the 1000-byte one runs on into a sixth block.
  const Bytes short_out = shake128(as_bytes("seed"), 168);
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
  // Asking for no output is allowed and gives an empty result, not an error.
  EXPECT_TRUE(shake256(as_bytes("x"), 0).empty());
}

// Covers keys shorter than the 64-byte block, which are zero-padded, and 131-byte keys, which are
// hashed down first.
TEST(Crypto, HmacSha256Rfc4231) {
  struct Case {
    int id;
    Bytes key;
    Bytes data;
    const char* mac;  // shorter than 64 hex digits: the RFC's truncated comparison
  };
  const Case cases[] = {
      {1, repeat(0x0b, 20), txt("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, txt("Jefe"), txt("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, range(1, 25), repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, repeat(0x0c, 20), txt("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {6, repeat(0xaa, 131), txt("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, repeat(0xaa, 131),
       txt("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
           "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const std::string mac = hex_lower(hmac_sha256(c.key, c.data));
    // Compares only as many digits as the vector has. Case 5 lists 32 digits, so the first 16 of
    // the 32 MAC bytes are checked; the others are compared in full.
    EXPECT_EQ(mac.substr(0, std::string_view(c.mac).size()), c.mac) << "test case " << c.id;
  }
  // An empty key is legal and must equal HMAC with a block of zeros.
  EXPECT_EQ(hmac_sha256({}, as_bytes("m")), hmac_sha256(repeat(0, 64), as_bytes("m")));
}

// The one-shot function serves as the reference for the prepared key, and the last check ties the
// prepared key directly to the published value, so the two can't pass by sharing the same mistake.
TEST(Crypto, PreparedHmacKeyGivesTheSameMacsAcrossCallsAndParts) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
  };
  // The key lengths sit on both sides of the 64-byte block: 4 bytes are padded, 64 are used as
  // they are, 131 are hashed first, and an empty key becomes a block of zeros.
  const Case cases[] = {
      {"RFC 4231 case 2", txt("Jefe"), txt("what do ya want for nothing?")},
      {"key longer than a block", repeat(0xaa, 131),
       txt("Test Using Larger Than Block-Size Key - Hash Key First")},
      {"key of exactly one block", range(0, 63), repeat(0x5c, 200)},
      {"empty key, empty data", {}, {}},
  };
  for (const auto& c : cases) {
    const HmacSha256Key key(c.key);
    const auto want = hmac_sha256(c.key, c.data);
    // Twice: a prepared key must not be used up by a call.
    EXPECT_EQ(key.mac(c.data), want) << c.name;
    EXPECT_EQ(key.mac(c.data), want) << c.name;
    // Cuts before the data, a third of the way in, and after it. For the 28-byte message these are
    // 0, 9 and 28, so the first or last part is sometimes empty.
    for (std::size_t cut : {std::size_t{0}, c.data.size() / 3, c.data.size()}) {
      // Splitting the message must not change the MAC: the parts count as one concatenated message
      // with no separators or lengths between them. The empty middle part must add nothing.
      const ByteView parts[] = {ByteView(c.data).first(cut), {}, ByteView(c.data).subspan(cut)};
      EXPECT_EQ(key.mac(parts), want) << c.name << " cut at " << cut;
    }
  }
  EXPECT_EQ(hex_lower(HmacSha256Key(txt("Jefe")).mac(txt("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Vectors first, then the limits of the output length. The output is produced in 32-byte blocks,
// so lengths of 42 and 82 also check that the last block is cut short correctly.
TEST(Crypto, HkdfSha256Rfc5869) {
  struct Case {
    int id;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {1, repeat(0x0b, 22), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {2, range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {3, repeat(0x0b, 22), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = hkdf_sha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << "test case " << c.id;
    EXPECT_EQ(hex_lower(okm->view()), c.okm) << "test case " << c.id;
  }
  // An empty input key is legal (OpenSSL's own HKDF refuses it).
  auto empty_ikm = hkdf_sha256({}, {}, {}, 32);
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(empty_ikm.has_value());
  EXPECT_EQ(hex_lower(empty_ikm->view()), "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18");
  // HKDF numbers its blocks with a single byte, so the longest output is 255 * 32 = 8160 bytes.
  // That length must still work.
  EXPECT_TRUE(hkdf_sha256(repeat(1, 32), {}, {}, 8160).has_value());
  // Just outside the range at both ends: nothing at all, and one byte over the maximum. Both are
  // refused with an error instead of returning empty or shortened output.
  for (std::size_t bad : {std::size_t{0}, std::size_t{8161}}) {
    auto r = hkdf_sha256(repeat(1, 32), {}, {}, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), CryptoError::invalid_output_length);
  }
}

// The 64-byte output needs two SHA-256 sized blocks, so the block counter is exercised as well as
// the iteration loop. One vector has a single iteration, where no chaining takes place, and the
// other has 80000.
TEST(Crypto, Pbkdf2HmacSha256Rfc7914) {
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    const char* dk;
  };
  const Case cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd5"
       "09112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078"
       "478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    auto dk = pbkdf2_hmac_sha256(as_bytes(c.password), as_bytes(c.salt), c.iterations, 64);
    ASSERT_TRUE(dk.has_value()) << c.password;
    EXPECT_EQ(hex_lower(dk->view()), c.dk) << c.password;
  }
  // Zero iterations and zero length each have their own error. The other argument is valid in both
  // calls, so the result doesn't depend on which is checked first.
  EXPECT_EQ(pbkdf2_hmac_sha256(as_bytes("p"), as_bytes("s"), 0, 32).error(), CryptoError::invalid_iterations);
  EXPECT_EQ(pbkdf2_hmac_sha256(as_bytes("p"), as_bytes("s"), 1, 0).error(), CryptoError::invalid_output_length);
}

TEST(Crypto, Aes256GcmNistVectors) {
  // The GCM paper's test cases 13 to 16 (256-bit keys).
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b391aafd255";
  const std::string c15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
      "0abcc9f662898015ad";
  struct Case {
    int id;
    // Everything is hex here, so lengths count double: a 24-digit iv is the 12-byte nonce and a
    // 32-digit tag is 16 bytes.
    std::string key, iv, aad, plaintext, ciphertext, tag;
  };
  // Case 16 reuses the key, nonce and text of case 15 but stops after 120 digits, or 60 bytes, so
  // its last block is only partly filled. Its ciphertext is a prefix of case 15's, because the key
  // stream depends on key and nonce alone; the tag differs, as it also covers the length and the
  // added data.
  const Case cases[] = {
      {13, std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {14, std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {15, k15, "cafebabefacedbaddecaf888", "", p15, c15, "b094dac5d93471bdec1a502270e3cc6c"},
      {16, k15, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2", p15.substr(0, 120),
       c15.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    // Puts the case number on failures raised inside the helpers too, which know nothing of the
    // table.
    SCOPED_TRACE("test case " + std::to_string(c.id));
    const Bytes key = hx(c.key), iv = hx(c.iv), aad = hx(c.aad), plain = hx(c.plaintext);
    const Bytes sealed = aes_256_gcm_seal(fixed<32>(key), fixed<12>(iv), aad, plain);
    // Pins the sealed layout: ciphertext first, then the 16-byte tag, with no nonce stored. For
    // case 13, which has no plaintext, the output is the tag alone.
    EXPECT_EQ(hex_lower(sealed), c.ciphertext + c.tag);
    auto opened = aes_256_gcm_open(fixed<32>(key), fixed<12>(iv), aad, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex_lower(opened->view()), c.plaintext);
  }
}

// Starts from one valid sealed message and changes one thing per case, so each refusal can be
// traced to that input alone.
TEST(Crypto, Aes256GcmOpenRefusesAnyChange) {
  const Bytes key = hx("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes iv = hx("cafebabefacedbaddecaf888");
  const Bytes aad = txt("label");
  const Bytes sealed = aes_256_gcm_seal(fixed<32>(key), fixed<12>(iv), aad, txt("attack at dawn"));

  struct Case {
    const char* what;
    Bytes key, iv, aad, sealed;
    CryptoError error;
  };
  // Takes its buffer by value, so the shared originals stay intact for the other cases.
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  // The 14-byte text seals to 14 + 16 = 30 bytes. Cutting one leaves 29, still long enough to hold
  // a tag, so this fails as authentication; 15 bytes can't hold one, so it is reported as too
  // short. A wrong key, nonce or label can't be told apart from altered data.
  const Case cases[] = {
      {"ciphertext bit", key, iv, aad, flip(sealed, 0), CryptoError::authentication_failed},
      {"tag bit", key, iv, aad, flip(sealed, sealed.size() - 1), CryptoError::authentication_failed},
      {"other key", flip(key, 31), iv, aad, sealed, CryptoError::authentication_failed},
      {"other nonce", key, flip(iv, 0), aad, sealed, CryptoError::authentication_failed},
      {"other aad", key, iv, txt("labem"), sealed, CryptoError::authentication_failed},
      {"missing aad", key, iv, {}, sealed, CryptoError::authentication_failed},
      {"truncated", key, iv, aad, Bytes(sealed.begin(), sealed.end() - 1), CryptoError::authentication_failed},
      {"shorter than tag", key, iv, aad, Bytes(sealed.begin(), sealed.begin() + 15), CryptoError::ciphertext_too_short},
      {"empty", key, iv, aad, {}, CryptoError::ciphertext_too_short},
  };
  for (const auto& c : cases) {
    auto r = aes_256_gcm_open(fixed<32>(c.key), fixed<12>(c.iv), c.aad, c.sealed);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// Order matters in this table: the checks after the loop use cases[2], the first row computed from
// the base point, so new rows belong at the end.
TEST(Crypto, X25519Rfc7748) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  // The curve's base point, u = 9, in little-endian order, hence the 09 in front. Multiplying it
  // by a private scalar gives the public key, which is how the same function checks both kinds of
  // vector.
  const char* base = "0900000000000000000000000000000000000000000000000000000000000000";
  const Case cases[] = {
      // RFC 7748, section 5.2
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // RFC 7748, section 6.1: Alice's and Bob's public keys, and their shared secret from both sides.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", base,
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb", base,
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    const Bytes scalar = hx(c.scalar), u = hx(c.u);
    auto shared = x25519_shared_secret(fixed<32>(scalar), fixed<32>(u));
    ASSERT_TRUE(shared.has_value()) << c.scalar;
    EXPECT_EQ(hex_lower(shared->view()), c.out) << c.scalar;
  }

  const Bytes alice = hx(cases[2].scalar);
  EXPECT_EQ(hex_lower(x25519_public_from_private(fixed<32>(alice))), cases[2].out);
  // The private half must come back exactly as given. Its first byte is 0x77, which the bit
  // clearing that X25519 applies to scalars would turn into 0x70, so storing the adjusted scalar
  // would fail the last check.
  const X25519KeyPair pair = x25519_keypair_from_secret(fixed<32>(alice));
  EXPECT_EQ(hex_lower(pair.public_key), cases[2].out);
  EXPECT_EQ(hex_lower(pair.private_key.view()), cases[2].scalar);
}

// Feeds every output into the next call, so a slip that shows only for rare field values has 1000
// chances to surface.
TEST(Crypto, X25519IteratedRfc7748) {
  // RFC 7748, section 5.2: k = X25519(k, u), u = old k, starting from k = u = 9.
  Bytes k = hx("0900000000000000000000000000000000000000000000000000000000000000");
  Bytes u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto next = x25519_shared_secret(fixed<32>(k), fixed<32>(u));
    ASSERT_TRUE(next.has_value());
    // The old k has to move to u before k is overwritten; the other way round, both would hold the
    // new value and the chain would leave the published sequence.
    u = k;
    k.assign(next->data(), next->data() + 32);
    // The value after one round is pinned as well, so a failure shows whether the basic step is
    // wrong or only some later one.
    if (i == 1) {
      EXPECT_EQ(hex_lower(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex_lower(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// X25519 scalars are multiples of 8, so a point whose order divides 8 gives an all-zero result
// whatever the private key is. The peer would then fix the shared secret alone, hence an error in
// place of a secret.
TEST(Crypto, X25519RefusesLowOrderPeer) {
  const Bytes mine = hx("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        // order-8 point from the curve's small subgroup
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    const Bytes peer = hx(u);
    auto r = x25519_shared_secret(fixed<32>(mine), fixed<32>(peer));
    ASSERT_FALSE(r.has_value()) << u;
    EXPECT_EQ(r.error(), CryptoError::invalid_public_key);
  }
}

// RFC 6979, section A.2.5: the P-256 key, and the deterministic SHA-256 signatures of "sample" and "test".
constexpr const char* rfc6979_x = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
// The coordinates are kept apart so that tests can build the uncompressed form from both and the
// compressed form from x alone.
constexpr const char* rfc6979_y = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// PKCS#8 of the RFC's private scalar c9afa9d8…, with its public point.
constexpr const char* rfc6979_pkcs8 =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420c9afa9d845ba75166b5c215767b1d6934e50c3db"
    "36e89b127b8a622b120f6721a1440342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8"
    "bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// 91 bytes: a 26-byte header naming the algorithm and curve, then the 65-byte uncompressed point.
// The last byte is therefore the last byte of y, which the malformed-key test relies on.
constexpr const char* rfc6979_spki =
    "3059301306072a8648ce3d020106082a8648ce3d0301070342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f2"
    "9fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

// SEC1 uncompressed form: the prefix 04, then 32 bytes each of x and y, 65 in all.
Bytes rfc6979_point() { return hx(std::string("04") + rfc6979_x + rfc6979_y); }

// Verification is checked with signatures from the RFC, not with ones made here, so an error
// shared by signing and verifying can't hide.
TEST(Crypto, EcdsaP256KnownAnswerVerify) {
  auto pub = P256PublicKey::from_sec1(rfc6979_point());
  ASSERT_TRUE(pub.has_value());
  struct Case {
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"sample",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff406"
       "4dc4ab2f843acda8"},
      {"test",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367019f4113742a2b14bd25926b49c649155f267e60d3814b4c"
       "0cc84250e46f0083"},
  };
  for (const auto& c : cases) {
    const Bytes sig = hx(c.signature);
    EXPECT_TRUE(pub->verify(as_bytes(c.message), sig).has_value()) << c.message;
    // The other message, a flipped bit, and the swapped halves must all fail.
    EXPECT_EQ(pub->verify(as_bytes(std::string(c.message) + "!"), sig).error(), CryptoError::signature_mismatch);
    Bytes flipped = sig;
    // Byte 40 lies in the second half, at offset 8 of s, so r stays as it was.
    flipped[40] ^= 0x80;
    EXPECT_EQ(pub->verify(as_bytes(c.message), flipped).error(), CryptoError::signature_mismatch);
    // Builds s || r. Both numbers are still in range and the length is still 64, so only the
    // signature equation can reject it.
    Bytes swapped(sig.begin() + 32, sig.end());
    swapped.insert(swapped.end(), sig.begin(), sig.begin() + 32);
    EXPECT_EQ(pub->verify(as_bytes(c.message), swapped).error(), CryptoError::signature_mismatch);
  }
}

// Separates two kinds of refusal: anything but 64 bytes is a length error, while 64 bytes holding
// an impossible number count as a mismatch. The 8-byte DER form therefore falls under length.
TEST(Crypto, EcdsaP256RefusesMalformedSignatures) {
  auto pub = P256PublicKey::from_sec1(rfc6979_point());
  ASSERT_TRUE(pub.has_value());
  const std::string n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";  // group order
  // The number 1 as 32 big-endian bytes. Valid halves run from 1 to n - 1, so pairing this with 0
  // or n leaves exactly one half out of range.
  const std::string one = std::string(62, '0') + "01";
  struct Case {
    const char* what;
    Bytes signature;
    CryptoError error;
  };
  const Case cases[] = {
      {"empty", {}, CryptoError::invalid_signature_length},
      {"63 bytes", Bytes(63, 1), CryptoError::invalid_signature_length},
      {"65 bytes", Bytes(65, 1), CryptoError::invalid_signature_length},
      {"DER form", hx("3006020101020101"), CryptoError::invalid_signature_length},
      {"r = 0", hx(std::string(64, '0') + one), CryptoError::signature_mismatch},
      {"s = 0", hx(one + std::string(64, '0')), CryptoError::signature_mismatch},
      {"r = n", hx(n + one), CryptoError::signature_mismatch},
      {"s = n", hx(one + n), CryptoError::signature_mismatch},
  };
  for (const auto& c : cases) {
    auto r = pub->verify(as_bytes("sample"), c.signature);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// Export must reproduce the imported bytes exactly, for the private and the public form alike.
TEST(Crypto, P256Pkcs8KnownKeyImportsSignsAndExports) {
  auto key = P256PrivateKey::from_pkcs8_der(hx(rfc6979_pkcs8));
  ASSERT_TRUE(key.has_value());
  const P256PublicKey pub = key->public_key();
  EXPECT_EQ(hex_lower(pub.sec1_uncompressed()), hex_lower(rfc6979_point()));
  EXPECT_EQ(hex_lower(pub.spki_der()), rfc6979_spki);
  EXPECT_EQ(hex_lower(key->pkcs8_der().view()), rfc6979_pkcs8);

  // The signature is only verified, not compared with the RFC's, so signing is free to pick its
  // nonce at random.
  const auto sig = key->sign(as_bytes("sample"));
  EXPECT_TRUE(pub.verify(as_bytes("sample"), sig).has_value());
  auto from_spki = P256PublicKey::from_spki_der(hx(rfc6979_spki));
  ASSERT_TRUE(from_spki.has_value());
  EXPECT_TRUE(from_spki->verify(as_bytes("sample"), sig).has_value());
}

// The key goes out through PKCS#8 and its public half through SEC1. Signing with the re-imported
// private key and verifying with the re-imported public one shows that both paths kept the same
// key.
TEST(Crypto, P256GeneratedKeyRoundTrips) {
  const P256PrivateKey key = P256PrivateKey::generate();
  const SecretBytes der = key.pkcs8_der();
  auto again = P256PrivateKey::from_pkcs8_der(der.view());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key().sec1_uncompressed(), key.public_key().sec1_uncompressed());

  const auto point = key.public_key().sec1_uncompressed();
  auto pub = P256PublicKey::from_sec1(point);
  ASSERT_TRUE(pub.has_value());
  // The empty message is valid input too; the long one exceeds the 64-byte SHA-256 block.
  for (const char* message : {"", "hello", "a longer message that spans more than one block of the hash........."}) {
    const auto sig = again->sign(as_bytes(message));
    EXPECT_TRUE(pub->verify(as_bytes(message), sig).has_value()) << message;
  }
  // Another key's signature does not verify.
  const auto other = P256PrivateKey::generate().sign(as_bytes("hello"));
  EXPECT_EQ(pub->verify(as_bytes("hello"), other).error(), CryptoError::signature_mismatch);
}

// The ASN.1 form is a sequence of two integers, r and s. Integers are signed there, so a half
// whose top bit is set, such as ef... or f7..., gets a zero byte in front; that makes this
// signature 72 bytes instead of 64.
TEST(Crypto, P256AsnFormSignaturesAsCertificatesCarryThem) {
  auto key = P256PrivateKey::from_pkcs8_der(hx(rfc6979_pkcs8));
  ASSERT_TRUE(key.has_value());
  const P256PublicKey pub = key->public_key();
  // RFC 6979's "sample" signature in its ASN.1 form: both halves need a leading zero byte.
  const Bytes sample = hx(
      "3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716022100f7cb1c942d657c41d436c7a1b6e29f"
      "65f3e900dbb9aff4064dc4ab2f843acda8");
  EXPECT_TRUE(pub.verify_der(as_bytes("sample"), sample).has_value());
  Bytes trailing = sample;
  trailing.push_back(0);
  // The bare r. Before it come two bytes of sequence header, two of integer header and the zero
  // byte, so it fills bytes 5 to 36. After another such integer header and zero byte, s starts at
  // byte 40.
  const Bytes raw(sample.begin() + 5, sample.begin() + 37);
  // Unlike verify(), which has a separate length error, verify_der() reports every one of these as
  // a mismatch, even empty input. The r||s case holds the right numbers, so it is refused for its
  // form alone.
  for (const auto& [what, sig, message] : std::vector<std::tuple<const char*, Bytes, std::string>>{
           {"other message", sample, "sample!"},
           {"trailing byte", trailing, "sample"},
           {"r||s form", [&] { Bytes b = raw; b.insert(b.end(), sample.begin() + 40, sample.end()); return b; }(), "sample"},
           {"empty", {}, "sample"}}) {
    EXPECT_EQ(pub.verify_der(as_bytes(message), sig).error(), CryptoError::signature_mismatch) << what;
  }
  const auto made = key->sign_der(as_bytes("a certificate body"));
  ASSERT_TRUE(made.has_value());
  // 0x30 is the ASN.1 tag of a sequence, which shows that the output is not the raw r||s form.
  EXPECT_EQ((*made)[0], 0x30);
  EXPECT_TRUE(pub.verify_der(as_bytes("a certificate body"), *made).has_value());
  EXPECT_FALSE(P256PrivateKey::generate().public_key().verify_der(as_bytes("a certificate body"), *made).has_value());
}

TEST(Crypto, P256RefusesMalformedKeys) {
  Bytes off_curve = rfc6979_point();
  // Index 64 is the last byte of y in the 65-byte encoding. The prefix and length stay valid, so
  // only a check of the curve equation can catch this.
  off_curve[64] ^= 0x01;
  // A well-formed SEC1 encoding of a real point, 33 bytes long. It is refused because only the
  // uncompressed form is accepted.
  Bytes compressed = hx(std::string("02") + rfc6979_x);
  const Bytes point = rfc6979_point();
  struct PubCase {
    const char* what;
    Bytes point;
  };
  const PubCase pubs[] = {
      {"empty", {}},
      {"off the curve", off_curve},
      {"compressed form", compressed},
      {"64 bytes without prefix", Bytes(point.begin() + 1, point.end())},
      {"prefix 0x05", [] { Bytes b = rfc6979_point(); b[0] = 0x05; return b; }()},
      {"all zero", Bytes(65, 0)},
  };
  for (const auto& c : pubs) {
    auto r = P256PublicKey::from_sec1(c.point);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), CryptoError::invalid_public_key) << c.what;
  }

  // A complete key followed by one extra byte: the parser has to insist that the whole input was
  // used.
  Bytes spki_trailing = hx(rfc6979_spki);
  spki_trailing.push_back(0);
  Bytes spki_off_curve = hx(rfc6979_spki);
  spki_off_curve.back() ^= 0x01;
  // X25519 SubjectPublicKeyInfo: a valid key of the wrong kind.
  const Bytes spki_x25519 = hx("302a300506032b656e032100de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // The last entry, 3000, is an empty sequence: well-formed DER with nothing of a key in it.
  for (const Bytes& der : {spki_trailing, spki_off_curve, spki_x25519, Bytes{}, hx("3000")}) {
    auto r = P256PublicKey::from_spki_der(der);
    ASSERT_FALSE(r.has_value()) << hex_lower(der);
    EXPECT_EQ(r.error(), CryptoError::invalid_public_key);
  }

  Bytes pkcs8_trailing = hx(rfc6979_pkcs8);
  pkcs8_trailing.push_back(0);
  Bytes pkcs8_wrong_public = hx(rfc6979_pkcs8);
  pkcs8_wrong_public.back() ^= 0x01;  // stored public point no longer matches the scalar
  // The outer header announces 0x87 = 135 bytes, but after the cut only 134 follow it.
  Bytes pkcs8_truncated = hx(rfc6979_pkcs8);
  pkcs8_truncated.pop_back();
  // X25519 PKCS#8 (RFC 8410 form).
  const Bytes pkcs8_x25519 =
      hx("302e020100300506032b656e0422042077076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // Broken encoding, inconsistent content and a key of another kind share one error, so callers
  // can't tell from it which it was.
  for (const Bytes& der : {pkcs8_trailing, pkcs8_wrong_public, pkcs8_truncated, pkcs8_x25519, Bytes{}}) {
    auto r = P256PrivateKey::from_pkcs8_der(der);
    ASSERT_FALSE(r.has_value()) << hex_lower(der);
    EXPECT_EQ(r.error(), CryptoError::invalid_private_key);
  }
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    Bytes a, b;
    bool equal;
  };
  // Different lengths make the inputs unequal, even when one is a prefix of the other or when
  // nothing is compared with a single zero byte.
  const Case cases[] = {
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{}, {0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
}

TEST(Crypto, ErrorCodesAreDistinctAndSentences) {
  // The list is kept by hand: a new CryptoError gets these checks only once it is added here.
  const CryptoError all[] = {
      CryptoError::invalid_key_length,      CryptoError::invalid_output_length, CryptoError::invalid_iterations,
      CryptoError::ciphertext_too_short,    CryptoError::authentication_failed, CryptoError::invalid_private_key,
      CryptoError::invalid_public_key,      CryptoError::invalid_signature_length, CryptoError::signature_mismatch,
      CryptoError::backend_failure,
  };
  std::set<std::string_view> codes;
  for (CryptoError e : all) {
    // insert() reports false in second when the code is already there, which is how a duplicate
    // shows up. The set holds views, not copies, so the text behind each code has to outlive the
    // loop.
    EXPECT_TRUE(codes.insert(crypto_error_code(e)).second) << crypto_error_code(e);
    const std::string_view message = crypto_error_message(e);
    // Stops the test on an empty message, since back() on an empty view is undefined.
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.back(), '.');
  }
  EXPECT_EQ(crypto_error_code(CryptoError::authentication_failed), "authentication_failed");
}

// The text must stay out of both debug_string() and stream output, which are separate ways into a
// log.
TEST(Secret, DebugFormsAreRedactedAndMoveWipes) {
  SecretBytes secret(as_bytes("hunter2"));
  EXPECT_EQ(secret.debug_string(), "[REDACTED]");
  std::ostringstream out;
  out << secret;
  EXPECT_EQ(out.str(), "[REDACTED]");

  SecretBytes moved(std::move(secret));
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(as_chars(moved.view()), "hunter2");
  SecretBytes copy = moved.clone();
  // Clearing one object must leave its clone intact, which shows that clone() made a separate
  // buffer.
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(as_chars(copy.view()), "hunter2");

  Bytes buffer = txt("abc");
  secure_wipe(buffer);
  // Wiping overwrites the bytes but keeps the length, so three zeros remain rather than an empty
  // buffer.
  EXPECT_EQ(buffer, Bytes(3, 0));
}

// Two random 32-byte values match with a chance of 1 in 2^256, so a failure here means that the
// buffer was not filled or that output was repeated, not bad luck.
TEST(Random, FillsAndDiffers) {
  const Bytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_TRUE(random_bytes(0).empty());
  // Larger than one getrandom call may return for some sources.
  EXPECT_EQ(random_bytes(1 << 20).size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace pellacrest::core
