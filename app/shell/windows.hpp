// The three windows, told apart by label: the receiver window "main", the hub window "hub" and
// the hidden engine webview "receiver-engine". How each is built (page, title, sizes,
// visibility, handlers), the operations that show or rebuild them, and what each does when it
// is closed, destroyed or asked for a new window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/poison_mutex.hpp"
#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::app {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kHubWindow = "hub";
inline constexpr std::string_view kEngineWindow = "receiver-engine";

// The same browser arguments for every window (and the print window); on our framework they ask
// that a hidden page's timers are never throttled.
inline constexpr std::string_view webview_browser_args =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

// A pending restart of the engine webview. The shell object keeps the cell; it is also managed
// on its own under kEngineReloadState so the window events and the watchdog find it.
struct EngineReloadRequest {
  std::int64_t requested_at_ms = 0;
  std::int64_t grace_ms = 5000;
};
using EngineReload = core::PoisonMutex<std::optional<EngineReloadRequest>>;
inline constexpr std::string_view kEngineReloadState = "engine_reload";

// The window descriptions, handlers included (tests read them).
platform::desktop::WindowDef main_window_def(platform::desktop::App& app);
platform::desktop::WindowDef hub_window_def();
platform::desktop::WindowDef engine_window_def(platform::desktop::App& app);

// Builds "main" and registers main_window_event; the framework's error text on failure.
std::optional<std::string> build_main_window(platform::desktop::App& app);
// Builds "main" when missing, then shows, unminimises and focuses it; silent on failure.
void show_main_window(platform::desktop::App& app);
// The same for "hub", which closing destroys.
// The pages' preferred language (the hub page reads it as navigator.language); main thread.
void set_pages_language(platform::desktop::App& app, const std::string& code);
void open_hub_window(platform::desktop::App& app);
// Builds "receiver-engine" and registers engine_window_event; fails when it exists.
std::optional<std::string> create_receiver_engine_window(platform::desktop::App& app);

enum class EngineWindowAction { destroy = 0, create = 1, nothing = 2 };
// destroy: destroys the engine window at once when it exists; create: builds it, writing
// "[receiver] create_receiver_engine_window failed: {error}" to standard error on failure.
void ensure_receiver_engine_window(platform::desktop::App& app, EngineWindowAction action);

// Closing "main" hides it: the receiver window never closes while the program runs.
void main_window_event(platform::desktop::App& app, platform::desktop::WindowEvent& event);
// When "receiver-engine" is destroyed with a reload pending, clears it and builds the window.
void engine_window_event(platform::desktop::App& app, const platform::desktop::WindowEvent& event);

// The new-window handler of "main": an address that passes check_external_link goes to the
// desktop's default handler; no new window ever opens.
void open_external_link(std::string_view url);

}  // namespace pellacrest::app
