// Work that start-up leaves running for the whole run: restoring on-site mode, the handler of
// links that reach the running program, and the engine watchdog, a thread of its own that
// carries out pending engine reloads and rebuilds a lost engine webview with back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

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

// On-site start: the URL of the running server, or the failure text ("code:detail").
using OnsiteStartFn = std::function<std::expected<std::string, std::string>(receiver::ReceiverState&)>;

// Starts on-site mode when the configuration has it on and the secrets are open. A failure is
// logged as "onsite.restore_failed" {"code"} and shown as the on-site error text; nothing is
// retried.
void onsite_restore_task(receiver::ReceiverHandle rx, const OnsiteStartFn& start);

// The listener of "deep-link://new-url": each "pellacrest://" string of the JSON array goes to
// the receiver, and when one did, the receiver window is shown.
void deep_link_handler(platform::desktop::App& app, receiver::ReceiverState& rx, const nlohmann::ordered_json& payload);

}  // namespace pellacrest::app
