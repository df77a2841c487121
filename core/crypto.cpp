/*
 * Wraps OpenSSL's EVP calls in functions that take byte views and answer buffers or key objects
 * the caller owns. Handles that OpenSSL allocates go into unique_ptr aliases, so early returns
 * free them. Failures split in two: those answered as a CryptoError clear OpenSSL's error queue
 * first, and those that input should not be able to cause print one line and abort. HKDF runs its
 * first half on the HMAC here and shares a derive step with PBKDF2. The P-256 classes convert
 * between OpenSSL's DER signatures and the fixed r || s form, and rebuild points from their
 * coordinates so that exports have one form.
 */
#include "core/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pellacrest::core {
namespace {

// Failures that only a broken or out-of-memory OpenSSL can cause; there is no sensible value
// to hand back from a digest, so stop loudly.
[[noreturn]] void fatal(const char* what) {
  // `what` is an algorithm, parameter or operation name at the call sites, so no key or message
  // bytes reach stderr.
  std::fprintf(stderr, "pellacrest: OpenSSL failure in %s\n", what);
  std::abort();
}

// The free function is a template argument instead of a stored pointer, so the deleter is an empty
// type that unique_ptr can construct by itself: the aliases below need just the raw handle.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { F(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// OPENSSL_free is a macro and cannot be a template argument; this gives Deleter a real function to
// name.
void openssl_free_bytes(unsigned char* p) { OPENSSL_free(p); }
using OsslBytes = std::unique_ptr<unsigned char, Deleter<unsigned char, openssl_free_bytes>>;

// Errors we answer as values must not linger on OpenSSL's thread-local queue.
void drop_openssl_errors() { ERR_clear_error(); }

// The values index the name table in md_of and the context array in digest_into. A new entry must
// take the same position in that table, and both array sizes must grow with it.
enum class MdId { sha1, sha256, sha512, sha3_256, sha3_512, shake128, shake256 };

// Fetched once for the life of the process: a fetch takes a lock and a lookup.
const EVP_MD* md_of(MdId id) {
  // A function-local static is initialised once even when several threads arrive together.
  // Example: sha3_256 has the value 3 and so picks names[3], "SHA3-256".
  static const std::array<EVP_MD*, 7> mds = [] {
    const char* names[] = {"SHA1", "SHA256", "SHA512", "SHA3-256", "SHA3-512", "SHAKE128", "SHAKE256"};
    std::array<EVP_MD*, 7> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = EVP_MD_fetch(nullptr, names[i], nullptr);
      if (!out[i]) fatal(names[i]);
    }
    return out;
  }();
  return mds[static_cast<std::size_t>(id)];
}

// Hashes `data` in one go. For the fixed digests `out_len` is the size the result must turn out to
// have; for the SHAKE pair it is the number of bytes to squeeze out.
void digest_into(MdId id, ByteView data, std::uint8_t* out, std::size_t out_len, bool xof) {
  // One context per digest and thread, reused: making one per call costs more than hashing a
  // short input.
  thread_local std::array<MdCtx, 7> contexts;
  MdCtx& ctx = contexts[static_cast<std::size_t>(id)];
  if (!ctx) ctx.reset(EVP_MD_CTX_new());
  // The init call discards whatever state the previous use left in the reused context, so it has
  // to come before the update on each call.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md_of(id), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1)
    fatal("digest");
  if (xof) {
    // A request for zero bytes skips the finalise call. The context then stays unfinished, which
    // does no harm because the next use starts with an init.
    if (out_len > 0 && EVP_DigestFinalXOF(ctx.get(), out, out_len) != 1) fatal("digest");
  } else {
    // The digest is written before its length is compared, so `out` must already have room for the
    // full digest of this id.
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != out_len) fatal("digest");
  }
}

// N has to equal the digest's own size, such as 20 for SHA-1; with another N the length check in
// digest_into aborts.
template <std::size_t N>
std::array<std::uint8_t, N> digest(MdId id, ByteView data) {
  std::array<std::uint8_t, N> out{};
  digest_into(id, data, out.data(), N, false);
  return out;
}

Bytes xof(MdId id, ByteView data, std::size_t out_len) {
  Bytes out(out_len);
  digest_into(id, data, out.data(), out_len, true);
  return out;
}

