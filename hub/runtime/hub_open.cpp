#include "hub/runtime/hub_open.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "hub/ai_state/ai_hub.hpp"
#include "hub/email/account_settings.hpp"
#include "hub/email/channel_accounts.hpp"
#include "hub/email/local_reset.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_data_lock.hpp"
#include "hub/runtime/hub_open_repairs.hpp"
#include "connectors/channel_connector.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "hub/error.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/sealing.hpp"
#include "hub/store/settings_store.hpp"
#include "hub/vault/vault.hpp"

namespace pellacrest::hub {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kChannelsFileName = "channels.json";
constexpr std::string_view kChannelsTempPrefix = "channels.json.tmp-";

using Failure = core::AppError;

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// SQLite says "database or disk is full" for both; either way the person has to free space,
// and a vault or I/O code would send them looking in the wrong place.
// A full disk also shows as an I/O failure (SQLite's shared-memory file cannot grow), so the
// folder's free room is asked as well.
bool disk_full(const hub::HubError& error, const fs::path& data_dir) {
  if (error.kind() == hub::HubErrorKind::Storage && (error.sqlite().code & 0xff) == SQLITE_FULL) return true;
  struct statvfs room {};
  return ::statvfs(data_dir.c_str(), &room) == 0 &&
         static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize < 64 * 1024;
}

Failure disk_full_failure(std::string_view what) {
  return hub_start_failed("storage_error", "the disk is full: " + std::string(what) +
                                               " cannot be written; free some space and start again");
}

Failure hub_error_failure(const hub::HubError& error) {
  // code() is one of HubError's constant case names, so its data() is a literal.
  return hub_start_failed(error.code().data(), error.display());
}

Failure key_error_failure(const platform::MasterKeyError& error) {
  return hub_error_failure(hub::HubError::master_key(error));
}

Failure key_lost_failure() {
  return hub_start_failed("key_lost", "the hub data exists but the master key that opens it is gone");
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The key, then the files of the hub, then the marker: a failure before the marker goes leaves
// it, so the next start tries the whole erase again.
std::expected<void, Failure> erase_pending(const fs::path& data_dir, platform::MasterKeyLoader& keys) {
  const fs::path marker = data_dir / kResetMarkerName;
  if (!path_exists(marker)) return {};
  if (auto dropped = keys.drop_file(); !dropped) {
    return std::unexpected(hub_start_failed("reset_failed", hub::HubError::master_key(dropped.error()).display()));
  }
  for (const fs::path& file : hub_data_paths(data_dir)) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          hub_start_failed("reset_failed", "a file of the hub could not be removed: " + os_error_text(errno)));
    }
  }
  (void)::unlink(marker.c_str());
  return {};
}

std::expected<core::SecretBytes, Failure> master_key(const fs::path& data_dir, platform::MasterKeyLoader& keys) {
  const bool data_exists = path_exists(data_dir / hub::hub_store_file_name) || path_exists(data_dir / hub::vault_file_name);
  core::SecretBytes key;
  if (data_exists) {
    auto loaded = keys.load_existing();
    if (!loaded) {
      if (loaded.error().kind == platform::MasterKeyErrorKind::key_lost) return std::unexpected(key_lost_failure());
      return std::unexpected(key_error_failure(loaded.error()));
    }
    if (!loaded->has_value()) return std::unexpected(key_lost_failure());
    key = std::move(**loaded);
  } else {
    auto made = keys.load_or_create();
    if (!made) return std::unexpected(key_error_failure(made.error()));
    key = std::move(*made);
  }
  if (key.size() != 32) return std::unexpected(hub_start_failed("crypto_error", "the master key must hold exactly 32 bytes"));
  return key;
}

// Temporaries of a save the last run did not finish; the file itself is whole either way.
void sweep_channel_temporaries(const fs::path& data_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kChannelsTempPrefix)) continue;
    const std::string_view tag = std::string_view(name).substr(kChannelsTempPrefix.size());
    const bool hex = tag.size() == 12 && tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (hex) (void)::unlink(it->path().c_str());
  }
}

// The registry as saved; an empty one when there is no file.
std::expected<Json, Failure> channels_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Json::object();
  std::string text;
  int read_error = 0;
  if (fd < 0) {
    read_error = errno;
  } else {
    char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        read_error = errno;
        break;
      }
    }
    ::close(fd);
  }
  if (read_error != 0) {
    return std::unexpected(
        hub_start_failed("channels_unreadable", "the saved channel list cannot be read: " + os_error_text(read_error)));
  }
  auto parsed = core::parse_json_text(text);
  bool records = parsed && parsed->is_object();
  if (records) {
    for (const auto& [id, record] : parsed->items()) records = records && record.is_object();
  }
  if (!records) {
    return std::unexpected(hub_start_failed("channels_unreadable", "the saved channel list is damaged and cannot be read"));
  }
  return std::move(*parsed);
}

