/*
 * Derives the store's keys, seals and opens rows, and computes blind indexes. Keys form a chain:
 * the master key yields the store key, and that key with a label yields a subkey, so the same
 * input always gives the same key. Sealing and opening must be given the same associated data,
 * which the aad builders here produce from a table label and a row key. A row moved under another
 * id therefore fails to open.
 */
#include "hub/store/sealing.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"

namespace pellacrest::hub {

core::SecretBytes hkdf_derive_32(KeyView key, core::ByteView info) {
  auto out = core::hkdf_sha256(key, {}, info, 32);
  // 32 bytes is always a valid HKDF output; anything else means OpenSSL itself is broken.
  if (!out || out->size() != 32) std::abort();
  return std::move(*out);
}

core::SecretBytes hub_store_key_derive(KeyView master_key) {
  return hkdf_derive_32(master_key, core::as_bytes(store_key_label));
}

core::SecretBytes hub_subkey_derive(KeyView store_key, std::string_view label) {
  return hkdf_derive_32(store_key, core::as_bytes(label));
}

core::SecretBytes random_key_32() {
  core::SecretBytes key(32);
  core::random_fill(key.span());
  return key;
}

AeadCipher::AeadCipher(KeyView key) : key_(core::ByteView(key)) {}

AeadCipher aead_cipher_new(KeyView key) { return AeadCipher(key); }

std::expected<SealedValue, HubError> aead_seal(const AeadCipher& cipher, core::ByteView aad,
                                               core::ByteView plaintext) {
  SealedValue sealed;
  core::random_fill(sealed.nonce);
  sealed.ciphertext = core::aes_256_gcm_seal(cipher.key(), sealed.nonce, aad, plaintext);
  // The length is the failure test. GCM adds only its 16-byte tag, so 10 bytes of plaintext must
  // give 26, and even an empty plaintext gives 16; an empty result can never pass as a sealed
  // value.
  if (sealed.ciphertext.size() != plaintext.size() + core::aes_gcm_tag_size) {
    return std::unexpected(HubError::vault("aead encryption failed"));
  }
  return sealed;
}

std::optional<core::SecretBytes> aead_open(const AeadCipher& cipher, core::ByteView aad,
                                           core::ByteView nonce, core::ByteView ciphertext) {
  // Must come before the fixed-size span below, which would otherwise claim 12 bytes over a
  // shorter buffer.
  if (nonce.size() != aead_nonce_size) return std::nullopt;
  auto plain = core::aes_256_gcm_open(
      cipher.key(), std::span<const std::uint8_t, aead_nonce_size>(nonce.data(), aead_nonce_size),
      aad, ciphertext);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::string table_aad(std::string_view label, std::string_view row_key) {
  std::string aad;
  aad.reserve(label.size() + row_key.size());
  aad.append(label);
  aad.append(row_key);
  return aad;
}

std::string row_aad(std::string_view message_id) {
  return table_aad(aad_label::messages, message_id);
}

std::string texts_aad(std::string_view message_id) {
  return table_aad(aad_label::message_texts, message_id);
}

std::string setup_chat_aad(std::int64_t seq) {
  // For seq 42 this gives "setup_chat:payload:42". The text has to stay byte for byte the same, or
  // rows already sealed no longer open.
  return table_aad(aad_label::setup_chat, fmt::format("{}", seq));
}

std::string skipped_message_aad(std::string_view channel_account_id,
                                std::string_view provider_id) {
  return table_aad(aad_label::skipped_messages,
                   fmt::format("{}:{}", channel_account_id, provider_id));
}

BlindIndexKey::BlindIndexKey(KeyView key) : key_(core::ByteView(key)) {}

std::string blind_index(const BlindIndexKey& key, std::string_view label, std::string_view value) {
  std::string input;
  input.reserve(label.size() + 1 + value.size());
  input.append(label);
  // The zero byte marks where the label ends; without it, label "ab" with value "c" and label "a"
  // with value "bc" would hash the same input.
  input.push_back('\0');
  input.append(value);
  const auto mac = core::hmac_sha256(key.key(), core::as_bytes(input));
  // The input holds the id in clear, so it is wiped once the MAC exists.
  wipe_string(input);
  return core::hex_lower(mac);
}

void wipe_string(std::string& text) noexcept {
  // Growing to the full capacity brings the spare bytes into the wiped range. It does not
  // reallocate, so the old buffer is the one overwritten.
  text.resize(text.capacity());
  core::secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()),
                                            text.size()));
  text.clear();
}

std::expected<SealedValue, HubError> seal_row_json(const AeadCipher& cipher, std::string_view aad,
                                                   std::string& json) {
  auto sealed = aead_seal(cipher, core::as_bytes(aad), core::as_bytes(json));
  // Wiped before the result is looked at, so a failed seal leaves no plaintext with the caller
  // either.
  wipe_string(json);
  return sealed;
}

std::expected<core::SecretBytes, HubError> open_row_plaintext(const AeadCipher& cipher,
                                                              std::string_view aad,
                                                              core::ByteView nonce,
                                                              core::ByteView ciphertext) {
  auto plain = aead_open(cipher, core::as_bytes(aad), nonce, ciphertext);
  if (!plain) return std::unexpected(HubError::store_tampered("a stored row failed authentication"));
  return std::move(*plain);
}

}  // namespace pellacrest::hub