// The parameter stores the pointer and the size, not a copy, so the bytes must stay alive and
// unchanged until the OpenSSL call that reads the parameter array has returned.
OSSL_PARAM octets_param(const char* key, ByteView bytes) {
  // OpenSSL takes a non-const pointer but only reads input parameters.
  return OSSL_PARAM_construct_octet_string(key, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

// `params` must end with the end marker, since OpenSSL walks the array until it meets it. A
// missing algorithm aborts, while a failed derivation is a value, because the caller's parameters
// can cause it.
std::expected<SecretBytes, CryptoError> run_kdf(const char* name, OSSL_PARAM* params, std::size_t out_len) {
  Kdf kdf(EVP_KDF_fetch(nullptr, name, nullptr));
  if (!kdf) fatal(name);
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fatal(name);
  SecretBytes out(out_len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::backend_failure);
  }
  return out;
}

EVP_CIPHER* aes_gcm() {
  // Fetched once; the provider keeps it alive for the life of the process.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) fatal("AES-256-GCM");
  return cipher;
}

// X25519 takes any 32 bytes as a private key, so a failure here does not say anything about the
// input and is treated as fatal.
Pkey x25519_key_from_private(std::span<const std::uint8_t, 32> private_key) {
  Pkey key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), 32));
  if (!key) fatal("X25519 key");
  return key;
}

std::array<std::uint8_t, 32> x25519_public_of(EVP_PKEY* key) {
  std::array<std::uint8_t, 32> out{};
  // `len` goes in as the room available and comes back as the bytes written, which is why it is
  // checked again after the call.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != 32) fatal("X25519 public key");
  return out;
}

// Tells whether a key is an elliptic-curve key on P-256, which OpenSSL reports under the name
// prime256v1. An RSA key stops at the first test and a secp384r1 key at the last. A key whose
// group name cannot be read counts as not P-256. A failed query may leave an entry on the error
// queue, and both callers clear it when the answer is false.
bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return false;
  return std::string_view(group, len) == "prime256v1";
}

std::array<std::uint8_t, 32> bignum_param32(const EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number; `bn` then owns it and zeroes it on
  // release.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) fatal(name);
  Bignum bn(raw);
  std::array<std::uint8_t, 32> out{};
  // Padding keeps the width fixed: a coordinate that fits in 31 bytes gets one leading zero byte,
  // so x and y land at fixed offsets. A number wider than 32 bytes makes the call fail instead of
  // being cut.
  if (BN_bn2binpad(bn.get(), out.data(), 32) != 32) fatal(name);
  return out;
}

}  // namespace

std::string_view crypto_error_code(CryptoError error) {
  // With no default case, a compiler can warn when an enumerator is missing. The return after the
  // switch covers a value outside the enumerators.
  switch (error) {
    case CryptoError::invalid_key_length: return "invalid_key_length";
    case CryptoError::invalid_output_length: return "invalid_output_length";
    case CryptoError::invalid_iterations: return "invalid_iterations";
    case CryptoError::ciphertext_too_short: return "ciphertext_too_short";
    case CryptoError::authentication_failed: return "authentication_failed";
    case CryptoError::invalid_private_key: return "invalid_private_key";
    case CryptoError::invalid_public_key: return "invalid_public_key";
    case CryptoError::invalid_signature_length: return "invalid_signature_length";
    case CryptoError::signature_mismatch: return "signature_mismatch";
    case CryptoError::backend_failure: return "backend_failure";
  }
  return "backend_failure";
}

std::string_view crypto_error_message(CryptoError error) {
  switch (error) {
    case CryptoError::invalid_key_length: return "The key has the wrong length.";
    case CryptoError::invalid_output_length: return "The requested output length is out of range.";
    case CryptoError::invalid_iterations: return "The iteration count must be at least 1.";
    case CryptoError::ciphertext_too_short: return "The sealed data is shorter than its authentication tag.";
    case CryptoError::authentication_failed: return "The sealed data failed authentication.";
    case CryptoError::invalid_private_key: return "The private key is not a valid key of the expected kind.";
    case CryptoError::invalid_public_key: return "The public key is not a valid key of the expected kind.";
    case CryptoError::invalid_signature_length: return "The signature does not have the expected length.";
    case CryptoError::signature_mismatch: return "The signature does not match the message and key.";
    case CryptoError::backend_failure: return "The cryptographic library reported a failure.";
  }
  return "The cryptographic library reported a failure.";
}

