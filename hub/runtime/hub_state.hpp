// HubState: the hub's application state for the whole run. This file holds what the hub
// runtime creates: identity, store, repeated-subject table, sync settings, start failure,
// connector table, orchestrator slot and the table of named tasks, plus the parts later
// subsystems install (the sync pass, the assistant link start and its setting save).
// Subsystems add their own members here, each table behind its own lock with one accessor.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/ai_state/ai_engines_state.hpp"
#include "hub/assistant_link/assistant_link_state.hpp"
#include "hub/email/ms_sign_in_settings.hpp"
#include "hub/email/ms_token_state.hpp"
#include "hub/runtime/hub_data_lock.hpp"
#include "core/app_error.hpp"
#include "core/async_mutex.hpp"
#include "core/poison_mutex.hpp"
#include "core/runtime.hpp"
#include "hub/runtime/sync_settings.hpp"
#include "hub/orchestrator/hub.hpp"
#include "hub/records/mail_forms.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/hub_store_port.hpp"
#include "hub/vault/vault.hpp"

namespace pellacrest::connectors {
class EmailConnector;
}

namespace pellacrest::hub {

struct HubState;
using HubStateHandle = std::shared_ptr<HubState>;

// What changes email_test_settings for tests of the probes; the desktop leaves both empty.
struct ProbeOverrides {
  std::optional<std::uint64_t> step_ms;  // clamped to 500..15000 where used
  std::optional<std::string> pem;        // used instead of the tool's extraCaPem
};

// What start-up hands to the hub opening and to the in-memory start.
struct HubStartParams {
  std::string workspace_id;
  std::string device_id;
  SyncSettings sync;
  hub::DeviceProfile device_profile = hub::DeviceProfile::desktop_ac;
  ProbeOverrides probe{};
};

using HubResult = std::expected<void, core::AppError>;
// One e-mail sync pass of an account.
using SyncPassFn = std::function<core::Task<HubResult>(HubStateHandle state, std::string channel_account_id)>;
// Starts the assistant link.
using LinkStartFn = std::function<core::Task<HubResult>(HubStateHandle state)>;
// Stores the "assistant_link" setting.
using LinkSettingSaveFn = std::function<core::Task<HubResult>(HubStateHandle state, hub::StoredLinkSetting setting)>;
// The port the assistant link listens on, none while it is off.
using LinkPortFn = std::function<std::optional<std::uint16_t>(HubState& state)>;

struct HubHooks {
  SyncPassFn sync_pass;                  // none until the ingest is installed
  LinkStartFn link_start;                // the assistant link's start
  LinkSettingSaveFn link_setting_save;   // the assistant link's setting save
  LinkPortFn link_port;                  // the assistant link's bound port
};

// The hub's named tasks: name to the generation of the task running under it, so a task that
// ends by itself removes its own entry and never a successor's.
using HubTaskTable = std::map<std::string, std::uint64_t, std::less<>>;

// One account's sync health; an account without an entry counts as "ok" with no time or code.
struct ChannelSyncStatus {
  std::optional<std::int64_t> last_sync_at_ms;
  std::optional<std::string> last_error_code;
  std::string health = "ok";  // "ok" or "error"
  bool operator==(const ChannelSyncStatus&) const = default;
};

// Receives the hub's front-end events ("vadu://…"). Called without any HubState lock held, except
// the proposals lock, which setup proposal events are sent under: a notifier may use HubState
// but never takes that lock.
class HubNotifier {
 public:
  virtual ~HubNotifier() = default;
  virtual void send(std::string_view event, nlohmann::ordered_json payload) = 0;
};

// The connectors again, as the concrete e-mail connector that send, sync and checks use.
using AccountConnectorMap = std::map<std::string, std::shared_ptr<connectors::EmailConnector>, std::less<>>;
using ChannelStatusMap = std::map<std::string, ChannelSyncStatus, std::less<>>;
using ChannelSyncLockMap = std::map<std::string, std::shared_ptr<core::AsyncMutex>, std::less<>>;

struct HubState {
  // Fixed once the state is installed.
  core::Runtime* runtime = nullptr;
  std::string workspace_id;
  std::string device_id;
  hub::DeviceProfile device_profile = hub::DeviceProfile::desktop_ac;
  std::shared_ptr<hub::SqliteHubStore> store;
  std::shared_ptr<hub::HubStore> store_port;  // the same object the orchestrator holds
  std::shared_ptr<hub::SubjectTable> subject_table;  // the same table the orchestrator holds
  SyncSettings sync;
  std::optional<core::AppError> start_failure;
  // What opening recovered from without failing (a damaged channel list kept aside); none else.
  std::optional<core::AppError> start_notice;

  // Set once a local reset is asked for; never cleared while the program runs.
  std::atomic<bool> reset_pending{false};

  core::RwLock<hub::ConnectorMap> connectors;
  core::RwLock<std::shared_ptr<hub::Hub>> orchestrator;
  core::PoisonMutex<HubTaskTable> tasks;
  std::uint64_t next_task_generation = 1;  // guarded by tasks
  core::PoisonMutex<HubHooks> hooks;

  // The assistant link (assistant_link/): its state behind its own lock, held only for
  // in-memory work, and the gate that lets one start bind at a time (never taken under it).
  core::PoisonMutex<AssistantLinkState> assistant_link;
  core::AsyncMutex assistant_link_start_gate;

