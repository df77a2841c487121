#include "hub/runtime/hub_tasks.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "hub/assistant_link/assistant_link.hpp"
#include "hub/email/email_sync.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::hub {

namespace {

// Hub tasks live in the runtime's table under a prefix, so no other subsystem's name collides.
std::string runtime_task_name(std::string_view name) { return "hub/" + std::string(name); }

bool is_abort(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

// A pass that throws counts as failed; an abort goes on unwinding the task.
core::Task<bool> run_pass(SyncPassFn pass, HubStateHandle state, std::string id) {
  try {
    auto task = pass(std::move(state), std::move(id));
    auto result = co_await std::move(task);
    co_return result.has_value();
  } catch (const boost::system::system_error& e) {
    if (is_abort(e)) throw;
  } catch (const std::exception&) {
  }
  co_return false;
}

void forget_task(const std::weak_ptr<HubState>& weak, const std::string& name, std::uint64_t generation) {
  if (auto state = weak.lock()) {
    auto table = hub_runtime_lock_tasks(*state);
    auto it = table->find(name);
    if (it != table->end() && it->second == generation) table->erase(it);
  }
}

// Holds no reference to the state between passes, so it never keeps the hub alive.
core::Task<void> channel_sync_loop(std::weak_ptr<HubState> weak, std::string id, SyncSettings settings,
                                   std::uint64_t generation) {
  std::uint32_t failures = 0;
  for (;;) {
    bool ok = true;
    {
      HubStateHandle state = weak.lock();
      if (!state || !channel_is_syncing(*state, id)) break;
      // Without an installed pass there is nothing to do, and nothing failed.
      if (SyncPassFn pass = hub_runtime_hooks(*state).sync_pass) {
        auto task = run_pass(std::move(pass), std::move(state), id);
        ok = co_await std::move(task);
      }
    }
    if (ok) {
      failures = 0;
    } else if (failures != UINT32_MAX) {
      ++failures;
    }
    co_await core::sleep_for(sync_backoff_delay(settings.base_delay, settings.max_delay, failures));
  }
  forget_task(weak, id, generation);
}

}  // namespace

void runtime_spawn_task(const HubStateHandle& state, std::string name) {
  if (!state->sync.tasks_enabled) return;
  if (state->runtime == nullptr || !state->runtime->running_in_this_thread()) return;
  auto table = hub_runtime_lock_tasks(*state);
  const std::uint64_t generation = state->next_task_generation++;
  // The runtime aborts the task it replaces under this same name before answering.
  state->runtime->spawn_named(runtime_task_name(name),
                              channel_sync_loop(state, name, state->sync, generation));
  table->insert_or_assign(std::move(name), generation);
}

void runtime_abort_task(HubState& state, std::string_view name) {
  auto table = hub_runtime_lock_tasks(state);
  auto it = table->find(name);
  if (it == table->end()) return;
  table->erase(it);
  if (state.runtime != nullptr) state.runtime->abort(runtime_task_name(name));
}

void runtime_abort_all_tasks(HubState& state) {
  auto table = hub_runtime_lock_tasks(state);
  HubTaskTable all;
  all.swap(*table);
  if (state.runtime == nullptr) return;
  for (const auto& [name, generation] : all) state.runtime->abort(runtime_task_name(name));
}

void hub_shutdown(HubState& state) {
  runtime_abort_all_tasks(state);
  assistant_link_stop(state);
  // A probe waiting for a slot ends now instead of starting one while the program quits.
  state.probe_slots.close();
}

void runtime_spawn_channel_tasks(const HubStateHandle& state) {
  if (state->start_failure) return;
  std::vector<std::string> ids;
  {
    auto table = hub_runtime_lock_channels(*state);
    for (const auto& [id, connector] : *table) ids.push_back(id);
  }
  for (auto& id : ids) runtime_spawn_task(state, std::move(id));
}

core::Task<void> hub_start_task(HubStateHandle state) {
  // The e-mail sync pass, unless the caller installed its own before the start.
  {
    auto hooks = state->hooks.lock_ignoring_poison();
    if (!hooks->sync_pass) hooks->sync_pass = email_sync_task;
  }
  runtime_spawn_channel_tasks(state);
  if (!hub_store_handles(*state)) co_return;

  auto read = [&state]() {
    return hub::hub_setting_get<hub::StoredLinkSetting>(*state->store, hub::setting_key_assistant_link);
  };
  auto setting = co_await state->runtime->run_blocking(read);
  if (!setting || !*setting || !(*setting)->enabled) co_return;

  HubHooks hooks = hub_runtime_hooks(*state);
  if (!hooks.link_start) co_return;
  auto start = hooks.link_start(state);
  auto started = co_await std::move(start);
  if (started || !hooks.link_setting_save) co_return;
  // Stored as disabled so the next start does not try again; the save's own result is ignored.
  hub::StoredLinkSetting disabled = **setting;
  disabled.enabled = false;
  auto save = hooks.link_setting_save(state, disabled);
  (void)co_await std::move(save);
}

}  // namespace pellacrest::hub