std::array<std::uint8_t, 20> sha1(ByteView data) { return digest<20>(MdId::sha1, data); }
std::array<std::uint8_t, 32> sha256(ByteView data) { return digest<32>(MdId::sha256, data); }
std::array<std::uint8_t, 64> sha512(ByteView data) { return digest<64>(MdId::sha512, data); }
std::array<std::uint8_t, 32> sha3_256(ByteView data) { return digest<32>(MdId::sha3_256, data); }
std::array<std::uint8_t, 64> sha3_512(ByteView data) { return digest<64>(MdId::sha3_512, data); }
// For the same input, a shorter SHAKE output is a prefix of a longer one, so a different `out_len`
// does not give unrelated bytes.
Bytes shake128(ByteView data, std::size_t out_len) { return xof(MdId::shake128, data, out_len); }
Bytes shake256(ByteView data, std::size_t out_len) { return xof(MdId::shake256, data, out_len); }

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  // The algorithm object is fetched once and shared, while the context that holds the key belongs
  // to a single call.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) fatal("HMAC");
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) fatal("HMAC");
  // A mutable array, because OpenSSL's constructor takes a non-const char pointer. The length 0
  // below tells it to measure the string itself.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is legal HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t empty_key = 0;
  const std::uint8_t* key_ptr = key.empty() ? &empty_key : key.data();
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  if (EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != 32)
    fatal("HMAC");
  return out;
}

// HKDF in two steps: extract turns the input key into a 32-byte key by HMAC with the salt as key,
// then expand stretches that key to `out_len` bytes bound to `info`.
std::expected<SecretBytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                                    std::size_t out_len) {
  // Expand numbers its 32-byte blocks with a single byte starting at 1, hence at most 255 blocks.
  // Example: 33 bytes need two blocks with the second cut to one byte, 8160 is the last length
  // accepted, and 8161 is refused.
  if (out_len == 0 || out_len > 255 * 32) return std::unexpected(CryptoError::invalid_output_length);
  // Extract by hand: OpenSSL refuses an empty input key, which the RFC allows. An empty salt
  // is HMAC's zero key, the RFC's default.
  auto prk = hmac_sha256(salt, ikm);
  char digest_name[] = "SHA256";
  // Expand-only matters because the extract step has already run above. In the default mode
  // OpenSSL would extract a second time from `prk` and give different bytes.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      octets_param(OSSL_KDF_PARAM_KEY, prk),
      octets_param(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  auto out = run_kdf("HKDF", params, out_len);
  // The wipe has to wait until run_kdf returns, since `params` points into `prk`. Both success and
  // failure pass through here.
  secure_wipe(prk);
  return out;
}

// Cost grows with both numbers: 64 bytes of output are two SHA-256 blocks, so 1000 iterations mean
// 2000 HMAC rounds.
std::expected<SecretBytes, CryptoError> pbkdf2_hmac_sha256(ByteView password, ByteView salt,
                                                           std::uint32_t iterations,
                                                           std::size_t out_len) {
  if (iterations == 0) return std::unexpected(CryptoError::invalid_iterations);
  if (out_len == 0) return std::unexpected(CryptoError::invalid_output_length);
  char digest_name[] = "SHA256";
  // The parameter is built as a 64-bit integer and keeps a pointer to it, so the count is widened
  // into a local that outlives the derivation.
  std::uint64_t iter = iterations;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      octets_param(OSSL_KDF_PARAM_PASSWORD, password),
      octets_param(OSSL_KDF_PARAM_SALT, salt),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_end(),
  };
  return run_kdf("PBKDF2", params, out_len);
}

namespace {

// EVP lengths are int: feed large inputs in pieces.
constexpr std::size_t gcm_chunk = std::size_t{1} << 30;

// Feeds the additional data, which is authenticated but not encrypted. The null output pointer is
// what marks it as such for OpenSSL. It must run before gcm_data on the same context; empty data
// makes no call and succeeds.
bool gcm_aad(EVP_CIPHER_CTX* ctx, ByteView aad, bool encrypt) {
  for (std::size_t off = 0; off < aad.size(); off += gcm_chunk) {
    // The cast to int cannot overflow because a piece is at most 2^30 bytes. Example: 2^30 + 5
    // bytes go in as one full piece and one of 5.
    const int len_in = static_cast<int>(std::min(gcm_chunk, aad.size() - off));
    int len = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, aad.data() + off, len_in)
                           : EVP_DecryptUpdate(ctx, nullptr, &len, aad.data() + off, len_in);
    if (ok != 1) return false;
  }
  return true;
}

