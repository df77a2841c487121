#include "app/shell/app_shell.hpp"

#include <system_error>
#include <utility>
#include <variant>

#include "app/commands/command_registry.hpp"
#include "receiver/bridge/ui_bridge.hpp"
#include "receiver/engine.hpp"
#include "receiver/snapshot.hpp"
#include "receiver/system/system_ops.hpp"
#include "app/shell/tray.hpp"
#include "core/clock.hpp"
#include "platform/desktop/notification.hpp"
#include "platform/desktop/tray.hpp"

namespace pellacrest::app {

namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
using Json = nlohmann::ordered_json;

desktop::TrayPicture tray_picture(bool badge) {
  const receiver::TrayPicture drawn = receiver::receiver_tray_icon_rgba(badge);
  return desktop::TrayPicture{static_cast<int>(drawn.width), static_cast<int>(drawn.height),
                              std::vector<std::uint8_t>(drawn.rgba.begin(), drawn.rgba.end())};
}

std::optional<TrayView> fresh_view(const receiver::ReceiverHandle& rx) {
  if (!rx) return std::nullopt;
  auto state = receiver::receiver_desktop_state(*rx);
  if (!state) return std::nullopt;
  return TrayView::from(*state);
}

// The answer is dropped: the new state comes back through state_changed.
core::Task<void> ui_call_task(std::function<core::Task<Json>(receiver::ReceiverHandle, Json)> bridge,
                              receiver::ReceiverHandle rx, Json call) {
  try {
    auto task = bridge(std::move(rx), std::move(call));
    (void)co_await std::move(task);
  } catch (...) {
    // A failed UI call shows only in the state it leaves.
  }
}

core::Task<void> quit_task(std::function<core::Task<void>(receiver::ReceiverHandle)> stop,
                           receiver::ReceiverHandle rx, desktop::App* app) {
  try {
    auto task = stop(std::move(rx));
    co_await std::move(task);
  } catch (...) {
    // The user asked to quit; a failed stop does not keep the program running.
  }
  app->exit(0);
}

}  // namespace

AppShell::AppShell(desktop::App& app)
    : app(app),
      engine_reload(std::make_shared<EngineReload>()),
      asset_scope(std::make_shared<desktop::AssetScope>()) {}

void AppShell::emit_ui_event(std::string kind, Json data) {
  auto slot = ui_channel.lock();
  if (!slot || !slot->get()) return;
  Json event = Json::object();
  event["kind"] = std::move(kind);
  event["data"] = std::move(data);
  // Sent under the lock, so events keep the order in which they were emitted.
  (void)slot->get()->send(std::move(event));
}

void AppShell::push_to_engine(Json message) {
  auto slot = engine_channel.lock();
  if (!slot || !slot->get()) return;
  (void)slot->get()->send(std::move(message));
}

void AppShell::set_tray_icon(bool badge) {
  auto icon = desktop::find_tray_icon_by_id(app, kTrayId);
  if (!icon) return;
  (void)icon->set_picture(tray_picture(badge));
}

void AppShell::state_changed(const receiver::DesktopState& state) {
  set_tray_icon(state.receiving);
  // An open hub window follows a change of the receiver's language.
  desktop::App* target = &app;
  target->post([target, language = state.language] { set_pages_language(*target, language); });
  auto icon = desktop::find_tray_icon_by_id(app, kTrayId);
  if (!icon) return;
  const TrayLabels labels = tray_labels(state.language, TrayView::from(state));
  (void)icon->set_tooltip(tray_tooltip(state.language, labels.status));
  (void)icon->set_menu(tray_menu_items(state));
}

void AppShell::reload_engine() {
  if (auto rx = app.state<receiver::ReceiverState>(kReceiverStateKey)) receiver::receiver_engine_reset(*rx);
  const std::int64_t now = core::now_unix_ms();
  // Asked before the lock: the engine window's destroyed handler takes the same lock on the main
  // thread, which a window call from here waits for.
  const bool exists = app.has_window(kEngineWindow);
  EngineWindowAction action = EngineWindowAction::nothing;
  {
    auto cell = engine_reload->lock();
    if (!cell || cell->get()) return;
    if (exists) {
      cell->get() = EngineReloadRequest{.requested_at_ms = now};
      action = EngineWindowAction::destroy;
    } else {
      action = EngineWindowAction::create;
    }
  }
  ensure_receiver_engine_window(app, action);
}

void AppShell::notify(std::string title, std::string body) {
  desktop::show_notification(kProductName, title, body);
}

void AppShell::quit_app() { app.exit(0); }

