/*
 * Builds the shared state a hub runs on and decides whether commands may use its store. The
 * in-memory start reuses the general build step, then adds the sync settings, probe overrides and
 * failure that this step leaves at their defaults. The store gate looks at a pending reset first,
 * then at the start failure or damage found later. The rest derives the data files' paths and
 * hands out the state's locks.
 */
#include "hub/runtime/hub_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "hub/assistant_link/assistant_link.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "core/clock.hpp"
#include "core/hub_config.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/settings_store.hpp"
#include "hub/vault/vault.hpp"

namespace pellacrest::hub {

namespace {

// Matched by exact text in hub_start_failed: "key_lost" gets the resettable mark, while
// "hub_in_use" matches nothing and its extra stays empty.
constexpr std::array<const char*, 6> kResettableCodes{"key_lost",         "store_wrong_key",    "store_tampered",
                                                      "store_not_encrypted", "storage_error", "channels_unreadable"};

core::Task<HubResult> save_link_setting(HubStateHandle state, hub::StoredLinkSetting setting) {
  return assistant_link_setting_save(std::move(state), setting.enabled);
}

}  // namespace

HubStateHandle hub_runtime_build(core::Runtime& runtime, std::string_view workspace_id, std::string_view device_id,
                                 hub::DeviceProfile profile, std::shared_ptr<hub::SqliteHubStore> store,
                                 std::shared_ptr<const ai::AiEngines> default_engine) {
  auto state = std::make_shared<HubState>();
  state->runtime = &runtime;
  state->workspace_id = std::string(workspace_id);
  state->device_id = std::string(device_id);
  state->device_profile = profile;
  state->store_port = std::make_shared<hub::SqliteHubStorePort>(store);
  // Moved only now, since the port above needed its own copy of the pointer; both refer to one
  // store.
  state->store = std::move(store);
  state->subject_table = std::make_shared<hub::SubjectTable>();

  core::HubConfig config = core::HubConfig::create(workspace_id, device_id, static_cast<std::uint8_t>(profile));
  hub::HubBuilder builder =
      hub::hub_builder_with_subject_table(hub::hub_builder_new(std::move(config), state->store_port), state->subject_table);
  // The AI slot holds the same engine, so a pipeline rebuild keeps it.
  if (!default_engine) default_engine = hub_default_ai_engines(runtime);
  *state->ai_engine.write_ignoring_poison() = default_engine;
  *state->orchestrator.write_ignoring_poison() =
      hub::hub_builder_build(hub::hub_builder_with_ai(std::move(builder), std::move(default_engine)));
  {
    // The sync_pass hook stays empty here; hub_start_task installs the e-mail pass only when it is
    // still empty.
    auto hooks = state->hooks.lock_ignoring_poison();
    hooks->link_start = assistant_link_start;
    hooks->link_setting_save = save_link_setting;
    hooks->link_port = assistant_link_port;
  }
  return state;
}

HubStateHandle hub_runtime_start_in_memory(core::Runtime& runtime, const HubStartParams& params,
                                           core::AppError failure) {
  auto store = hub::hub_store_open_in_memory();
  // There is no further fallback, so a failure here ends the program.
  if (!store) {
    std::fputs("pellacrest: an in-memory SQLite database can always be opened\n", stderr);
    std::abort();
  }
  HubStateHandle state =
      hub_runtime_build(runtime, params.workspace_id, params.device_id, params.device_profile, std::move(*store));
  state->sync = params.sync;
  state->probe_overrides = params.probe;
  state->start_failure = std::move(failure);
  return state;
}

core::AppError hub_start_failed(const char* code, std::string message) {
  core::AppError error{code, std::move(message), std::nullopt};
  for (const char* resettable : kResettableCodes) {
    // Through string_view this compares the text; two bare const char* would compare addresses.
    if (std::string_view(code) == resettable) {
      error.extra = nlohmann::ordered_json{{"resettable", true}};
      break;
    }
  }
  return error;
}

core::AppError hub_start_failed_msg(const char* code, std::string_view message) {
  return hub_start_failed(code, std::string(message));
}

std::optional<core::AppError> hub_start_error(const HubState& state) {
  if (state.start_failure) return state.start_failure;
  if (state.store) {
    if (auto damage = state.store->damage()) return hub_start_failed(damage->code().data(), damage->display());
  }
  return std::nullopt;
}

HubResult hub_store_handles(const HubState& state) {
  // Checked before any failure, so a requested reset answers "restart_required" even on a hub that
  // failed to open.
  if (state.reset_pending.load(std::memory_order_acquire)) {
    return std::unexpected(core::app_error_new("restart_required", "the hub's local data is erased at the next start"));
  }
  if (auto failure = hub_start_error(state)) return std::unexpected(std::move(*failure));
  return {};
}

std::array<std::filesystem::path, 4> sqlite_file_paths(const std::filesystem::path& folder, std::string_view file_name) {
  const std::string name(file_name);
  // SQLite appends these suffixes to the whole file name, extension included: "a.db" gives
  // "a.db-wal", not "a-wal".
  return {folder / name, folder / (name + "-wal"), folder / (name + "-shm"), folder / (name + "-journal")};
}

std::vector<std::filesystem::path> hub_data_paths(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> out;
  // Two databases with four files each, plus the two channel files below, make 2 * 4 + 2 = 10
  // paths.
  for (std::string_view db : {hub::hub_store_file_name, hub::vault_file_name}) {
    for (auto& p : sqlite_file_paths(data_dir, db)) out.push_back(std::move(p));
  }
  out.push_back(data_dir / "channels.json");
  out.push_back(data_dir / "channels.json.tmp");
  return out;
}

core::RwLock<hub::ConnectorMap>::ReadGuard hub_runtime_lock_channels(HubState& state) {
  return state.connectors.read_ignoring_poison();
}

// Release this guard before calling channel_is_syncing, which takes a read lock on the same table.
core::RwLock<hub::ConnectorMap>::WriteGuard hub_runtime_write_lock(HubState& state) {
  return state.connectors.write_ignoring_poison();
}

core::PoisonMutex<HubTaskTable>::Guard hub_runtime_lock_tasks(HubState& state) {
  return state.tasks.lock_ignoring_poison();
}

core::RwLock<std::shared_ptr<hub::Hub>>::ReadGuard hub_runtime_lock_orchestrator(HubState& state) {
  return state.orchestrator.read_ignoring_poison();
}

// The guard is a temporary that ends with the statement, so callers run the copied hooks with the
// hooks lock free.
HubHooks hub_runtime_hooks(HubState& state) { return *state.hooks.lock_ignoring_poison(); }

// The answer holds only for the moment of the call, since the read lock ends on return; the sync
// loop therefore asks again before each pass.
bool channel_is_syncing(HubState& state, std::string_view channel_account_id) {
  auto table = hub_runtime_lock_channels(state);
  return table->find(channel_account_id) != table->end();
}

core::AsyncMutex& hub_drafts_lock(HubState& state) { return state.drafts_lock; }

}  // namespace pellacrest::hub
