// Work that start-up leaves running for the whole run: restoring on-site mode, the handler of
// links that reach the running program, and the engine watchdog, a thread of its own that
// carries out pending engine reloads and rebuilds a lost engine webview with back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "receiver/receiver_state.hpp"
#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::app {

// The watchdog's clock and sleep. The defaults are the wall clock and a real sleep; a sleep that
// answers false ends the watchdog (tests only: the real one never ends).
struct WatchdogTiming {
  std::function<std::int64_t()> now_ms;
  std::function<bool(std::chrono::milliseconds)> sleep;
};

inline constexpr std::chrono::milliseconds kWatchdogTick{500};

// The delay before the `attempts`-th consecutive rebuild: 2 s doubled per attempt, at most 30 s.
std::int64_t engine_rebuild_delay_ms(std::uint32_t attempts);

// The body of the engine watchdog thread. The reload request is the app's kEngineReloadState
// cell; a poisoned or missing cell counts as no request.
void receiver_engine_window_task(platform::desktop::App& app, receiver::ReceiverHandle rx, WatchdogTiming timing = {});

// Owns the engine watchdog thread. Stopping ends the thread at its next tick; it must be joined
// while the app is still alive, and while the main loop runs (a last window look-up may be
// waiting for the main thread), see background_threads_wind_down.
class EngineWatchdog {
 public:
  // Starts the thread; throws std::system_error when it cannot be started. `timing.sleep`, when
  // given, is used between ticks and may end the watchdog as well.
  EngineWatchdog(platform::desktop::App& app, receiver::ReceiverHandle rx, WatchdogTiming timing = {});
  ~EngineWatchdog();
  EngineWatchdog(const EngineWatchdog&) = delete;
  EngineWatchdog& operator=(const EngineWatchdog&) = delete;

  void request_stop();
  // Waits for the thread; safe to call more than once.
  void join();

 private:
  bool sleep_unless_stopped(std::chrono::milliseconds d);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

// The managed-state key of the watchdog.
inline constexpr std::string_view kEngineWatchdogState = "engine_watchdog";

// The key-store retry thread of the run, managed so that it ends before the app goes.
struct KeystoreRetryThread {
  std::jthread thread;
};
inline constexpr std::string_view kKeystoreRetryState = "keystore_retry";

// Stops and joins the managed watchdog and key-store retry threads, where there are any, then
// runs `then` (the runtime's stop: its tasks may still wait for the main thread too). For the
// main thread once its loop has ended: the loop runs again until all that is done, then ends
// with `code`.
void background_threads_wind_down(platform::desktop::App& app, int code, const std::function<void()>& then = {});

// On-site start: the URL of the running server, or the failure text ("code:detail").
using OnsiteStartFn =
    std::function<core::Task<std::expected<std::string, std::string>>(receiver::ReceiverHandle)>;

// Starts on-site mode when the configuration has it on and the secrets are open. A failure is
// logged as "onsite.restore_failed" {"code"} and shown as the on-site error text; nothing is
// retried.
core::Task<void> onsite_restore_task(receiver::ReceiverHandle rx, OnsiteStartFn start);

// Starts the receiver's own background work (receiver_spawn_task) and ends.
void receiver_start_task(receiver::ReceiverHandle rx);

// The listener of "deep-link://new-url": each "pellacrest://" string of the JSON array goes to
// the receiver, and when one did, the receiver window is shown.
void deep_link_handler(platform::desktop::App& app, receiver::ReceiverState& rx, const nlohmann::ordered_json& payload);

}  // namespace pellacrest::app
