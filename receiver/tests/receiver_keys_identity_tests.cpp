/*
 * Checks how a receiver identity is made, loaded and used: its P-256 signing key, the ids derived
 * from that key, and the hybrid X25519 and ML-KEM sealing keys kept beside it. The first group of
 * tests works inside the process, on lengths, round trips and the error code for each kind of bad
 * input. The Reference tests hand keys, signatures and seeds to a Node script as command arguments
 * and compare its printed answer, so a mistake shared by the C++ signing and verifying code would
 * still show. Most tests start from a newly generated identity, so expected values are computed
 * from it and not written down.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "receiver/keys/identity.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;

const fs::path node_script = fs::path(PELLACREST_SOURCE_DIR) / "receiver/tests/receiver_keys_node.mjs";

std::string run_node(const std::vector<std::string>& args) {
  return pellacrest::testing::run_node_script(node_script, args, true);
}

// The package is looked up only once node itself has been found. Tests that call run_node state
// this requirement first.
#define REQUIRE_NODE() \
  REQUIRE_PEER(!pellacrest::testing::find_node().empty() &&                                         \
                   pellacrest::testing::node_package_installed("@noble/post-quantum"),             \
               "node with @noble/post-quantum in tests/node (run scripts/install-deps)")

// Uses EXPECT because ASSERT returns without a value and so can't be used in a function that
// returns one.
StoredIdentity fresh() {
  auto id = receiver_identity_generate();
  EXPECT_TRUE(id.has_value());
  return std::move(*id);
}

// The lengths follow from unpadded base64url. The 65-byte public point gives 87 characters, the
// 32-byte X25519 key 43, the 2400-byte ML-KEM key 3200 and a 1217-byte public bundle 1623. Each id
// is a three-character prefix plus 22 characters, and both ids share those 22.
TEST(ReceiverIdentity, GeneratedIdentityHasConsistentIdsAndDiffersFromTheNext) {
  const StoredIdentity a = fresh();
  const StoredIdentity b = fresh();
  for (const StoredIdentity* id : {&a, &b}) {
    EXPECT_EQ(id->device_id.size(), 25u);
    EXPECT_EQ(id->pf.size(), 25u);
    EXPECT_EQ(id->device_id.substr(0, 3), "dv_");
    EXPECT_EQ(id->pf.substr(0, 3), "pf_");
    EXPECT_EQ(id->device_id.substr(3), id->pf.substr(3));
    EXPECT_EQ(id->sig_pk_b64u.size(), 87u);
    EXPECT_EQ(id->sealing.public_key.size(), 1623u);
    EXPECT_EQ(id->sealing.secret.x25519.view().size(), 43u);
    EXPECT_EQ(id->sealing.secret.mlkem.view().size(), 3200u);
    EXPECT_EQ(id->sealing.s, 1);
    EXPECT_EQ(id->sealing.secret.s, 1);
    // The device id is the digest of the public point, not of anything else.
    const auto point = core::base64url_decode_strict(id->sig_pk_b64u);
    ASSERT_TRUE(point);
    // The 32-byte digest encodes to 43 characters, of which the id keeps the first 22, or 132
    // bits.
    EXPECT_EQ(id->device_id.substr(3), core::base64url_encode(core::sha256(*point)).substr(0, 22));
  }
  EXPECT_NE(a.device_id, b.device_id);
  EXPECT_NE(a.sig_pkcs8_b64u.str(), b.sig_pkcs8_b64u.str());
  EXPECT_NE(a.sealing.public_key, b.sealing.public_key);
}

TEST(ReceiverIdentity, PublicKeyFormsThatAreNotUncompressedP256AreRefused) {
  const StoredIdentity id = fresh();
  auto point = *core::base64url_decode_strict(id.sig_pk_b64u);
  struct Case { const char* what; core::Bytes key; };
  // Cuts the point to the 33-byte length of a compressed key and gives it a matching first byte of
  // 2, so it is refused for its form and not for an odd length.
  core::Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 2;
  // Keeps the right length of 65 bytes but changes the leading byte, which is 4 for an
  // uncompressed point, so a length check alone would let it through.
  core::Bytes prefix3 = point;
  prefix3[0] = 3;
  const std::vector<Case> cases = {
      {"64 bytes", core::Bytes(point.begin(), point.end() - 1)},
      {"66 bytes", [&] { auto k = point; k.push_back(0); return k; }()},
      {"compressed 33 bytes", compressed},
      {"65 bytes starting with 3", prefix3},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    auto ids = identity_ids_from_public_key(c.key);
    ASSERT_FALSE(ids) << c.what;
    EXPECT_EQ(ids.error(), "invalid_identity_public_key") << c.what;
  }
  // The untouched point is accepted, so the refusals above come from the changes made to it.
  EXPECT_TRUE(identity_ids_from_public_key(point));
}

TEST(ReceiverIdentity, Pkcs8ThatIsNotAP256KeyIsRefused) {
  auto r = receiver_identity_from_pkcs8(core::as_bytes("not a key"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid_identity_keypair");
}

// The PKCS#8 data holds only the signing key. The ids are derived from it and stay the same, but
// the sealing keys are generated anew on each load, so an identity that must keep its sealing keys
// has to store them as well.
TEST(ReceiverIdentity, LoadingTheSamePkcs8TwiceKeepsTheIdsButMakesNewSealingKeys) {
  const StoredIdentity id = fresh();
  const auto der = *core::base64url_decode_strict(id.sig_pkcs8_b64u.view());
  auto again = receiver_identity_from_pkcs8(der);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, id.device_id);
  EXPECT_EQ(again->sig_pk_b64u, id.sig_pk_b64u);
  EXPECT_NE(again->sealing.public_key, id.sealing.public_key);
}

// The public bundle can be rebuilt from the secret half alone, and it has to equal the one made at
// generation.
TEST(ReceiverIdentity, SealingKeysRecomputeThePublicBundleFromTheSecret) {
  const StoredIdentity id = fresh();
  auto bundle = receiver_sealing_keys(id.sealing.secret);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(*bundle, id.sealing.public_key);
  EXPECT_EQ(core::base64url_decode_strict(*bundle)->size(), hybrid_public_bundle_size);

  auto dk = *core::base64url_decode_strict(id.sealing.secret.mlkem.view());
  struct Case { const char* what; HybridSecretDto secret; };
  std::vector<Case> cases;
  {
    HybridSecretDto s = id.sealing.secret;
    // One byte short of the full 2400-byte decapsulation key. Each case copies the good secret and
    // spoils a single part, so the error can only come from that part.
    s.mlkem = SecretText(core::base64url_encode(core::ByteView(dk).first(2399)));
    cases.push_back({"mlkem of 2399 bytes", s});
  }
  {
    HybridSecretDto s = id.sealing.secret;
    s.x25519 = SecretText(core::base64url_encode(core::Bytes(31, 7)));
    cases.push_back({"x25519 of 31 bytes", s});
  }
  {
    HybridSecretDto s = id.sealing.secret;
    // The key bytes are still right here; the added padding character alone makes the strict
    // decoding fail.
    s.x25519 = SecretText(std::string(s.x25519.view()) + "=");
    cases.push_back({"padded base64url", s});
  }
  for (const Case& c : cases) {
    auto r = receiver_sealing_keys(c.secret);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "invalid_sealing") << c.what;
  }
}

// The same 96-byte seed must give the same pair each time, both the public bundle and the
// decapsulation key.
TEST(ReceiverIdentity, HybridPairFromSeedIsDeterministicAndOnlySuiteOne) {
  std::array<std::uint8_t, 96> seed{};
  core::random_fill(seed);
  auto a = hybrid_keypair_from_seed(1, seed);
  auto b = hybrid_keypair_from_seed(1, seed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(encode_hybrid_public_bundle(*a), encode_hybrid_public_bundle(*b));
  EXPECT_TRUE(core::constant_time_equal(a->decapsulation_key.view(), b->decapsulation_key.view()));
  // The X25519 private key is the first 32 seed bytes as they are.
  EXPECT_TRUE(core::constant_time_equal(a->x25519_private.view(), core::ByteView(seed).first(32)));

  // The seed is the one that just worked, so the suite number is the only reason for the refusal.
  auto two = hybrid_keypair_from_seed(2, seed);
  ASSERT_FALSE(two);
  EXPECT_EQ(hybrid_seal_error_text(two.error()), "suite not accepted");
}

// The signature is the raw 64 bytes of r and s, 32 each, which take 86 characters. A DER signature
// would vary in length.
TEST(ReceiverIdentity, SignatureIs86CharactersOfRAndSThatVerify) {
  const StoredIdentity id = fresh();
  const std::string message = "pellacrest|poll|rcv_1|ABCD2345";
  auto sig = receiver_sign(id, core::as_bytes(message));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 86u);
  auto point = *core::base64url_decode_strict(id.sig_pk_b64u);
  auto pub = core::P256PublicKey::from_sec1(point);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(pub->verify(core::as_bytes(message), *core::base64url_decode_strict(*sig)));
  EXPECT_FALSE(pub->verify(core::as_bytes(message + "x"), *core::base64url_decode_strict(*sig)));
}

// The error tells which step failed. Text that is not strict base64url gives
// corrupt_identity_pkcs8, while text that decodes to something other than a key gives
// invalid_identity_keypair, as the 40 bytes of value 1 do.
TEST(ReceiverIdentity, SigningFailsOnABrokenStoredKey) {
  StoredIdentity id = fresh();
  struct Case { const char* what; std::string pkcs8; RxCode code; };
  const std::vector<Case> cases = {
      {"not base64url", "***", "corrupt_identity_pkcs8"},
      {"padded", std::string(id.sig_pkcs8_b64u.view()) + "=", "corrupt_identity_pkcs8"},
      {"not PKCS#8", core::base64url_encode(core::Bytes(40, 1)), "invalid_identity_keypair"},
  };
  for (const Case& c : cases) {
    StoredIdentity broken = id;
    broken.sig_pkcs8_b64u = SecretText(c.pkcs8);
    auto r = receiver_sign(broken, core::as_bytes("x"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.code) << c.what;
  }
}

// Text that begins with a protocol label is refused, so the engine can't use this call to get a
// signature that would also fit a protocol message.
TEST(ReceiverIdentity, EngineCannotObtainSignaturesOverTheProtocolLabels) {
  const StoredIdentity id = fresh();
  // Pins the label lengths at build time, so a changed label stops the build here.
  static_assert(registration_sign_label.size() == 23 && host_pair_link_label.size() == 28 &&
                host_pair_secret_label.size() == 31);
  struct Case { std::string text; bool refused; };
  // Only a complete label at the very start counts. A label with nothing after it is refused, but
  // the same label behind a single x is signed.
  const std::vector<Case> cases = {
      {std::string(registration_sign_label) + "prod|rcv_1|ABCD2345", true},
      {std::string(host_pair_link_label) + "\nv=1", true},
      {std::string(host_pair_secret_label), true},
      {"hello from the engine", false},
      {"x" + std::string(registration_sign_label), false},
      // A prefix of a label is not the label.
      {std::string(registration_sign_label.substr(0, 10)), false},
  };
  for (const Case& c : cases) {
    auto r = receiver_sign_engine_text(id, c.text);
    EXPECT_EQ(!r.has_value(), c.refused) << c.text;
    if (c.refused) {
      EXPECT_EQ(r.error(), "sign_refused");
    }
  }
}

// Messages are passed as hex, so the control byte and the non-ASCII character reach the script
// unchanged; "a" travels as 61. Each signature is also tried against the message with one
// character added, which must be reported as bad.
TEST(ReceiverIdentityReference, SignatureVerifiesWithNodeCryptoInIeeeP1363Form) {
  REQUIRE_NODE();
  const StoredIdentity id = fresh();
  for (const std::string& message : std::vector<std::string>{"a", std::string(256, 'z'), "caf\xc3\xa9 \x01"}) {
    auto sig = receiver_sign(id, core::as_bytes(message));
    ASSERT_TRUE(sig);
    EXPECT_EQ(run_node({"verify", id.sig_pk_b64u, core::hex_lower(core::as_bytes(message)), *sig}), "ok");
    EXPECT_EQ(run_node({"verify", id.sig_pk_b64u, core::hex_lower(core::as_bytes(message + "!")), *sig}), "bad");
  }
}

// The script gets only the seed and must print the same public bundle and decapsulation key,
// separated by one space. Three random seeds are tried.
TEST(ReceiverIdentityReference, SeededPairMatchesIndependentKeyGeneration) {
  REQUIRE_NODE();
  for (int i = 0; i < 3; ++i) {
    std::array<std::uint8_t, 96> seed{};
    core::random_fill(seed);
    auto pair = hybrid_keypair_from_seed(1, seed);
    ASSERT_TRUE(pair);
    const std::string expected = encode_hybrid_public_bundle(*pair) + " " +
                                 core::base64url_encode(pair->decapsulation_key.view());
    EXPECT_EQ(run_node({"keygen", core::hex_lower(seed)}), expected);
  }
}

TEST(ReceiverIdentityReference, EncapsulationToTheBundleOpensWithTheStoredDecapsulationKey) {
  REQUIRE_NODE();
  const StoredIdentity id = fresh();
  EXPECT_EQ(run_node({"kem", id.sealing.public_key, std::string(id.sealing.secret.mlkem.view()),
                      std::string(id.sealing.secret.x25519.view())}),
            "ok");
  // A bundle from another identity must not pass with these secret keys.
  const StoredIdentity other = fresh();
  // Shows that the ok above depends on the bundle and the secret keys belonging together.
  EXPECT_NE(run_node({"kem", other.sealing.public_key, std::string(id.sealing.secret.mlkem.view()),
                      std::string(id.sealing.secret.x25519.view())}),
            "ok");
}

}  // namespace
}  // namespace pellacrest::receiver
