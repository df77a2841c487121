// The encrypted hub store: one SQLite database (a file in write-ahead-log mode, or a private
// in-memory one) whose payloads are sealed row by row and whose searchable ids are blind indexes.
// This header opens it, checks its key, creates and migrates the schema, and hands out the
// locked connection; the row operations live in the message/draft/settings headers beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/crypto.hpp"
#include "core/poison_mutex.hpp"
#include "core/sqlite.hpp"
#include "hub/error.hpp"
#include "hub/store/log_checkpointer.hpp"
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

// When the whole-file check of an opened store file runs.
enum class StoreCheck {
  at_open,             // before the open answers; a damaged file is refused
  beside_first_reads,  // on a thread of its own while the first pages are read; writes wait for it
};

struct StoreOpenOptions {
  StoreCheck check = StoreCheck::at_open;
  // Called about once a second, from the opening thread, while bringing a store of an earlier
  // build up to date takes longer than a second; the time so far.
  std::function<void(std::uint64_t elapsed_ms)> upgrade_progress;
};

class SqliteHubStore {
 public:
  using Connection = core::PoisonMutex<core::sqlite::Database>;
  using Guard = Connection::Guard;

  SqliteHubStore(AeadCipher cipher, BlindIndexKey blind_key, core::sqlite::Database db);
  virtual ~SqliteHubStore();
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

  // Starts the whole-file check of `path` on a thread of its own, then a comparison of the
  // maintained counts with the rows (rebuilt from the rows when they disagree). Until the check
  // has answered, every commit on the connection waits for it, and a damaged file refuses them.
  void check_beside(std::string path);
  // Waits for a check under way; the damage it found, if any. Never waits once it has answered.
  std::expected<void, HubError> writes_allowed();
  // The damage a finished check found; none while it runs, when it found none or never ran.
  std::optional<HubError> damage() const;
  // Waits until the check and any repair after it are over (tests and benches).
  void check_join();
  // From now on the log of the store file `path` is copied into it beside the commits.
  void checkpoint_beside(const std::string& path);

 private:
  struct Check {
    mutable std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = true;           // guarded by mutex
    bool stopping = false;          // guarded by mutex
    std::optional<HubError> found;  // guarded by mutex
    void* reader = nullptr;         // the check's own connection while it runs; guarded by mutex
  };
  void check_run(const std::string& path);

  AeadCipher cipher_;
  BlindIndexKey blind_key_;
  core::HmacSha256Key blind_mac_;  // constant after construction, shared read-only
  Connection connection_;
  Check check_;
  std::thread checker_;
  std::unique_ptr<LogCheckpointer> checkpointer_;  // made and dropped under the connection's lock
};

// Opens (or creates) the store file. Storage for SQLite failures; StoreNotEncrypted for a
// database with hub tables but no key check; StoreWrongKey for another key. A refused database
// is closed without a checkpoint, so its file stays byte for byte as it was. A store of an
// earlier build is brought up to date in transactions of its own, after a check at open
// whatever the options say (the upgrade must not build on damage); killed during it, the next
// open starts it again.
std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_open(
    const std::string& path, KeyView store_key, const MessagePlaceReader& place_reader,
    const StoreOpenOptions& options = {});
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
// true when an opened store lacks a column, index, table or backfill of this build.
std::expected<bool, HubError> store_upgrade_needed(core::sqlite::Database& db);
// The maintained counts against the rows they count, in one read; true when they agree.
std::expected<bool, HubError> store_counts_agree(core::sqlite::Database& db);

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
