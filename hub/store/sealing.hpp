// The small cryptographic layer under the hub store and the vault: the key tree below the
// master key (HKDF-SHA256), AES-256-GCM sealing bound to a table and row by associated data,
// the row sealers/openers for JSON records, and keyed blind indexes for searchable ids.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/bytes.hpp"
#include "core/secret.hpp"
#include "hub/error.hpp"

namespace pellacrest::hub {

using KeyView = std::span<const std::uint8_t, 32>;

// Labels mixed into the key tree. They are part of the store format: never change them.
inline constexpr std::string_view store_key_label = "pellacrest-hub-store-v1";
inline constexpr std::string_view row_cipher_label = "pcr.hub-store.row-cipher.v1";
inline constexpr std::string_view blind_index_label = "pcr.hub-store.blindindex.v1";

// Associated-data labels, one per table and sealed column; the row's key text follows directly.
// No label is a prefix of another, so label + key can never be read as another table's.
namespace aad_label {
inline constexpr std::string_view messages = "messages:payload:";
inline constexpr std::string_view message_texts = "message_texts:payload:";
inline constexpr std::string_view message_meta = "message_meta:payload:";
inline constexpr std::string_view peer_grants = "peer_grants:payload:";
inline constexpr std::string_view hub_settings = "hub_settings:payload:";
inline constexpr std::string_view setup_chat = "setup_chat:payload:";
inline constexpr std::string_view drafts = "drafts:payload:";
inline constexpr std::string_view assistant_clients = "assistant_clients:payload:";
inline constexpr std::string_view setup_proposals = "setup_proposals:payload:";
inline constexpr std::string_view skipped_messages = "skipped_messages:envelope:";
inline constexpr std::string_view store_meta_key_check = "store_meta:keycheck:";
}  // namespace aad_label

// Blind-index labels, one per indexed column.
namespace blind_label {
inline constexpr std::string_view external_message_id = "external_message_id";
inline constexpr std::string_view idempotency_key = "idempotency_key";
inline constexpr std::string_view thread_id = "thread_id";
inline constexpr std::string_view draft_lookup = "draft_lookup";
inline constexpr std::string_view client_token = "assistant_clients.token";
}  // namespace blind_label

// HKDF-SHA256 (RFC 5869), empty salt, 32 bytes out. Cannot fail.
core::SecretBytes hkdf_derive_32(KeyView key, core::ByteView info);
// The store key: hkdf_derive_32 of the master key under store_key_label.
core::SecretBytes hub_store_key_derive(KeyView master_key);
// A subkey of the store key under row_cipher_label or blind_index_label.
core::SecretBytes hub_subkey_derive(KeyView store_key, std::string_view label);
// 32 bytes from the kernel's random generator.
core::SecretBytes random_key_32();

// AES-256-GCM under one key; the key is wiped when the cipher goes.
class AeadCipher {
 public:
  explicit AeadCipher(KeyView key);
  KeyView key() const noexcept { return KeyView(key_.data(), 32); }

 private:
  core::SecretBytes key_;
};

AeadCipher aead_cipher_new(KeyView key);

inline constexpr std::size_t aead_nonce_size = 12;

// A sealed value: a fresh nonce and the ciphertext with its 16-byte tag appended.
struct SealedValue {
  std::array<std::uint8_t, aead_nonce_size> nonce{};
  core::Bytes ciphertext;
};

// Seals under a fresh random nonce. Fails only if encryption reports failure:
// Vault "aead encryption failed".
std::expected<SealedValue, HubError> aead_seal(const AeadCipher& cipher, core::ByteView aad,
                                               core::ByteView plaintext);
// Opens; none for a nonce that is not 12 bytes, a wrong key, changed bytes, other associated
// data or a truncated ciphertext (no detail on purpose: callers choose the error).
std::optional<core::SecretBytes> aead_open(const AeadCipher& cipher, core::ByteView aad,
                                           core::ByteView nonce, core::ByteView ciphertext);

// Associated data: the label followed by the row's key, nothing between.
std::string table_aad(std::string_view label, std::string_view row_key);
// Associated data of one messages row.
std::string row_aad(std::string_view message_id);
// Associated data of the message_texts row of one message.
std::string texts_aad(std::string_view message_id);
// Associated data of one setup_chat row: seq in decimal, no padding.
std::string setup_chat_aad(std::int64_t seq);
// Associated data of one skipped_messages row: account id, a colon, provider id.
std::string skipped_message_aad(std::string_view channel_account_id, std::string_view provider_id);

// The HMAC key of every blind index of one store; wiped when it goes.
class BlindIndexKey {
 public:
  explicit BlindIndexKey(KeyView key);
  KeyView key() const noexcept { return KeyView(key_.data(), 32); }

 private:
  core::SecretBytes key_;
};

// 64 lowercase hex characters of HMAC-SHA256 over label, one zero byte, value (as given: no
// trimming, no case folding).
std::string blind_index(const BlindIndexKey& key, std::string_view label, std::string_view value);

// Overwrites the whole buffer, spare capacity included, with zeros.
void wipe_string(std::string& text) noexcept;

// Seals JSON text that the caller already wrote; the text is wiped whatever happens.
std::expected<SealedValue, HubError> seal_row_json(const AeadCipher& cipher, std::string_view aad,
                                                   std::string& json);
// Opens a row into its plaintext: StoreTampered "a stored row failed authentication" on any
// failure (wrong nonce length included).
std::expected<core::SecretBytes, HubError> open_row_plaintext(const AeadCipher& cipher,
                                                              std::string_view aad,
                                                              core::ByteView nonce,
                                                              core::ByteView ciphertext);

// seal_row for any record: write(record, out) appends the record's JSON form to out and answers
// std::expected<void, std::string> (the writer's failure sentence, which becomes Serialization).
template <class Record, class Write>
std::expected<SealedValue, HubError> seal_row(const AeadCipher& cipher, std::string_view aad,
                                              const Record& record, Write&& write) {
  std::string json;
  json.reserve(128);
  std::expected<void, std::string> written = std::forward<Write>(write)(record, json);
  if (!written) {
    wipe_string(json);
    return std::unexpected(HubError::serialization(std::move(written.error())));
  }
  return seal_row_json(cipher, aad, json);
}

// open_row for any record: read(json_text) answers std::expected<Record, std::string> (the
// reader's failure sentence, which becomes Serialization). The plaintext is wiped afterwards.
template <class Read>
auto open_row(const AeadCipher& cipher, std::string_view aad, core::ByteView nonce,
              core::ByteView ciphertext, Read&& read)
    -> std::expected<typename std::invoke_result_t<Read, std::string_view>::value_type, HubError> {
  auto plain = open_row_plaintext(cipher, aad, nonce, ciphertext);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto record = std::forward<Read>(read)(core::as_chars(plain->view()));
  if (!record) return std::unexpected(HubError::serialization(std::move(record.error())));
  return std::move(*record);
}

}  // namespace pellacrest::hub
