// The per-install 32-byte master key that every hub key (and the receiver's sealing key) hangs
// off: kept in the OS key store under a fixed service and the workspace id, with a marker file
// beside the data recording that it lives there (so a lost entry is refused, never silently
// replaced), or in a key file.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"
#include "platform/keystore/key_store.hpp"

namespace pellacrest::platform {

// The key store service shared by the hub's key and the receiver's own key.
inline constexpr std::string_view master_key_service = "com.brightmantle.pellacrest.hub";
// The receiver's account under that service; no hub workspace may use it.
inline constexpr std::string_view receiver_key_account = "receiver-v1";
inline constexpr std::string_view keystore_marker_suffix = ".in-os-keystore";

// Why no key was handed out. The hub reports these as its cases of the same names; the text is
// the sentence after the case's prefix (empty for key_lost).
enum class MasterKeyErrorKind { invalid_config, vault, keystore_unavailable, key_lost };
struct MasterKeyError {
  MasterKeyErrorKind kind;
  std::string text;
};
// "vault: <text>", "key_lost", ... (for logs and test output).
std::ostream& operator<<(std::ostream& out, const MasterKeyError& error);

// Where the last key handed out came from.
enum class KeySource { NotSet, OsKeyStore, KeyFile };

// What the hub opening uses; a fake of this stands in for the key in tests of callers.
class MasterKeyLoader {
 public:
  virtual ~MasterKeyLoader() = default;
  // The key, creating it when nothing exists anywhere.
  virtual std::expected<core::SecretBytes, MasterKeyError> load_or_create() = 0;
  // The key of existing data; none when no key exists and no marker says one did. Never creates.
  virtual std::expected<std::optional<core::SecretBytes>, MasterKeyError> load_existing() = 0;
  // Forgets the key: the key store entry, the key file and the marker (used by a hub reset).
  virtual std::expected<void, MasterKeyError> drop_file() = 0;
};

class MasterKeySource final : public MasterKeyLoader {
 public:
  std::expected<core::SecretBytes, MasterKeyError> load_or_create() override;
  std::expected<std::optional<core::SecretBytes>, MasterKeyError> load_existing() override;
  std::expected<void, MasterKeyError> drop_file() override;

  const std::string& workspace_id() const noexcept { return workspace_id_; }
  const std::filesystem::path& key_file() const noexcept { return key_file_; }
  const std::filesystem::path& marker_file() const noexcept { return marker_file_; }
  KeySource key_source() const noexcept { return key_source_.load(); }

 private:
  friend std::expected<std::unique_ptr<MasterKeySource>, MasterKeyError> master_key_source_config(
      std::string_view, const std::filesystem::path&, std::unique_ptr<KeyStore>, bool);
  friend std::expected<std::unique_ptr<MasterKeySource>, MasterKeyError> master_key_config_receiver(
      const std::filesystem::path&, std::unique_ptr<KeyStore>);

  MasterKeySource(std::string workspace_id, std::filesystem::path key_file,
                  std::unique_ptr<KeyStore> backend, bool key_file_fallback);

  std::expected<core::SecretBytes, MasterKeyError> keystore_unreachable(const std::string& text);
  std::expected<core::SecretBytes, MasterKeyError> create_in_keystore();
  bool marker_exists() const;

  // Constant after construction.
  const std::string workspace_id_;
  const std::filesystem::path key_file_;
  const std::filesystem::path marker_file_;
  const std::unique_ptr<KeyStore> backend_;
  const bool key_file_fallback_;
  // The single value needs no wider lock.
  std::atomic<KeySource> key_source_{KeySource::NotSet};
};

// A hub key source. Refuses (invalid_config) a workspace id that is empty, holds a control
// character, or names the receiver's own key (a hub reset would otherwise delete that key).
std::expected<std::unique_ptr<MasterKeySource>, MasterKeyError> master_key_source_config(
    std::string_view workspace_id, const std::filesystem::path& key_file,
    std::unique_ptr<KeyStore> backend, bool key_file_fallback);

// The hub's source without key-file fallback; a null backend means the Secret Service (the file
// store is passed in only when a setting chose it).
std::expected<std::unique_ptr<MasterKeySource>, MasterKeyError> master_key_config_default(
    std::string_view workspace_id, const std::filesystem::path& key_file,
    std::unique_ptr<KeyStore> backend = nullptr);

// The receiver's own source: account receiver_key_account, no key-file fallback, null backend
// as above.
std::expected<std::unique_ptr<MasterKeySource>, MasterKeyError> master_key_config_receiver(
    const std::filesystem::path& key_file, std::unique_ptr<KeyStore> backend = nullptr);

// True unless the last key handed out came from the OS key store (true before any load).
bool master_key_from_file_in_use(const MasterKeySource& source);

// Reads the key file or, when it does not exist, creates it with 32 random bytes (exclusive
// create, 0600, flushed, in a 0700 folder).
std::expected<core::SecretBytes, MasterKeyError> master_key_file_load_or_create(
    const std::filesystem::path& key_file);

}  // namespace pellacrest::platform
