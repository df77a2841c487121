/*
 * Keeps named secrets as sealed rows of one SQLite table, encrypting before a write and decrypting
 * after a read. The key, the connection and its mutex live together on the heap, so a vault can be
 * moved while the mutex stays where it is. The mutex covers SQL work only; cipher work runs
 * outside it, since the methods only read the key. The account functions at the end check an id,
 * turn it into an entry key and hand over to the general calls.
 */
#include "hub/vault/vault.hpp"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "core/clock.hpp"
#include "core/sqlite.hpp"
#include "platform/keystore/id_text.hpp"

namespace pellacrest::hub {

namespace {

// WAL mode is recorded in the database file, but secure_delete belongs to the connection and must
// be set on each open. It makes SQLite overwrite deleted content with zeros.
constexpr const char* open_pragmas = "PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON;";

// IF NOT EXISTS lets this run on every open. The primary key is also what the upsert's ON CONFLICT
// relies on.
constexpr const char* create_table = R"(
CREATE TABLE IF NOT EXISTS vault_entries (
    entry_key TEXT PRIMARY KEY,
    nonce BLOB NOT NULL,
    ciphertext BLOB NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
)";

constexpr std::string_view select_entry =
    "SELECT nonce, ciphertext FROM vault_entries WHERE entry_key = ?1";

// The nonce and the ciphertext must change together, because a ciphertext opens only with the
// nonce it was sealed with.
constexpr std::string_view upsert_entry =
    "INSERT INTO vault_entries (entry_key, nonce, ciphertext, updated_at_ms)\n"
    "             VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(entry_key) DO UPDATE SET\n"
    "                 nonce = excluded.nonce,\n"
    "                 ciphertext = excluded.ciphertext,\n"
    "                 updated_at_ms = excluded.updated_at_ms";

constexpr std::string_view delete_statement = "DELETE FROM vault_entries WHERE entry_key = ?1";

// SQLite creates the file (and its -wal and -shm, which copy its mode) from the umask; the vault
// should not be readable by others even though its values are sealed.
void precreate_private(const std::filesystem::path& path) {
  // SQLite can treat these names as a URI or an in-memory database, so creating a file here would
  // leave a stray one.
  if (path.native().rfind("file:", 0) == 0 || path.native() == ":memory:") return;
  // O_EXCL leaves an existing file alone, with its content and mode. SQLite accepts the new empty
  // file as an empty database. A failure is ignored here because opening the database comes next
  // and reports its own error.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

struct Vault::State {
  // Declared first so it is destroyed last: the connection closes before the key is wiped.
  core::SecretBytes key;
  // Callers share one connection and its cached statements, so binding, stepping and reading
  // columns must happen as one locked unit.
  std::mutex mutex;
  core::sqlite::Database connection;  // guarded by mutex

  State(core::SecretBytes k, core::sqlite::Database c)
      : key(std::move(k)), connection(std::move(c)) {}
};

Vault::Vault(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and destructor are defined here because unique_ptr needs the complete State
// to delete it. A moved-from vault has no state, so it may only be assigned to or destroyed.
Vault::Vault(Vault&&) noexcept = default;
Vault& Vault::operator=(Vault&&) noexcept = default;
Vault::~Vault() = default;

std::expected<Vault, HubError> vault_open(const std::filesystem::path& path,
                                          core::SecretBytes master_key) {
  // Checked before the disk is touched, so a bad key creates no file. The fixed 32 in the later
  // KeyView calls depends on it.
  if (master_key.size() != 32) {
    return std::unexpected(HubError::vault("the vault key must be 32 bytes"));
  }
  // Must come before the open, or SQLite would create the file with the umask's mode.
  precreate_private(path);
  auto connection = core::sqlite::Database::open(path.string());
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto ok = connection->execute_batch(open_pragmas); !ok) return std::unexpected(ok.error());
  if (auto ok = connection->execute_batch(create_table); !ok) return std::unexpected(ok.error());
  // The key is not tried on existing rows; a wrong one shows up at the first read.
  return Vault(std::make_unique<Vault::State>(std::move(master_key), std::move(*connection)));
}

std::expected<std::uint64_t, HubError> Vault::entry_count() {
  std::lock_guard lock(state_->mutex);
  auto statement = state_->connection.cached("SELECT COUNT(*) FROM vault_entries");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = (*statement)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // The clamp keeps a negative number from turning into a huge one in the unsigned cast: -1 would
  // become 2^64 - 1.
  return *row ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*statement)->column_int64(0))) : 0;
}

std::expected<std::optional<core::SecretBytes>, HubError> Vault::get_plaintext(
    std::string_view entry_key) {
  // Declared outside the locked block so the row's bytes outlive the statement and the lock.
  core::Bytes nonce;
  core::Bytes ciphertext;
  {
    std::lock_guard lock(state_->mutex);
    auto statement = state_->connection.cached(select_entry);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto& use = *statement;
    if (auto ok = use->bind_text(1, entry_key); !ok) return std::unexpected(ok.error());
    auto row = use->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // No row is a success without a value, which callers can tell from an error.
    if (!*row) return std::optional<core::SecretBytes>();
    nonce = use->column_blob(0);
    ciphertext = use->column_blob(1);
  }
  // Opening happens outside the lock: it needs nothing of the connection.
  if (nonce.size() != aead_nonce_size) {
    return std::unexpected(HubError::vault("stored nonce has invalid length"));
  }
  const AeadCipher cipher = aead_cipher_new(KeyView(state_->key.data(), 32));
  // The entry key must be the same text that was used for sealing. GCM cannot tell a wrong key
  // from changed data, so one message serves both.
  auto plain = aead_open(cipher, core::as_bytes(entry_key), nonce, ciphertext);
  if (!plain) {
    return std::unexpected(HubError::vault("aead decryption failed (tampered or wrong key)"));
  }
  return std::optional<core::SecretBytes>(std::move(*plain));
}

