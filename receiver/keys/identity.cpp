/*
 * Builds a device identity from a P-256 key, recomputes its public values from the stored secrets,
 * and signs with it. Generating an identity exports a new key as PKCS#8 and then takes the same
 * path as an existing key: parse, derive the ids from the public point, make a sealing pair,
 * encode everything as text. Later calls decode the stored text again each time and wipe the
 * decoded private bytes before returning. Nothing is kept between calls.
 */
#include "receiver/keys/identity.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/mlkem.hpp"
#include "core/random.hpp"

namespace pellacrest::receiver {

namespace {

// Where the encapsulation key sits inside an ML-KEM-768 decapsulation key (dk_pke || ek || ...).
constexpr std::size_t ek_offset_in_dk = 1152;

// The parts are 1 + 32 + 1184 = 1217 bytes, which is 405 groups of three and two bytes over, so
// 405 * 4 + 3 = 1623 characters without padding. Key generation and receiver_sealing_keys both
// encode through here, so their bundles have the same layout.
std::string bundle_text(std::uint8_t suite, std::span<const std::uint8_t, 32> x25519_public,
                        core::ByteView encapsulation_key) {
  core::Bytes bundle;
  bundle.reserve(hybrid_public_bundle_size);
  bundle.push_back(suite);
  bundle.insert(bundle.end(), x25519_public.begin(), x25519_public.end());
  bundle.insert(bundle.end(), encapsulation_key.begin(), encapsulation_key.end());
  return core::base64url_encode(bundle);
}

}  // namespace

std::string_view receiver_default_device_name() { return "Pellacrest Receiver"; }

std::expected<HybridKeyPair, HybridSealError> hybrid_keypair_from_seed(
    std::uint8_t suite, std::span<const std::uint8_t, hybrid_seed_size> seed) {
  if (suite != hybrid_suite_1) return std::unexpected(HybridSealError::SuiteNotAccepted);
  HybridKeyPair pair;
  pair.suite = suite;
  const auto x = core::x25519_keypair_from_secret(seed.subspan<0, 32>());
  pair.x25519_private = x.private_key.clone();
  pair.x25519_public = x.public_key;
  auto kem = core::mlkem768_keygen_internal(seed.subspan<32, 32>(), seed.subspan<64, 32>());
  pair.encapsulation_key = std::move(kem.encapsulation_key);
  pair.decapsulation_key = std::move(kem.decapsulation_key);
  return pair;
}

std::expected<HybridKeyPair, HybridSealError> generate_hybrid_identity(std::uint8_t suite) {
  core::SecretBytes seed(hybrid_seed_size);
  core::random_fill(seed.span());
  auto pair = hybrid_keypair_from_seed(
      suite, std::span<const std::uint8_t, hybrid_seed_size>(seed.data(), hybrid_seed_size));
  // Runs before the result is looked at, so the seed is cleared for a refused suite too.
  seed.clear();
  return pair;
}

std::string encode_hybrid_public_bundle(const HybridKeyPair& pair) {
  return bundle_text(pair.suite, pair.x25519_public, pair.encapsulation_key);
}

std::expected<std::string, RxCode> receiver_sealing_keys(const HybridSecretDto& secret) {
  auto x = core::base64url_decode_strict(secret.x25519.view());
  auto dk = core::base64url_decode_strict(secret.mlkem.view());
  // Either decode may have failed, so each is tested before its bytes are wiped; one good half is
  // still wiped when the other is bad.
  auto wipe = [&] {
    if (x) core::secure_wipe(*x);
    if (dk) core::secure_wipe(*dk);
  };
  // The two decode tests come first because the size checks dereference the results. The lengths
  // must hold before the fixed 32-byte span and the offset into the decapsulation key are formed
  // below.
  if (!x || !dk || x->size() != 32 || dk->size() != core::mlkem768_decapsulation_key_size) {
    wipe();
    return std::unexpected(RxCode("invalid_sealing"));
  }
  const auto pub = core::x25519_public_from_private(std::span<const std::uint8_t, 32>(x->data(), 32));
  // The encapsulation key is read in place from bytes 1152 to 2335 of the 2400, so the text has to
  // be finished before the wipe.
  std::string text = bundle_text(
      secret.s, pub,
      core::ByteView(dk->data() + ek_offset_in_dk, core::mlkem768_encapsulation_key_size));
  wipe();
  return text;
}

std::expected<IdentityIds, RxCode> identity_ids_from_public_key(core::ByteView public_key) {
  // This is the uncompressed SEC1 form: the byte 4, then 32 bytes each of X and Y.
  if (public_key.size() != 65 || public_key[0] != 4)
    return std::unexpected(RxCode("invalid_identity_public_key"));
  const auto digest = core::sha256(public_key);
  const std::string h = core::base64url_encode(digest);
  // A SHA-256 digest encodes to 43 characters; the first 22 carry 132 bits of it. Both ids share
  // them, so they differ only in their prefix.
  const std::string d22 = h.substr(0, 22);
  return IdentityIds{core::base64url_encode(public_key), "dv_" + d22, "pf_" + d22};
}

std::expected<StoredIdentity, RxCode> receiver_identity_from_pkcs8(core::ByteView pkcs8_der) {
  auto key = core::P256PrivateKey::from_pkcs8_der(pkcs8_der);
  if (!key) return std::unexpected(RxCode("invalid_identity_keypair"));
  const auto point = key->public_key().sec1_uncompressed();
  auto ids = identity_ids_from_public_key(point);
  if (!ids) return std::unexpected(ids.error());
  auto pair = generate_hybrid_identity(hybrid_suite_1);
  if (!pair) return std::unexpected(RxCode("wd1_hybrid_keygen_failed"));

  StoredIdentity id;
  id.device_id = std::move(ids->device_id);
  id.sig_pk_b64u = std::move(ids->sig_pk_b64u);
  // Stores the DER bytes exactly as they were passed in, not a fresh export of the parsed key.
  id.sig_pkcs8_b64u = SecretText(core::base64url_encode(pkcs8_der));
  id.pf = std::move(ids->pf);
  id.sealing.s = hybrid_suite_1;
  id.sealing.public_key = encode_hybrid_public_bundle(*pair);
  id.sealing.secret.s = hybrid_suite_1;
  id.sealing.secret.x25519 = SecretText(core::base64url_encode(pair->x25519_private.view()));
  id.sealing.secret.mlkem = SecretText(core::base64url_encode(pair->decapsulation_key.view()));
  return id;
}

std::expected<StoredIdentity, RxCode> receiver_identity_generate() {
  const core::P256PrivateKey key = core::P256PrivateKey::generate();
  const core::SecretBytes der = key.pkcs8_der();
  return receiver_identity_from_pkcs8(der.view());
}

// The point is derived from the private key; the stored sig_pk_b64u is not consulted.
std::expected<std::array<std::uint8_t, 65>, RxCode> identity_public_key(const StoredIdentity& identity) {
  auto der = core::base64url_decode_strict(identity.sig_pkcs8_b64u.view());
  if (!der) return std::unexpected(RxCode("bad_identity_key"));
  auto key = core::P256PrivateKey::from_pkcs8_der(*der);
  // Wiped before the parse result is checked, so a malformed key leaves no decoded copy behind
  // either.
  core::secure_wipe(*der);
  if (!key) return std::unexpected(RxCode("bad_identity_key"));
  return key->public_key().sec1_uncompressed();
}

std::expected<std::string, RxCode> receiver_sign(const StoredIdentity& identity, core::ByteView message) {
  auto der = core::base64url_decode_strict(identity.sig_pkcs8_b64u.view());
  if (!der) return std::unexpected(RxCode("corrupt_identity_pkcs8"));
  auto key = core::P256PrivateKey::from_pkcs8_der(*der);
  core::secure_wipe(*der);
  if (!key) return std::unexpected(RxCode("invalid_identity_keypair"));
  const auto signature = key->sign(message);
  return core::base64url_encode(signature);
}

// Only this entry checks the labels. Code that has to sign a labelled text must call receiver_sign
// directly.
std::expected<std::string, RxCode> receiver_sign_engine_text(const StoredIdentity& identity,
                                                             std::string_view text) {
  for (std::string_view label : {registration_sign_label, host_pair_link_label, host_pair_secret_label}) {
    // The match is on the prefix alone. As host_pair_link_label has no closing bar, any longer
    // word that starts with it is refused as well.
    if (text.starts_with(label)) return std::unexpected(RxCode("sign_refused"));
  }
  return receiver_sign(identity, core::as_bytes(text));
}

}  // namespace pellacrest::receiver