// Answers the bytes written, or nothing on failure.
std::optional<std::size_t> gcm_data(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out, bool encrypt) {
  std::size_t written = 0;
  for (std::size_t off = 0; off < in.size(); off += gcm_chunk) {
    const int len_in = static_cast<int>(std::min(gcm_chunk, in.size() - off));
    int len = 0;
    // `out` needs room for in.size() bytes. GCM works as a stream, so a piece yields as many bytes
    // as it takes in, with no padding or held-back block.
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + written, &len, in.data() + off, len_in)
                           : EVP_DecryptUpdate(ctx, out + written, &len, in.data() + off, len_in);
    if (ok != 1) return std::nullopt;
    written += static_cast<std::size_t>(len);
  }
  // Empty input makes no OpenSSL call and answers an optional holding 0. That is a success,
  // distinct from nullopt, so the callers' `!data` test stays false.
  return written;
}

}  // namespace

// The caller picks the nonce, and nothing here checks it: it must be fresh for each message under
// the same key, as GCM loses its guarantees when one repeats.
Bytes aes_256_gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                       ByteView aad, ByteView plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_gcm(), key.data(), nonce.data(), nullptr) != 1)
    fatal("AES-256-GCM seal");
  // Room for the ciphertext and the tag behind it: 100 bytes of plaintext give 116, and an empty
  // plaintext gives the 16 tag bytes alone.
  Bytes out(plaintext.size() + aes_gcm_tag_size);
  if (!gcm_aad(ctx.get(), aad, true)) fatal("AES-256-GCM seal");
  const auto data = gcm_data(ctx.get(), plaintext, out.data(), true);
  if (!data) fatal("AES-256-GCM seal");
  std::size_t written = *data;
  int len = 0;
  // For GCM this adds no output bytes but completes the tag, so it must come before the tag is
  // read below.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) fatal("AES-256-GCM seal");
  written += static_cast<std::size_t>(len);
  // The size test guards the next write: the tag goes to `out` + written, which leaves exactly 16
  // bytes just when `written` equals the plaintext size.
  if (written != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aes_gcm_tag_size),
                          out.data() + written) != 1)
    fatal("AES-256-GCM seal");
  return out;
}

std::expected<SecretBytes, CryptoError> aes_256_gcm_open(std::span<const std::uint8_t, 32> key,
                                                         std::span<const std::uint8_t, 12> nonce,
                                                         ByteView aad, ByteView sealed) {
  // Exactly 16 bytes is accepted and means an empty message with its tag. The test also keeps the
  // subtraction below from wrapping around.
  if (sealed.size() < aes_gcm_tag_size) return std::unexpected(CryptoError::ciphertext_too_short);
  // Example: 116 sealed bytes split into 100 of ciphertext and a tag that starts at offset 100.
  const ByteView ciphertext = sealed.first(sealed.size() - aes_gcm_tag_size);
  std::array<std::uint8_t, aes_gcm_tag_size> tag{};
  std::memcpy(tag.data(), sealed.data() + ciphertext.size(), tag.size());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_gcm(), key.data(), nonce.data(), nullptr) != 1)
    fatal("AES-256-GCM open");
  // Decrypted bytes arrive here before the tag has been compared, so the buffer must not leave
  // this function or be acted on until the final call succeeds.
  SecretBytes out(ciphertext.size());
  if (!gcm_aad(ctx.get(), aad, false)) fatal("AES-256-GCM open");
  const auto data = gcm_data(ctx.get(), ciphertext, out.data(), false);
  if (!data) fatal("AES-256-GCM open");
  const std::size_t written = *data;
  int len = 0;
  // The expected tag has to be set before the final call, which is where OpenSSL compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    fatal("AES-256-GCM open");
  // A wrong key, nonce, additional data, ciphertext or tag all end in this one error, and the
  // caller cannot tell which of them was at fault.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::authentication_failed);  // `out` is wiped on the way out
  }
  return out;
}

X25519KeyPair x25519_keypair_from_secret(std::span<const std::uint8_t, 32> secret) {
  X25519KeyPair pair;
  // The pair keeps the secret as given, without clamping its bits, so the stored key compares
  // equal to the input.
  pair.private_key = SecretBytes(ByteView(secret));
  pair.public_key = x25519_public_from_private(secret);
  return pair;
}