// A damaged list is kept beside, under a name of its own, and the hub opens without it: the store
// and the vault are intact, and only the accounts have to be connected again. A reset would have
// erased them all. Answers the notice to show, or the failure when the file cannot be moved.
std::expected<core::AppError, Failure> channels_set_aside(const fs::path& data_dir) {
  const std::string stamp = std::string(kChannelsFileName) + ".damaged-" + std::to_string(core::now_unix_ms());
  std::string kept = stamp;
  // Never over an earlier damaged copy.
  int moved = -1;
  for (int n = 2; n < 100; ++n) {
    moved = ::renameat2(AT_FDCWD, (data_dir / kChannelsFileName).c_str(), AT_FDCWD, (data_dir / kept).c_str(),
                        RENAME_NOREPLACE);
    if (moved == 0 || errno != EEXIST) break;
    kept = stamp + "-" + std::to_string(n);
  }
  if (moved != 0) {
    return std::unexpected(hub_start_failed(
        "channels_unreadable", "the saved channel list is damaged and cannot be set aside: " + os_error_text(errno)));
  }
  return core::app_error_new("channels_unreadable", "the saved channel list was damaged and is kept as \"" + kept +
                                                        "\"; its accounts have to be connected again");
}

// A store that is gone while the vault or the saved accounts remain is not made again empty:
// the next sync would bring back only a window of each mailbox, and nobody would be told.
std::expected<void, Failure> store_present_or_new(const fs::path& data_dir, const Json& registry, hub::Vault& vault) {
  if (path_exists(data_dir / hub::hub_store_file_name)) return {};
  auto entries = vault.entry_count();
  if (registry.empty() && entries && *entries == 0) return {};
  return std::unexpected(hub_start_failed(
      "storage_error", "the hub store \"" + std::string(hub::hub_store_file_name) +
                           "\" is missing while the hub's accounts and secrets are kept; reset the hub to start over"));
}

// What opening the files gives the running hub.
struct OpenedFiles {
  Json registry;
  hub::Vault vault;
  std::shared_ptr<hub::SqliteHubStore> store;
  std::optional<core::AppError> notice;
};

std::expected<OpenedFiles, Failure> open_files(const fs::path& data_dir, platform::MasterKeyLoader& keys) {
  if (auto erased = erase_pending(data_dir, keys); !erased) return std::unexpected(std::move(erased.error()));
  auto key = master_key(data_dir, keys);
  if (!key) return std::unexpected(std::move(key.error()));
  sweep_channel_temporaries(data_dir);
  auto registry = channels_read(data_dir / kChannelsFileName);
  std::optional<core::AppError> notice;
  if (!registry && registry.error().message == "the saved channel list is damaged and cannot be read") {
    auto aside = channels_set_aside(data_dir);
    if (!aside) return std::unexpected(std::move(aside.error()));
    notice = std::move(*aside);
    registry = Json::object();
  }
  if (!registry) return std::unexpected(std::move(registry.error()));
  core::SecretBytes store_key = hub::hub_store_key_derive(hub::KeyView(key->data(), 32));
  auto vault = hub::vault_open(data_dir / hub::vault_file_name, std::move(*key));
  if (!vault && disk_full(vault.error(), data_dir)) return std::unexpected(disk_full_failure("the vault"));
  if (!vault) return std::unexpected(hub_start_failed("vault_unavailable", vault.error().display()));
  if (auto present = store_present_or_new(data_dir, *registry, *vault); !present)
    return std::unexpected(std::move(present.error()));
  // The first page needs only its own rows: the whole-file check runs beside it, and the first
  // write waits for its answer.
  hub::StoreOpenOptions store_options{hub::StoreCheck::beside_first_reads, [](std::uint64_t elapsed_ms) {
                                        std::fprintf(stderr,
                                                     "pellacrest: bringing the hub store up to date for this "
                                                     "version, %llu s so far\n",
                                                     static_cast<unsigned long long>(elapsed_ms / 1000));
                                      }};
  auto store = hub::hub_store_open((data_dir / hub::hub_store_file_name).string(), hub::KeyView(store_key.data(), 32),
                                   store_options);
  if (!store && disk_full(store.error(), data_dir)) return std::unexpected(disk_full_failure("the hub store"));
  if (!store) return std::unexpected(hub_error_failure(store.error()));
  return OpenedFiles{std::move(*registry), std::move(*vault), std::move(*store), std::move(notice)};
}

std::optional<std::int64_t> record_sync_time(const Json& record) {
  const auto it = record.find("lastSyncAtMs");
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return value;
}