std::expected<void, HubError> Vault::put_plaintext(std::string_view entry_key, std::string& json,
                                                   std::int64_t updated_at_ms) {
  // Sealed before the lock is taken; the plaintext is wiped whatever happens next.
  const AeadCipher cipher = aead_cipher_new(KeyView(state_->key.data(), 32));
  // A sealing failure returns before any SQL runs, so an existing entry stays as it was.
  auto sealed = seal_row_json(cipher, entry_key, json);
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  std::lock_guard lock(state_->mutex);
  auto statement = state_->connection.cached(upsert_entry);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto& use = *statement;
  if (auto ok = use->bind_text(1, entry_key); !ok) return std::unexpected(ok.error());
  if (auto ok = use->bind_blob(2, sealed->nonce); !ok) return std::unexpected(ok.error());
  if (auto ok = use->bind_blob(3, sealed->ciphertext); !ok) return std::unexpected(ok.error());
  if (auto ok = use->bind_int64(4, updated_at_ms); !ok) return std::unexpected(ok.error());
  auto row = use->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // step() answers true for a row and false when done; this upsert has no RETURNING clause, so a
  // row is unexpected.
  if (*row) {
    return std::unexpected(
        HubError::storage({0, "statement returned rows where none were expected"}));
  }
  return {};
}

std::expected<bool, HubError> Vault::delete_entry(std::string_view entry_key) {
  std::lock_guard lock(state_->mutex);
  {
    // The handle is destroyed at the end of this block, ahead of the clean-up: SQLite refuses
    // VACUUM while another statement on the connection is active.
    auto statement = state_->connection.cached(delete_statement);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto& use = *statement;
    if (auto ok = use->bind_text(1, entry_key); !ok) return std::unexpected(ok.error());
    auto removed = use->execute();
    if (!removed) return std::unexpected(std::move(removed.error()));
    // Nothing was removed, so the costly rewrite of the file is skipped.
    if (*removed == 0) return false;
  }
  // Still under the lock, so no other statement runs between the delete and the clean-up. The
  // last checkpoint empties the log that the vacuum itself filled.
  for (const char* sql :
       {"PRAGMA wal_checkpoint(TRUNCATE);", "VACUUM;", "PRAGMA wal_checkpoint(TRUNCATE);"}) {
    // The delete is already committed here, so an error means the clean-up failed, not that the
    // entry is still stored. The first checkpoint moves the log into the main file, and VACUUM
    // then rebuilds that file without free pages.
    if (auto ok = state_->connection.execute_batch(sql); !ok) return std::unexpected(ok.error());
  }
  return true;
}

std::expected<bool, HubError> vault_entry_delete(Vault& vault, std::string_view entry_key) {
  return vault.delete_entry(entry_key);
}

std::expected<std::string, HubError> channel_keyring_account(std::string_view channel_account_id) {
  if (!platform::is_plain_id_text(channel_account_id)) {
    return std::unexpected(HubError::invalid_config(
        "channel_account_id must be non-empty without control characters"));
  }
  // The prefix keeps account entries apart from others in the same table: "acct-1" becomes
  // "channel:acct-1", which cannot clash with "ai:decision".
  std::string key = "channel:";
  key.append(channel_account_id);
  return key;
}

std::expected<std::optional<connectors::EmailSecret>, HubError> channel_secret_get(
    Vault& vault, std::string_view channel_account_id) {
  auto entry_key = channel_keyring_account(channel_account_id);
  if (!entry_key) return std::unexpected(std::move(entry_key.error()));
  return vault_entry_get(vault, *entry_key,
                         [](std::string_view json) -> std::expected<connectors::EmailSecret, std::string> {
                           // The parser's issues become one sentence here, which vault_entry_get
                           // wraps as a serialization error.
                           auto secret = connectors::email_secret_from_json(json);
                           if (!secret) return std::unexpected(connectors::config_issues_text(secret.error()));
                           return std::move(*secret);
                         });
}

std::expected<void, HubError> channel_secret_put_json(Vault& vault,
                                                      std::string_view channel_account_id,
                                                      std::string& secret_json) {
  auto entry_key = channel_keyring_account(channel_account_id);
  if (!entry_key) {
    // put_plaintext wipes the text itself, but it is not reached on this path.
    wipe_string(secret_json);
    return std::unexpected(std::move(entry_key.error()));
  }
  // The JSON is not parsed before it is sealed; a malformed text shows up in channel_secret_get.
  return vault.put_plaintext(*entry_key, secret_json, core::now_unix_ms());
}

connectors::EmailSecret hub_keyring_entry_microsoft(std::string_view refresh_token,
                                                    std::string_view username) {
  connectors::EmailSecret secret;
  // No password is set, so the account depends on the OAuth part filled in below.
  secret.smtp.mode = connectors::SmtpSecret::Mode::same_as_imap;
  secret.oauth = connectors::EmailOAuthSecret{
      .provider = "microsoft",
      .refresh_token = std::string(refresh_token),
      .username = std::string(username),
  };
  return secret;
}

std::expected<bool, HubError> channel_secret_delete(Vault& vault,
                                                    std::string_view channel_account_id) {
  auto entry_key = channel_keyring_account(channel_account_id);
  if (!entry_key) return std::unexpected(std::move(entry_key.error()));
  // Runs the same checkpoint and vacuum as any other delete, so its cost grows with the size of
  // the file.
  return vault.delete_entry(*entry_key);
}

}  // namespace pellacrest::hub
