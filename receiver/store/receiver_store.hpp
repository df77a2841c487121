// The receiver's files in its data folder: the configuration, and the secrets sealed with a key
// derived from the receiver's own master key ("rsec1:") or with a passphrase ("ppk1:"), with
// the lock reason that says why they are not open; loading, writing, the edits, and the
// no-replace move of a broken file aside. Callers hold the receiver lock around every call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/store/desktop_config.hpp"
#include "receiver/store/secrets_forms.hpp"
#include "core/secret.hpp"
#include "platform/keystore/master_key.hpp"

namespace pellacrest::receiver {

inline constexpr std::string_view config_file_name = "receiver-config.json";
inline constexpr std::string_view secrets_file_name = "receiver-secrets.bin";
inline constexpr std::string_view master_key_file_name = "receiver-master.key";

enum class KeyStorageMode { unknown, sealed, file, passphrase };
std::string_view key_storage_mode_name(KeyStorageMode mode);

// Why the secrets are not open, in the store's order.
enum class LockReason { none, unlock, set, keystore, keystore_lost, unreadable, io_error };
// "unlock", "set", "keystore", "keystore_lost", "unreadable", "io_error"; none when open.
std::optional<std::string_view> receiver_lock_reason_name(LockReason reason);

struct ReceiverStore {
  std::filesystem::path data_dir;
  DesktopConfig config;
  KeyStorageMode mode = KeyStorageMode::unknown;
  std::optional<StoredSecrets> secrets;           // present only while open
  std::optional<SecretText> passphrase;           // the normalised passphrase in passphrase mode
  std::optional<std::string_view> storage_warning;  // "key_file_fallback"
  std::unique_ptr<platform::MasterKeySource> key_source;  // none: only a passphrase can seal
  std::optional<core::SecretBytes> sealing_key;
  LockReason lock_reason = LockReason::none;

  std::filesystem::path config_path() const { return data_dir / config_file_name; }
  std::filesystem::path secrets_path() const { return data_dir / secrets_file_name; }
};

std::optional<std::string_view> receiver_secrets_lock_reason(const ReceiverStore& store);

// ---- key source and sealing ----

// The receiver's master key source: account "receiver-v1", key file "receiver-master.key" in
// the data folder (used only where it already exists). A null backend means the Secret Service.
std::expected<std::unique_ptr<platform::MasterKeySource>, platform::MasterKeyError> receiver_master_key_open(
    const std::filesystem::path& data_dir, std::unique_ptr<platform::KeyStore> backend = nullptr);

struct SealingKey {
  core::SecretBytes key;  // 32 bytes
  KeyStorageMode mode = KeyStorageMode::sealed;  // sealed or file
  std::optional<std::string_view> warning;       // "key_file_fallback" with file
};
// HKDF-SHA256 of the master key under the receiver-secrets label. Failure: keystore (the key
// store cannot be reached) or keystore_lost (anything else).
std::expected<SealingKey, LockReason> receiver_sealing_key(platform::MasterKeySource& source);

// "rsec1:" + b64u(nonce || ciphertext || tag); "encrypt_failed" for a key that is not 32 bytes.
std::expected<std::string, RxCode> rsec1_seal(core::ByteView key, core::ByteView plaintext, core::ByteView aad);
// "bad_sealed_prefix", "corrupt_sealed_base64", "sealed_blob_truncated" or
// "sealed_blob_authentication_failed". Trims white space around the text first.
std::expected<core::SecretBytes, RxCode> sealed_secrets_open(core::ByteView key, std::string_view text,
                                                             core::ByteView aad);
// The fixed associated data of the "rsec1:" form.
core::ByteView rsec1_label();
// "plain:" + b64u(JSON): read for compatibility only. "bad_plain_prefix", "corrupt_plain_base64"
// or the JSON step's code.
std::expected<SecretsFromJson, RxCode> plain_secrets_decode(std::string_view text);

// ---- files ----

// The path with the suffix appended to its last part; while that exists, with "-2" up to
// "-999" added; when all exist, the last one tried (the caller's no-replace move then fails).
std::filesystem::path free_aside_path(const std::filesystem::path& path, std::string_view suffix);

// Moves an entry to its first free aside name without ever replacing an existing entry.
std::expected<void, RxCode> move_aside(const std::filesystem::path& path, std::string_view suffix);

enum class TextFileStatus { ok, missing, not_utf8, read_error };
struct TextFile {
  TextFileStatus status = TextFileStatus::ok;
  SecretText text;
};
TextFile secrets_file_read_text(const std::filesystem::path& path);

// Creates the data folder 0700 (tightening a folder of ours that is wider).
std::expected<void, RxCode> receiver_data_dir_prepare(const std::filesystem::path& data_dir);

// ---- loading ----

// Never fails: a missing configuration gives the default, written at once; a broken one is
// moved aside as ".bad-<ms>" and the default written in its place (left where it is when
// the move fails); any other read failure gives the default in memory only. Then the secrets
// are read (receiver_secrets_read).
ReceiverStore receiver_store_load(const std::filesystem::path& data_dir, const std::string& default_save_folder,
                                  std::unique_ptr<platform::MasterKeySource> key_source);

// ---- configuration ----

// Validates, writes the indented form and a line feed atomically, then keeps the new record.
// "invalid_config", "config_serialize_failed" or the atomic writer's code; nothing changes then.
std::expected<void, RxCode> receiver_config_write(ReceiverStore& store, DesktopConfig config);
// Writes without the check and ignores every failure.
void receiver_config_write_quiet(const std::filesystem::path& path, const DesktopConfig& config);

// ---- secrets ----

// Reloads the secrets half from the file: mode, secrets, sealing key, warning, lock reason.
void receiver_secrets_read(ReceiverStore& store);
// Seals with the passphrase when one is set, else with the sealing key ("no_sealing_key" with
// neither) and replaces the file (0600). Never writes the "plain:" form.
std::expected<void, RxCode> receiver_secrets_write(ReceiverStore& store, const StoredSecrets& secrets);

// True when the secrets are loaded and the identity's public key and device id agree with its
// private key.
bool receiver_identity_consistent(const ReceiverStore& store);

// Copies the secrets, applies `change`, writes the copy and only then keeps it.
// "secrets_locked" while a lock reason is set or nothing is loaded.
std::expected<void, RxCode> receiver_secrets_edit(ReceiverStore& store,
                                                  const std::function<void(StoredSecrets&)>& change);

std::expected<void, RxCode> receiver_secrets_edit_a(ReceiverStore& store, std::string device_token);
std::expected<void, RxCode> receiver_secrets_edit_b(ReceiverStore& store, InboxDto inbox);
std::expected<void, RxCode> receiver_secrets_edit_c(ReceiverStore& store);
std::expected<void, RxCode> receiver_secrets_edit_d(ReceiverStore& store, std::string device_token);
std::expected<void, RxCode> receiver_secrets_edit_e(ReceiverStore& store, std::vector<RoomRefDto> rooms);
std::expected<void, RxCode> receiver_secrets_edit_f(ReceiverStore& store, std::string pair_id,
                                                    core::ByteView secret, std::string_view device_name);
std::expected<void, RxCode> receiver_secrets_edit_g(ReceiverStore& store,
                                                    const std::function<bool(const RoomRefDto&)>& keep);
std::expected<void, RxCode> receiver_secrets_set_pair_record(ReceiverStore& store, StoredPairSecret pair);

// Clears token, inbox, pair and rooms, then marks the configuration unpaired with on-site off.
std::expected<void, RxCode> receiver_forget_pairing(ReceiverStore& store);

}  // namespace pellacrest::receiver