// OpenSSL works out the public half when the private key is imported; this reads it back from the
// temporary key, which is freed on return.
std::array<std::uint8_t, 32> x25519_public_from_private(std::span<const std::uint8_t, 32> private_key) {
  Pkey key = x25519_key_from_private(private_key);
  return x25519_public_of(key.get());
}

// Both sides reach the same 32 bytes, each from its own private key and the other's public key.
std::expected<SecretBytes, CryptoError> x25519_shared_secret(std::span<const std::uint8_t, 32> private_key,
                                                             std::span<const std::uint8_t, 32> peer_public) {
  Pkey mine = x25519_key_from_private(private_key);
  Pkey peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public.data(), 32));
  if (!peer) fatal("X25519 peer key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fatal("X25519 derive");
  // The 0 leaves out OpenSSL's own check of the peer key at this point, so a low-order point gets
  // through here and is refused at the derive step.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::invalid_public_key);
  }
  SecretBytes out(32);
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result, which only a low-order peer point produces.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::invalid_public_key);
  }
  return out;
}

// ---- P-256 ----

void P256PublicKey::Free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

// Moving hands over the OpenSSL handle and leaves the source null. A moved-from key of either
// class may be destroyed or assigned to, but its other methods need a handle.
P256PublicKey::P256PublicKey(P256PublicKey&&) noexcept = default;
P256PublicKey& P256PublicKey::operator=(P256PublicKey&&) noexcept = default;
P256PublicKey::~P256PublicKey() = default;
P256PrivateKey::P256PrivateKey(P256PrivateKey&&) noexcept = default;
P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&&) noexcept = default;
P256PrivateKey::~P256PrivateKey() = default;

std::expected<P256PublicKey, CryptoError> P256PublicKey::from_sec1(ByteView point) {
  // 65 is the marker byte plus two 32-byte coordinates. The compressed form, 33 bytes starting
  // with 0x02 or 0x03, is refused here. Testing the size first also keeps point[0] in range for
  // empty input.
  if (point.size() != 65 || point[0] != 0x04) return std::unexpected(CryptoError::invalid_public_key);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      octets_param(OSSL_PKEY_PARAM_PUB_KEY, point),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) fatal("P-256 import");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::invalid_public_key);
  }
  Pkey key(raw);
  // fromdata decodes the point; the public check also confirms it lies on the curve.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::invalid_public_key);
  }
  // The private constructor takes the handle over; release() keeps the local owner from freeing it
  // as well.
  return P256PublicKey(key.release());
}

// Accepts an encoded key after three tests: it parses, it ends where the input ends, and its curve
// is P-256. The point itself is then checked as in from_sec1.
std::expected<P256PublicKey, CryptoError> P256PublicKey::from_spki_der(ByteView der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // Parsing moves `p` past what it consumed, so a 91-byte key followed by one extra byte leaves
  // `p` one short of the end and is refused. The null test comes first because is_p256 needs a
  // key.
  if (!key || p != der.data() + der.size() || !is_p256(key.get())) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::invalid_public_key);
  }
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::invalid_public_key);
  }
  return P256PublicKey(key.release());
}

