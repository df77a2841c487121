// Work that start-up leaves running for the whole run. The engine watchdog: a thread of its own
// that carries out pending engine reloads and rebuilds a lost engine webview with back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "app/receiver/receiver_state.hpp"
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

}  // namespace pellacrest::app
