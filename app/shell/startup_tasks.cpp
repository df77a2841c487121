/*
 * Runs the work that outlives start-up and takes it down again at exit. The watchdog loop ticks on
 * its own thread and turns a due reload request or a missing engine window into a build, backing
 * off by its attempt count. The request cell is shared with the window events, so it is read under
 * its lock and cleared by the side that acts on it. Wind-down signals the threads first, then
 * joins them from a helper thread while the main loop keeps turning.
 */
#include "app/shell/startup_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "receiver/bridge/ui_action.hpp"
#include "receiver/engine.hpp"
#include "receiver/snapshot.hpp"
#include "app/shell/app_setup.hpp"
#include "app/shell/windows.hpp"
#include "core/clock.hpp"
#include "platform/keystore/secret_service_key_store.hpp"

namespace pellacrest::app {

namespace {

// The reload step: whether a pending request is due, clearing it when it is.
EngineWindowAction reload_action(platform::desktop::App& app, EngineReload* cell, std::int64_t now) {
  if (cell == nullptr) return EngineWindowAction::nothing;
  const bool exists = app.has_window(kEngineWindow);
  auto guard = cell->lock();
  if (!guard) return EngineWindowAction::nothing;
  auto& request = guard->get();
  if (!request) return EngineWindowAction::nothing;
  // A clock that was set back would give a negative wait; it counts as zero instead.
  const std::int64_t waited = std::max<std::int64_t>(0, now - request->requested_at_ms);
  // The grace matters only while the old window still exists: with a grace of 5000, a request made
  // at 10000 is left alone at 14999 and taken at 15000. With the window gone it is due at once.
  if (exists && waited < request->grace_ms) return EngineWindowAction::nothing;
  // Cleared under the lock before the caller builds, so that engine_window_event can't act on the
  // same request again.
  request.reset();
  return EngineWindowAction::create;
}

bool reload_pending(EngineReload* cell) {
  if (cell == nullptr) return false;
  auto guard = cell->lock();
  return guard && guard->get().has_value();
}

}  // namespace

std::int64_t engine_rebuild_delay_ms(std::uint32_t attempts) {
  // The cap on the shift keeps it in range for a huge count: 0 gives 2000, 3 gives 16000, and 4 or
  // more gives 32000, which is cut to 30000.
  return std::min<std::int64_t>(std::int64_t{2000} << std::min<std::uint32_t>(attempts, 4), 30000);
}

void receiver_engine_window_task(platform::desktop::App& app, receiver::ReceiverHandle rx, WatchdogTiming timing) {
  if (!timing.now_ms) timing.now_ms = [] { return std::max<std::int64_t>(0, core::now_unix_ms()); };
  if (!timing.sleep) {
    timing.sleep = [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
      return true;
    };
  }
  std::uint32_t attempts = 0;
  std::optional<std::int64_t> retry_at;
  for (;;) {
    // Leaving the inner loop forgets the retry time but keeps attempts, so a webview that is built
    // and lost before it reports itself alive waits longer the next time.
    retry_at.reset();
    for (;;) {
      if (!timing.sleep(kWatchdogTick)) return;
      const std::int64_t now = timing.now_ms();
      // Looked up each pass: the shell may install the cell after the watchdog started.
      const auto cell_handle = app.state<EngineReload>(kEngineReloadState);
      EngineReload* cell = cell_handle.get();
      ensure_receiver_engine_window(app, reload_action(app, cell, now));
      // A successful build does not reset the back-off; only this sign of life from the engine
      // does.
      if (receiver::receiver_engine_alive_take(*rx)) attempts = 0;
      if (reload_pending(cell) || app.has_window(kEngineWindow)) break;
      if (retry_at) {
        // Read only when set (checked above); g++ 12 loses track of the optional's flag in this loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
        if (now < *retry_at) continue;
#pragma GCC diagnostic pop
        (void)create_receiver_engine_window(app);
        break;
      }
      // Reached on the first tick that finds the window gone. With attempts 0 at time 10000 the
      // build waits for the first tick at or after 12000; if that build fails, a new round starts
      // here with a longer delay.
      receiver::receiver_engine_gone(*rx, attempts);
      retry_at = now + engine_rebuild_delay_ms(attempts);
      // Stays at the top instead of wrapping to 0, which would bring the delay back to two
      // seconds.
      if (attempts != UINT32_MAX) ++attempts;
    }
  }
}

EngineWatchdog::EngineWatchdog(platform::desktop::App& app, receiver::ReceiverHandle rx, WatchdogTiming timing) {
  auto inner_sleep = std::move(timing.sleep);
  timing.sleep = [this, inner_sleep = std::move(inner_sleep)](std::chrono::milliseconds d) {
    // The given sleep does the waiting; the zero wait after it just reads the stop flag, so a stop
    // is noticed once that sleep returns.
    if (inner_sleep) return inner_sleep(d) && sleep_unless_stopped(std::chrono::milliseconds::zero());
    return sleep_unless_stopped(d);
  };
  // Started in the body, when the members exist, because the sleep above uses the mutex, the
  // condition and the flag.
  thread_ = std::thread([&app, rx = std::move(rx), timing = std::move(timing)]() mutable {
    receiver_engine_window_task(app, std::move(rx), std::move(timing));
  });
}

EngineWatchdog::~EngineWatchdog() {
  request_stop();
  join();
}

void EngineWatchdog::request_stop() {
  {
    // Without the lock, a sleeper between its check of the flag and its wait could miss the
    // wake-up.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

void EngineWatchdog::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool EngineWatchdog::sleep_unless_stopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The predicate's value is what wait_for returns, so a full sleep gives true, and a stop gives
  // false at once even if it came before the call.
  return !wake_.wait_for(lock, d, [this] { return stop_; });
}

void background_threads_wind_down(platform::desktop::App& app, int code, const std::function<void()>& then) {
  // A key-store call waiting for a prompt must not keep the hub's opening or the retry alive.
  platform::KeyStoreClosed key_store_closed;
  auto watchdog = app.state<EngineWatchdog>(kEngineWatchdogState);
  auto retry = app.state<KeystoreRetryThread>(kKeystoreRetryState);
  auto opening = app.state<HubOpening>(kHubOpeningState);
  if (retry && !retry->thread.joinable()) retry.reset();
  if (!watchdog && !retry && !opening && !then) return;
  if (watchdog) watchdog->request_stop();
  if (retry) retry->thread.request_stop();
  std::atomic<bool> joined{false};
  std::thread joiner([&app, &watchdog, &retry, &opening, &then, &joined, code] {
    if (opening) {
      // Its last step may have started a new retry thread.
      opening->stop();
      retry = app.state<KeystoreRetryThread>(kKeystoreRetryState);
      if (retry) retry->thread.request_stop();
    }
    if (watchdog) watchdog->join();
    if (retry && retry->thread.joinable()) retry->thread.join();
    if (then) then();
    // Set before the exit, so that the run it ends finds the flag true and the loop below does not
    // start another one.
    joined = true;
    app.exit(code);
  });
  // Another exit (a second signal, say) may end a run before the thread is gone: run again.
  while (!joined) (void)app.run(nullptr);
  // The helper refers to locals of this function, so it must be over before they go.
  joiner.join();
}

core::Task<void> onsite_restore_task(receiver::ReceiverHandle rx, OnsiteStartFn start) {
  bool enabled = false;
  bool locked = true;
  // Both settings are copied out in this scope so that the lock is not held across the await
  // below.
  if (auto inner = rx->inner.lock()) {
    enabled = (*inner)->store.config.onsite.enabled;
    locked = (*inner)->store.lock_reason != receiver::LockReason::none;
  } else {
    co_return;
  }
  if (!enabled || locked || !start) co_return;
  auto started = co_await start(rx);
  if (started) co_return;
  const std::string& text = started.error();
  receiver::receiver_log_event(*rx, "warn", "onsite.restore_failed", nlohmann::ordered_json{{"code", text.substr(0, text.find(':'))}});
  // The text is made before the lock is taken and the state is pushed after it is released.
  std::string shown = receiver::onsite_status_text(*rx, text);
  if (auto inner = rx->inner.lock()) (*inner)->onsite.error = std::move(shown);
  receiver::receiver_push_state(*rx);
}

void receiver_start_task(receiver::ReceiverHandle rx) { receiver::receiver_spawn_task(*rx); }

void deep_link_handler(platform::desktop::App& app, receiver::ReceiverState& rx, const nlohmann::ordered_json& payload) {
  if (!payload.is_array()) return;
  // One entry that is not a string rejects the whole list before any link is handed over.
  for (const auto& item : payload)
    if (!item.is_string()) return;
  bool handed = false;
  for (const auto& item : payload) {
    const auto& text = item.get_ref<const std::string&>();
    if (!text.starts_with("pellacrest://")) continue;
    receiver::receiver_handle_link(rx, text);
    handed = true;
  }
  if (handed) app.post([&app] { show_main_window(app); });
}

}  // namespace pellacrest::app