std::array<std::uint8_t, 65> P256PublicKey::sec1_uncompressed() const {
  // Built from the coordinates so the form does not depend on how the key was imported.
  std::array<std::uint8_t, 65> out{};
  // Layout: the marker at 0, x at 1 to 32, y at 33 to 64.
  out[0] = 0x04;
  const auto x = bignum_param32(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  const auto y = bignum_param32(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  std::memcpy(out.data() + 1, x.data(), 32);
  std::memcpy(out.data() + 33, y.data(), 32);
  return out;
}

Bytes P256PublicKey::spki_der() const {
  // Encode from an uncompressed-point copy so the DER is the same however the key arrived.
  auto self = from_sec1(sec1_uncompressed());
  // The point was just read from a key this class already holds, so a refusal here is not an input
  // error and aborts.
  if (!self) fatal("P-256 SPKI");
  unsigned char* raw = nullptr;
  const int len = i2d_PUBKEY(self->key_.get(), &raw);
  if (len <= 0) fatal("P-256 SPKI");
  // OpenSSL allocated `raw`; this frees it after the return value has been copied out.
  OsslBytes owned(raw);
  return Bytes(raw, raw + len);
}

// OpenSSL checks ECDSA signatures in DER form, so the fixed 64 bytes are split into two big-endian
// numbers, encoded as DER and then verified.
std::expected<void, CryptoError> P256PublicKey::verify(ByteView message, ByteView signature) const {
  if (signature.size() != 64) return std::unexpected(CryptoError::invalid_signature_length);
  EcdsaSig sig(ECDSA_SIG_new());
  Bignum r(BN_bin2bn(signature.data(), 32, nullptr));
  Bignum s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  // On success set0 takes ownership of both numbers, so the two release() calls must follow it
  // directly; otherwise they would be freed twice. On failure they still belong to `r` and `s`.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) fatal("ECDSA verify");
  r.release();  // now owned by sig
  s.release();
  unsigned char* der_raw = nullptr;
  // The DER length varies with the numbers. When both have their top bit set, each needs an extra
  // zero byte, giving 2 + (2 + 33) + (2 + 33) = 72 bytes.
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der_raw);
  if (der_len <= 0) fatal("ECDSA verify");
  OsslBytes der(der_raw);

  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1)
    fatal("ECDSA verify");
  const int ok = EVP_DigestVerify(ctx.get(), der.get(), static_cast<std::size_t>(der_len), message.data(),
                                  message.size());
  // OpenSSL answers 0 for a signature that does not match and may answer a negative value for
  // other errors; both become signature_mismatch.
  if (ok != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::signature_mismatch);
  }
  return {};
}

std::expected<void, CryptoError> P256PublicKey::verify_der(ByteView message, ByteView der_signature) const {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1)
    fatal("ECDSA verify");
  const int ok = EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), message.data(), message.size());
  if (ok != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::signature_mismatch);
  }
  return {};
}

// A failure aborts, so the caller gets a key without having to test for an error.
P256PrivateKey P256PrivateKey::generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!raw) fatal("P-256 generate");
  return P256PrivateKey(raw);
}

// Import has two stages: the outer PrivateKeyInfo is parsed, then the key inside it is decoded.
// Wrong input at either stage gives the same error as trailing bytes or another curve.
std::expected<P256PrivateKey, CryptoError> P256PrivateKey::from_pkcs8_der(ByteView der) {
  const unsigned char* p = der.data();
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != der.data() + der.size()) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::invalid_private_key);
  }
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key || !is_p256(key.get())) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::invalid_private_key);
  }
  // Refuses a scalar out of range or a stored public point that does not belong to it.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::invalid_private_key);
  }
  return P256PrivateKey(key.release());
}

SecretBytes P256PrivateKey::pkcs8_der() const {
  Pkcs8 info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) fatal("PKCS#8 export");
  unsigned char* raw = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &raw);
  if (len <= 0) fatal("PKCS#8 export");
  SecretBytes out(ByteView(raw, static_cast<std::size_t>(len)));
  // OpenSSL's buffer holds the private key unencrypted, so it is zeroed before it is freed.
  // OsslBytes would free it without zeroing.
  OPENSSL_clear_free(raw, static_cast<std::size_t>(len));
  return out;
}

// Builds a new key from the coordinates instead of sharing the handle, so the result carries no
// private scalar and does not depend on this object's lifetime.
P256PublicKey P256PrivateKey::public_key() const {
  const auto x = bignum_param32(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X);
  const auto y = bignum_param32(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  std::array<std::uint8_t, 65> point{};
  point[0] = 0x04;
  std::memcpy(point.data() + 1, x.data(), 32);
  std::memcpy(point.data() + 33, y.data(), 32);
  auto pub = P256PublicKey::from_sec1(point);
  if (!pub) fatal("P-256 public key");
  return std::move(*pub);
}

// Signs through OpenSSL, which answers DER, then unpacks r and s into fixed positions. ECDSA draws
// a fresh random number per signature, so signing a message twice gives different bytes that both
// verify.
std::array<std::uint8_t, 64> P256PrivateKey::sign(ByteView message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1)
    fatal("ECDSA sign");
  std::size_t der_len = 0;
  // With a null buffer the call reports the largest size a signature may take. The second call
  // lowers `der_len` to the real size, for example from 72 to 70.
  if (EVP_DigestSign(ctx.get(), nullptr, &der_len, message.data(), message.size()) != 1) fatal("ECDSA sign");
  Bytes der(der_len);
  if (EVP_DigestSign(ctx.get(), der.data(), &der_len, message.data(), message.size()) != 1) fatal("ECDSA sign");
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) fatal("ECDSA sign");
  std::array<std::uint8_t, 64> out{};
  // Both numbers still belong to `sig` and must not be freed here. Left padding keeps s at offset
  // 32 even when r is short.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
    fatal("ECDSA sign");
  return out;
}