  // The channel registry and its neighbours (channel_registry.hpp). Each lock is taken alone,
  // except that a save of the file takes the registry lock inside its own.
  // "channels.json" in the hub data folder; set by the hub opening, none for an in-memory hub.
  std::optional<std::filesystem::path> channels_path;
  // Channel account id -> account record, in insertion order.
  core::RwLock<nlohmann::ordered_json> channels{nlohmann::ordered_json::object()};
  // Held for a whole save of "channels.json", so saves copy and write in turn and a slower
  // save never puts an older registry over a newer one. Taken before the registry lock.
  core::PoisonMutex<std::monostate> channels_file_saves;
  core::RwLock<AccountConnectorMap> account_connectors;
  core::RwLock<ChannelStatusMap> channel_status;
  core::RwLock<std::shared_ptr<const ai::AiEngines>> ai_engine;
  core::RwLock<std::shared_ptr<search::SearchEngine>> search_engine;
  core::RwLock<std::shared_ptr<HubNotifier>> notifier;  // none: events are discarded
  core::PoisonMutex<ChannelSyncLockMap> sync_locks;      // entries are never removed

  // The hub's data folder; none for a hub the system gave no data folder (a local reset needs it).
  std::optional<std::filesystem::path> data_dir;
  // Serialises the draft commands that change a draft, so two changes never lose one.
  core::AsyncMutex drafts_lock;
  // The open vault; empty while it is not open.
  core::PoisonMutex<std::optional<hub::Vault>> vault;
  AiHubState ai;
  // Microsoft accounts (ms_token_refresh.hpp); each table has its own lock, held for one lookup
  // or one write and never across a wait.
  core::PoisonMutex<OAuthTokenCache> oauth_tokens;
  core::PoisonMutex<RefreshLockMap> refresh_locks;  // entries are never removed
  core::PoisonMutex<PendingMsSignInMap> pending_ms_sign_ins;
  // The Microsoft sign-in commands' client id and flow (ms_reauth.hpp); set before any command
  // runs and then only read.
  MsSignInSettings ms_sign_in = ms_sign_in_settings_default();
  // Keeps a second copy of the program off this hub's data folder while the state lives.
  std::optional<HubDataLock> data_lock;

  // The setup assistant (setup_tools/). The proposals lock guards no data of its own: it is
  // held across every read-modify-write of the stored proposals, on the blocking pool and never
  // across a wait, and their events go out under it. The applying set (ids whose apply runs) is
  // taken inside it for a copy, never the other way round.
  core::PoisonMutex<std::monostate> proposals_lock;
  core::PoisonMutex<std::set<std::string, std::less<>>> applying_proposals;
  // Milliseconds hub_now_ms adds to the wall clock; tests move the hub clock with it.
  std::atomic<std::uint64_t> clock_offset_ms{0};
  // At most two email_test_settings calls probe at a time; the rest wait in turn.
  core::AsyncSemaphore probe_slots{2};
  ProbeOverrides probe_overrides;  // fixed once the state is installed
  // The setup chat (setup_chat/): one turn at a time (only ever try-locked, so a second send
  // answers at once), and the count of resets, which a turn compares before it stores.
  core::AsyncMutex setup_chat_permit;
  std::atomic<std::uint64_t> setup_chat_generation{0};
};

// The runtime part of a new HubState over an open store: a new subject table, the orchestrator
// (with `default_engine`, or the engines of the default AI settings when none is given) in its
// slot, empty tables, default sync settings, no start failure. Cannot fail.
HubStateHandle hub_runtime_build(core::Runtime& runtime, std::string_view workspace_id, std::string_view device_id,
                                 hub::DeviceProfile profile, std::shared_ptr<hub::SqliteHubStore> store,
                                 std::shared_ptr<const ai::AiEngines> default_engine = nullptr);

// A complete HubState on a private in-memory store that records `failure`; it never starts a
// channel task.
HubStateHandle hub_runtime_start_in_memory(core::Runtime& runtime, const HubStartParams& params,
                                           core::AppError failure);

// The start failure, marked {"resettable": true} when a local reset can clear it.
core::AppError hub_start_failed(const char* code, std::string message);
core::AppError hub_start_failed_msg(const char* code, std::string_view message);

// The start-up failure the hub reports: the one recorded at open, else the damage the check
// beside the first pages found since, under the code and sentence a damage found at open has.
std::optional<core::AppError> hub_start_error(const HubState& state);

// The store gate every hub command body passes first.
HubResult hub_store_handles(const HubState& state);

// The ten files a local reset deletes, in order.
std::vector<std::filesystem::path> hub_data_paths(const std::filesystem::path& data_dir);
// The database file, then its "-wal", "-shm" and "-journal" companions.
std::array<std::filesystem::path, 4> sqlite_file_paths(const std::filesystem::path& folder, std::string_view file_name);

// The lock accessors: poisoned locks are taken over.
core::RwLock<hub::ConnectorMap>::ReadGuard hub_runtime_lock_channels(HubState& state);
core::RwLock<hub::ConnectorMap>::WriteGuard hub_runtime_write_lock(HubState& state);
core::PoisonMutex<HubTaskTable>::Guard hub_runtime_lock_tasks(HubState& state);
core::RwLock<std::shared_ptr<hub::Hub>>::ReadGuard hub_runtime_lock_orchestrator(HubState& state);
// A copy of the installed parts, taken under their lock.
HubHooks hub_runtime_hooks(HubState& state);

// The account still has a connector in the connector table.
bool channel_is_syncing(HubState& state, std::string_view channel_account_id);

// Held around every draft change.
core::AsyncMutex& hub_drafts_lock(HubState& state);
// The hub's AI state; each part keeps its own lock.
inline AiHubState& hub_ai_state(HubState& state) { return state.ai; }

}  // namespace pellacrest::hub