void AppShell::open_hub() {
  desktop::App* target = &app;
  target->post([target] { open_hub_window(*target); });
}

void AppShell::allow_folder(std::string folder) {
  auto context = print_context.lock();
  if (!context || !context->get()) return;
  std::error_code ec;
  const fs::path canonical = folder.empty() ? fs::path() : fs::canonical(fs::path(folder), ec);
  if (canonical.empty() || ec) return;
  auto& record = *context->get();
  if (record.save_folder == canonical) return;
  // The scope keeps one save folder, so granting the new one takes the old one's access away
  // (the print folder has a slot of its own). A folder it refuses leaves the old grant.
  if (!asset_scope->set_save_folder(canonical)) return;
  record.save_folder = canonical;
}

void AppShell::set_keep_awake(bool on) { receiver::receiver_set_keep_awake(on); }

void AppShell::allow_print_folder(const fs::path& folder) {
  auto context = print_context.lock();
  if (!context) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) canonical = folder;
  (void)asset_scope->set_print_folder(canonical);
  std::optional<fs::path> save_folder = context->get() ? context->get()->save_folder : std::nullopt;
  context->get() = PrintContext{std::move(canonical), std::move(save_folder)};
}

std::shared_ptr<AppShell> install_app_shell(desktop::App& app) {
  auto shell = std::make_shared<AppShell>(app);
  app.manage<AppShell>(std::string(kAppShellState), shell);
  app.manage<EngineReload>(std::string(kEngineReloadState), shell->engine_reload);
  app.manage<desktop::AssetScope>(std::string(desktop::kAssetScopeState), shell->asset_scope);
  return shell;
}

std::shared_ptr<AppShell> managed_app_shell(desktop::App& app) { return app.state<AppShell>(kAppShellState); }

TrayReceiverCalls receiver_tray_calls() {
  return TrayReceiverCalls{
      .ui_bridge = [](receiver::ReceiverHandle rx, Json call) {
        return receiver::receiver_ui_bridge(std::move(rx), std::move(call));
      },
      .onsite_stop = [](receiver::ReceiverHandle rx) { return receiver::onsite_stop(std::move(rx)); },
  };
}

void install_receiver_tray(desktop::App& app, receiver::ReceiverHandle rx, std::shared_ptr<AppShell> shell,
                           TrayReceiverCalls calls) {
  if (!rx || !shell) return;
  auto first = receiver::receiver_desktop_state(*rx);
  desktop::TrayPicture picture = tray_picture(first && first->receiving);
  auto second = receiver::receiver_desktop_state(*rx);
  if (!second) return;
  desktop::TrayDef tray_def;
  tray_def.id = std::string(kTrayId);
  tray_def.picture = std::move(picture);
  // The translated tooltip comes with the first state report.
  tray_def.tooltip = std::string(kProductName);
  tray_def.menu = tray_menu_items(*second);
  tray_def.on_menu = [&app, rx, shell, calls = std::move(calls)](std::string_view id) {
    tray_menu_action(app, rx, *shell, calls, id);
  };
  // A host's activation of the icon stands for the left click, which shows the receiver window.
  tray_def.activate_item = "open";
  (void)desktop::build_tray_icon(app, std::move(tray_def));
}

void tray_menu_action(desktop::App& app, const receiver::ReceiverHandle& rx, AppShell& shell,
                      const TrayReceiverCalls& calls, std::string_view id) {
  namespace tc = tray_command;
  TrayCommand command = tray_menu_command(id, [&rx] { return fresh_view(rx); });
  core::Runtime* runtime = rx ? rx->runtime : nullptr;
  if (std::holds_alternative<tc::ShowMain>(command)) {
    show_main_window(app);
  } else if (std::holds_alternative<tc::OpenHub>(command)) {
    open_hub_window(app);
  } else if (std::holds_alternative<tc::PairPhone>(command)) {
    shell.emit_ui_event("navigate", Json{{"to", "pair-phone"}});
    show_main_window(app);
  } else if (auto* ui = std::get_if<tc::UiCall>(&command)) {
    if (runtime == nullptr || !calls.ui_bridge) return;
    runtime->spawn_detached("ui call", ui_call_task(calls.ui_bridge, rx, std::move(ui->call)));
  } else if (std::holds_alternative<tc::Quit>(command)) {
    // The stop runs on the runtime while the main thread goes on serving the windows it may
    // touch; waiting here would deadlock on the first window call of the stop.
    if (runtime == nullptr || !calls.onsite_stop) {
      app.exit(0);
      return;
    }
    runtime->spawn_detached("quit", quit_task(calls.onsite_stop, rx, &app));
  }
}

}  // namespace pellacrest::app