// Makes the same signature as sign() but keeps the DER form, and reports failures as a value where
// sign() aborts.
std::expected<Bytes, CryptoError> P256PrivateKey::sign_der(ByteView message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t der_len = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len, message.data(), message.size()) != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::backend_failure);
  }
  Bytes der(der_len);
  if (EVP_DigestSign(ctx.get(), der.data(), &der_len, message.data(), message.size()) != 1) {
    drop_openssl_errors();
    return std::unexpected(CryptoError::backend_failure);
  }
  // Cuts off the spare bytes of the size estimate, which would otherwise follow the signature as
  // trailing data.
  der.resize(der_len);
  return der;
}

// ---- prepared HMAC key ----

void HmacSha256Key::Free::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

HmacSha256Key::HmacSha256Key(ByteView key) : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()) {
  // RFC 2104: a key longer than the block is hashed first, a shorter one padded with zeros.
  constexpr std::size_t block = 64;
  std::array<std::uint8_t, block> padded{};
  // Example: a 64-byte key is used as it stands, while a 65-byte key becomes its 32-byte digest
  // followed by 32 zeros.
  if (key.size() > block) {
    const auto digest = sha256(key);
    // An empty key skips both copies and leaves 64 zero bytes; an empty view may hold a null
    // pointer, which memcpy must not get.
    std::memcpy(padded.data(), digest.data(), digest.size());
  } else if (!key.empty()) {
    std::memcpy(padded.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, block> ipad{};
  std::array<std::uint8_t, block> opad{};
  for (std::size_t i = 0; i < block; ++i) {
    ipad[i] = padded[i] ^ 0x36;
    opad[i] = padded[i] ^ 0x5c;
  }
  // The result is kept instead of aborting at once, so the three key buffers are wiped whether or
  // not the setup worked. The chain stops at the first failure, so a null context is not passed
  // on.
  const bool ok = inner_ && outer_ &&
                  EVP_DigestInit_ex2(inner_.get(), md_of(MdId::sha256), nullptr) == 1 &&
                  EVP_DigestUpdate(inner_.get(), ipad.data(), block) == 1 &&
                  EVP_DigestInit_ex2(outer_.get(), md_of(MdId::sha256), nullptr) == 1 &&
                  EVP_DigestUpdate(outer_.get(), opad.data(), block) == 1;
  secure_wipe(padded);
  secure_wipe(ipad);
  secure_wipe(opad);
  if (!ok) fatal("HMAC key");
}

HmacSha256Key::HmacSha256Key(HmacSha256Key&&) noexcept = default;
HmacSha256Key& HmacSha256Key::operator=(HmacSha256Key&&) noexcept = default;
HmacSha256Key::~HmacSha256Key() = default;

// Computes H(outer block || H(inner block || message)), resuming from the two prepared states so
// the key blocks are not hashed again.
std::array<std::uint8_t, 32> HmacSha256Key::mac(std::span<const ByteView> parts) const {
  // The prepared states are only read; each call hashes on its own copy.
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), inner_.get()) != 1) fatal("HMAC");
  // Part boundaries leave no trace: "ab" and "c" give the same MAC as "a" and "bc". A caller to
  // whom the split matters has to put it into the bytes.
  for (ByteView part : parts)
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) fatal("HMAC");
  std::array<std::uint8_t, 32> inner_digest{};
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // Finalising ends the inner hash, after which copying the outer state over the same context
  // makes it usable again. The steps therefore depend on this order.
  if (EVP_DigestFinal_ex(ctx.get(), inner_digest.data(), &len) != 1 || len != 32 ||
      EVP_MD_CTX_copy_ex(ctx.get(), outer_.get()) != 1 ||
      EVP_DigestUpdate(ctx.get(), inner_digest.data(), inner_digest.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 32)
    fatal("HMAC");
  secure_wipe(inner_digest);
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal, and answering here keeps their possibly null pointers away from the
  // comparison.
  if (a.empty()) return true;
  // The result says just equal or not: a nonzero value gives no order, unlike memcmp.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pellacrest::core