std::optional<std::string> record_error_code(const Json& record) {
  const auto it = record.find("lastErrorCode");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The connector configuration of one account, or the reason code it cannot be served.
std::expected<std::pair<connectors::ConnectorConfig, bool>, std::string> account_config(HubState& state,
                                                                                       const std::string& id,
                                                                                       const Json& settings) {
  std::optional<connectors::EmailSecret> secret;
  {
    auto vault = state.vault.lock_ignoring_poison();
    if (!vault->has_value()) return std::unexpected("vault_unavailable");
    auto stored = hub::channel_secret_get(**vault, id);
    if (!stored) {
      if (stored.error().kind() == hub::HubErrorKind::Storage) return std::unexpected("vault_unavailable");
      return std::unexpected(std::string(stored.error().code()));
    }
    if (!stored->has_value()) return std::unexpected("secret_missing");
    secret = std::move(**stored);
  }
  auto read = connectors::email_settings_from_json(core::json_write_compact(settings));
  if (!read) return std::unexpected("settings_invalid");
  auto config = email_account_settings_check(id, *read, *secret, std::nullopt);
  if (!config) return std::unexpected("settings_invalid");
  const bool microsoft = secret->oauth.has_value();
  if (microsoft) {
    // An empty access token and expiry 0: the first connection refreshes it.
    ms_token_cache_put(state, id, OAuthTokenEntry{"", secret->oauth->refresh_token, 0});
  }
  return std::pair{std::move(*config), microsoft};
}

// Every e-mail record gets a connector or, when it cannot be served, a status naming why.
// Writes nothing to disk; the "signIn" mark reaches the file with the next save.
void restore_accounts(HubState& state) {
  std::vector<std::pair<std::string, Json>> records;
  {
    auto registry = hub_channels_read(state);
    for (const auto& [id, record] : registry->items()) records.emplace_back(id, record);
  }
  for (const auto& [id, record] : records) {
    const auto settings = record.find("settings");
    if (channel_account_record_read(id, record).kind != "email_imap" || settings == record.end()) continue;
    ChannelSyncStatus status;
    status.last_sync_at_ms = record_sync_time(record);
    status.last_error_code = record_error_code(record);
    auto config = account_config(state, id, *settings);
    if (!config) {
      status.health = "error";
      status.last_error_code = std::move(config.error());
    } else {
      if (config->second) {
        auto registry = hub_channels_write(state);
        if (auto it = registry->find(id); it != registry->end()) (*it)["signIn"] = "microsoft";
      }
      channel_connector_install(state, std::make_shared<connectors::EmailConnector>(std::move(config->first)));
      status.health = status.last_error_code ? "error" : "ok";
    }
    (*hub_channel_status_write(state))[id] = std::move(status);
  }
}

// The saved AI settings (defaults when missing or unreadable), the engines built from them,
// and a pipeline that ingests with the new engines from now on.
void ai_restore(HubState& state) {
  AiHubState& ai = hub_ai_state(state);
  auto stored = hub::hub_setting_get<ai::StoredAi>(*state.store, hub::setting_key_ai);
  if (stored && stored->has_value()) {
    *ai.settings.write_ignoring_poison() = std::move((*stored)->settings);
    ai.set_by_user.store((*stored)->set_by_user);
  } else {
    *ai.settings.write_ignoring_poison() = ai::ai_settings_default();
    ai.set_by_user.store(false);
  }
  // The state owns the wiring, so the pointer never outlives it.
  HubState* hub = &state;
  ai.wiring.lock_ignoring_poison()->hub_rebuild_pipeline = [hub] {
    *hub_ai_write(*hub) = *hub_ai_state(*hub).ingest_pipeline.read_ignoring_poison();
    hub_rebuild_pipeline(*hub);
  };
  ai_engines_rebuild(state);
}

}  // namespace

HubStateHandle hub_open(core::Runtime& runtime, const std::filesystem::path& data_dir,
                        platform::MasterKeyLoader& keys, const HubStartParams& options) {
  std::optional<HubDataLock> lock;
  auto in_memory = [&](Failure failure, bool keep_dir) {
    HubStateHandle state = hub_runtime_start_in_memory(runtime, options, std::move(failure));
    if (keep_dir) state->data_dir = data_dir;
    if (lock) state->data_lock.emplace(std::move(*lock));
    return state;
  };

  if (auto made = core::ensure_dir(data_dir, core::AtomicWriteOptions{.secret = true}); !made) {
    const std::string reason = made.error().os_error != 0 ? os_error_text(made.error().os_error) : made.error().code;
    return in_memory(hub_start_failed("data_dir_unavailable", "the app data folder cannot be created: " + reason), true);
  }
  auto taken = hub_data_lock_take(data_dir);
  if (!taken) {
    // The folder is another running copy's: a reset asked for here would erase its data.
    const bool keep_dir = std::string_view(taken.error().code) != "hub_in_use";
    return in_memory(hub_start_failed_msg(taken.error().code, taken.error().message), keep_dir);
  }
  lock.emplace(std::move(*taken));

  auto files = open_files(data_dir, keys);
  if (!files) return in_memory(std::move(files.error()), true);

  HubStateHandle state = hub_runtime_build(runtime, options.workspace_id, options.device_id, options.device_profile,
                                           std::move(files->store));
  state->sync = options.sync;
  state->probe_overrides = options.probe;
  state->data_dir = data_dir;
  state->channels_path = data_dir / kChannelsFileName;
  state->data_lock.emplace(std::move(*lock));
  state->start_notice = std::move(files->notice);
  state->vault.lock_ignoring_poison()->emplace(std::move(files->vault));
  *hub_channels_write(*state) = std::move(files->registry);

  restore_accounts(*state);
  hub_open_fail_interrupted_sends(*state->store, static_cast<std::uint64_t>(core::now_unix_ms()));
  hub_open_drop_sent_drafts(*state->store);
  ai_restore(*state);
  return state;
}

}  // namespace pellacrest::hub
