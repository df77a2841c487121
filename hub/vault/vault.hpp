// The vault of the hub's secrets ("vault.db"): e-mail account secrets and AI keys, each a small
// JSON record sealed with AES-256-GCM under the master key itself, with the entry key as
// associated data so a value copied under another entry key no longer opens.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "connectors/email_settings.hpp"
#include "core/secret.hpp"
#include "hub/error.hpp"
#include "hub/store/sealing.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view vault_file_name = "vault.db";

class Vault {
 public:
  Vault(Vault&&) noexcept;
  Vault& operator=(Vault&&) noexcept;
  // Closes the connection, then wipes the key.
  ~Vault();

  // The entry's JSON text, none when the entry does not exist. Vault "stored nonce has invalid
  // length" or "aead decryption failed (tampered or wrong key)" when it cannot be opened.
  std::expected<std::optional<core::SecretBytes>, HubError> get_plaintext(
      std::string_view entry_key);
  // Seals the JSON text (wiped afterwards, also on failure) and creates or replaces the entry.
  std::expected<void, HubError> put_plaintext(std::string_view entry_key, std::string& json,
                                              std::int64_t updated_at_ms);
  // true when an entry was removed; the file is then checkpointed and vacuumed so nothing of the
  // removed value survives in the database, its free pages or its write-ahead log.
  std::expected<bool, HubError> delete_entry(std::string_view entry_key);
  // How many entries the vault holds (none of them opened).
  std::expected<std::uint64_t, HubError> entry_count();

 private:
  struct State;
  explicit Vault(std::unique_ptr<State> state);
  friend std::expected<Vault, HubError> vault_open(const std::filesystem::path& path,
                                                   core::SecretBytes master_key);

  std::unique_ptr<State> state_;
};

// Opens (creating when missing, mode 0600) "vault.db" at path with the 32-byte master key.
// Storage on any SQLite failure; the key is wiped on every failure path.
std::expected<Vault, HubError> vault_open(const std::filesystem::path& path,
                                          core::SecretBytes master_key);

// Reads one entry as a record: read(json_text) answers std::expected<Record, std::string> (the
// reader's failure sentence becomes Serialization).
template <class Read>
auto vault_entry_get(Vault& vault, std::string_view entry_key, Read&& read)
    -> std::expected<std::optional<typename std::invoke_result_t<Read, std::string_view>::value_type>,
                     HubError> {
  using Record = typename std::invoke_result_t<Read, std::string_view>::value_type;
  auto plain = vault.get_plaintext(entry_key);
  if (!plain) return std::unexpected(std::move(plain.error()));
  if (!plain->has_value()) return std::optional<Record>();
  auto record = std::forward<Read>(read)(core::as_chars((*plain)->view()));
  if (!record) return std::unexpected(HubError::serialization(std::move(record.error())));
  return std::optional<Record>(std::move(*record));
}

// Writes one entry: write(record, out) appends the record's JSON form to out and answers
// std::expected<void, std::string> (its failure sentence becomes Serialization).
template <class Record, class Write>
std::expected<void, HubError> vault_entry_put(Vault& vault, std::string_view entry_key,
                                              const Record& record, Write&& write,
                                              std::int64_t updated_at_ms) {
  std::string json;
  json.reserve(128);
  std::expected<void, std::string> written = std::forward<Write>(write)(record, json);
  if (!written) {
    wipe_string(json);
    return std::unexpected(HubError::serialization(std::move(written.error())));
  }
  return vault.put_plaintext(entry_key, json, updated_at_ms);
}

std::expected<bool, HubError> vault_entry_delete(Vault& vault, std::string_view entry_key);

// "channel:" + id; InvalidConfig "channel_account_id must be non-empty without control
// characters" for an empty id or one holding a control character.
std::expected<std::string, HubError> channel_keyring_account(std::string_view channel_account_id);

// An account's secret, none when it has none. A stored text that is not a secret record answers
// Serialization with the connectors' issue text.
std::expected<std::optional<connectors::EmailSecret>, HubError> channel_secret_get(
    Vault& vault, std::string_view channel_account_id);

// Stores an account's secret, given in its JSON form (the form the channel code prepares when an
// account is connected), stamped with the current time. The text is wiped afterwards.
std::expected<void, HubError> channel_secret_put_json(Vault& vault,
                                                      std::string_view channel_account_id,
                                                      std::string& secret_json);

// The secret stored after a Microsoft sign-in: no passwords, the OAuth part with provider
// "microsoft", the refresh token and the signed-in user name. Touches no vault.
connectors::EmailSecret hub_keyring_entry_microsoft(std::string_view refresh_token,
                                                    std::string_view username);

// Removes an account's secret; true when there was one.
std::expected<bool, HubError> channel_secret_delete(Vault& vault,
                                                    std::string_view channel_account_id);

}  // namespace pellacrest::hub
