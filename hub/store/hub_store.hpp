// The encrypted hub store: one SQLite database (a file in write-ahead-log mode, or a private
// in-memory one) whose payloads are sealed row by row and whose searchable ids are blind indexes.
// This header opens it, checks its key, creates and migrates the schema, and hands out the
// locked connection; the row operations live in the message/draft/settings headers beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/poison_mutex.hpp"
#include "core/sqlite.hpp"
#include "hub/error.hpp"
#include "hub/store/sealing.hpp"

namespace pellacrest::hub {

// "pellacrest-hub.sqlite": the store's file name in the application data folder.
inline constexpr std::string_view hub_store_file_name = "pellacrest-hub.sqlite";
// Written once into store_meta 'format' at creation.
inline constexpr std::string_view hub_store_format_tag = "kesto-hub-store/v1-aes-256-gcm";
// The 28-byte text sealed into the key check; part of the store format, never change it.
inline constexpr std::string_view hub_store_check_text = "pellacrest-hub-store-check-1";

// What the one-time place backfill needs of a stored message once opened and decoded.
struct MessagePlaceFacts {
  bool sent_by_hub = false;
  std::string channel_account_id;
  std::string external_message_id;
  std::optional<std::string> route_place;  // message_place_for when not sent by the hub
};
// Decodes an opened messages payload; a failure is the reader's Serialization error.
using MessagePlaceReader =
    std::function<std::expected<MessagePlaceFacts, HubError>(std::string_view json)>;

class SqliteHubStore {
 public:
  using Connection = core::PoisonMutex<core::sqlite::Database>;
  using Guard = Connection::Guard;

  SqliteHubStore(AeadCipher cipher, BlindIndexKey blind_key, core::sqlite::Database db);
  virtual ~SqliteHubStore() = default;
  SqliteHubStore(const SqliteHubStore&) = delete;
  SqliteHubStore& operator=(const SqliteHubStore&) = delete;

  const AeadCipher& row_cipher() const noexcept { return cipher_; }
  const BlindIndexKey& blind_key() const noexcept { return blind_key_; }

  // The same text as blind_index under blind_key(), from an HMAC key prepared once per store
  // (every message write computes three of these).
  std::string blind(std::string_view label, std::string_view value) const;

  // store_exec: the locked connection. A lock left poisoned by a holder that threw is taken
  // over without a report; the connection's transactions are RAII, so nothing is left open.
  Guard exec() { return connection_.lock_ignoring_poison(); }

 private:
  AeadCipher cipher_;
  BlindIndexKey blind_key_;
  core::HmacSha256Key blind_mac_;  // constant after construction, shared read-only
  Connection connection_;
};

// Opens (or creates) the store file. Storage for SQLite failures; StoreNotEncrypted for a
// database with hub tables but no key check; StoreWrongKey for another key. A refused database
// is closed without a checkpoint, so its file stays byte for byte as it was.
std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_open(
    const std::string& path, KeyView store_key, const MessagePlaceReader& place_reader);
// A private in-memory store under a fresh random key that exists nowhere else.
std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_open_in_memory(
    const MessagePlaceReader& place_reader);
// Checks or creates the store on an opened connection (taken over; closed on failure).
std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_init(
    core::sqlite::Database db, KeyView store_key, const MessagePlaceReader& place_reader);

std::expected<bool, HubError> hub_table_exists(core::sqlite::Database& db, std::string_view table);

// The migrations, each idempotent; run on every open.
std::expected<void, HubError> migrate_message_unread(core::sqlite::Database& db);
std::expected<void, HubError> migrate_message_place(core::sqlite::Database& db, const AeadCipher& cipher,
                                                    const MessagePlaceReader& place_reader);
std::expected<void, HubError> migrate_skipped_envelope(core::sqlite::Database& db);

// Truncates the log, vacuums and truncates again, so deleted content leaves the files. Does
// nothing for an in-memory database. The caller holds the connection lock.
std::expected<void, HubError> store_checkpoint_vacuum(core::sqlite::Database& db);

// Unsigned times and limits as SQLite integers: clamped to the signed maximum.
inline std::int64_t clamp_i64(std::uint64_t value) {
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                        : static_cast<std::int64_t>(value);
}
// Counts and times read back: negative becomes 0.
inline std::uint64_t clamp_u64(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace pellacrest::hub
