// The receiver's shell: the one object through which the receiver reaches windows, webviews,
// the tray, notifications, the asset protocol and sleep prevention, with the two channels to the
// receiver window and the engine page. Also the tray's installation and its menu actions.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "receiver/receiver_shell.hpp"
#include "receiver/receiver_state.hpp"
#include "app/shell/windows.hpp"
#include "core/poison_mutex.hpp"
#include "core/runtime.hpp"
#include "platform/desktop/asset_scope.hpp"
#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::app {

// The managed-state key of the shell object.
inline constexpr std::string_view kAppShellState = "app_shell";
inline constexpr std::string_view kProductName = "Pellacrest";

// The folders the asset protocol may read: the print folder for the whole run and the current
// save folder, which each grant replaces.
struct PrintContext {
  std::filesystem::path print_folder;
  std::optional<std::filesystem::path> save_folder;
};

using ChannelSlot = core::PoisonMutex<std::optional<platform::desktop::Channel>>;

class AppShell final : public receiver::ReceiverShell {
 public:
  // Use install_app_shell, which also makes the object and its cells managed state.
  explicit AppShell(platform::desktop::App& app);

  void emit_ui_event(std::string kind, nlohmann::ordered_json data) override;
  void push_to_engine(nlohmann::ordered_json message) override;
  void set_tray_icon(bool badge) override;
  void state_changed(const receiver::DesktopState& state) override;
  void reload_engine() override;
  void notify(std::string title, std::string body) override;
  void quit_app() override;
  void open_hub() override;
  // allow_save_folder: the folder becomes the one save folder the asset protocol reads; one
  // that cannot be made canonical leaves the previous grant in force.
  void allow_folder(std::string folder) override;
  void set_keep_awake(bool on) override;

  // Step six of the receiver setup: creates the print folder and grants it for the whole run.
  // Nothing when print_context is poisoned.
  void allow_print_folder(const std::filesystem::path& folder);

  // The app lives for the whole run and outlives the shell's callers.
  platform::desktop::App& app;
  // A pending restart of the engine webview; also managed under kEngineReloadState.
  const std::shared_ptr<EngineReload> engine_reload;
  core::PoisonMutex<std::optional<PrintContext>> print_context;
  // The receiver window's events channel; replaced by every receiver_ui_subscribe.
  ChannelSlot ui_channel;
  // The engine page's push channel; replaced by every receiver_engine_boot.
  ChannelSlot engine_channel;
  // What the asset protocol serves; also managed under kAssetScopeState, where it finds it.
  const std::shared_ptr<platform::desktop::AssetScope> asset_scope;
};

// Builds the shell and makes it, its engine-reload cell and its asset scope managed state of
// the app. Step one of the receiver setup; on the main thread.
std::shared_ptr<AppShell> install_app_shell(platform::desktop::App& app);

// The managed shell; null before install_app_shell.
std::shared_ptr<AppShell> managed_app_shell(platform::desktop::App& app);

// The two receiver operations the tray runs without a page. Empty members do nothing.
struct TrayReceiverCalls {
  // receiver_ui_bridge: one UI call, answered like the receiver window's receiver_ui_call.
  std::function<core::Task<nlohmann::ordered_json>(receiver::ReceiverHandle, nlohmann::ordered_json)> ui_bridge;
  // onsite_stop: winds on-site mode down; safe when it is not running.
  std::function<core::Task<void>(receiver::ReceiverHandle)> onsite_stop;
};

// The receiver's own bridge and on-site stop.
TrayReceiverCalls receiver_tray_calls();

// Builds the tray icon "pellacrest-tray" from two snapshots (picture, then menu). Without a
// snapshot or when the platform refuses the icon, the program runs without one, silently.
void install_receiver_tray(platform::desktop::App& app, receiver::ReceiverHandle rx, std::shared_ptr<AppShell> shell,
                           TrayReceiverCalls calls = receiver_tray_calls());

// Carries out a chosen menu item, on the main thread. UI calls run as detached tasks whose
// answers are dropped; "quit" stops on-site mode on the runtime and then exits with code 0,
// leaving the main thread free meanwhile.
void tray_menu_action(platform::desktop::App& app, const receiver::ReceiverHandle& rx, AppShell& shell,
                      const TrayReceiverCalls& calls, std::string_view id);

}  // namespace pellacrest::app
