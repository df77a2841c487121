#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "app/commands/command_registry.hpp"
#include "app/receiver/bridge/desktop_ops.hpp"
#include "app/receiver/receiver_state.hpp"
#include "app/shell/app_shell.hpp"
#include "app/shell/identities.hpp"
#include "app/shell/process_entry.hpp"
#include "platform/folders/folders.hpp"

namespace pellacrest::app {

namespace {

std::filesystem::path default_save_folder(const platform::folders::Folders& folders) {
  if (auto downloads = folders.downloads_folder()) return *downloads / "Pellacrest";
  if (auto home = folders.home_folder()) return *home / "Pellacrest";
  return "Pellacrest";
}

}  // namespace

// The hub and the rest of the receiver side (engine webview, watchdog, tasks, links) plug in
// here; so far the receiver starts behind its shell, with its window and the tray.
std::expected<void, std::string> app_setup(platform::desktop::App& app, core::Runtime& runtime,
                                           const std::vector<std::string>& args) {
  platform::folders::SystemFolders folders(app.config().identifier);
  (void)resolve_device_id(std::getenv("KESTO_DEVICE_ID"), folders.data_folder());

  auto shell = install_app_shell(app);
  // The receiver window's folder choice runs the framework's own picker (none when headless).
  if (app.backend() == platform::desktop::BackendKind::gtk)
    receiver::receiver_desktop_use_picker(std::make_shared<platform::folder_picker::GtkFolderPicker>(app));
  auto data_folder = folders.data_folder();
  if (!data_folder) {
    std::fputs("Pellacrest Receiver: no application data folder; the receiver is not started.\n", stderr);
    (void)build_main_window(app);
    show_main_window(app);
    return {};
  }
  receiver::ReceiverStartParams params;
  params.data_dir = *data_folder;
  params.default_save_folder = default_save_folder(folders).string();
  params.app_version = "0.1.0";
  params.runtime = &runtime;
  auto rx = receiver::receiver_start(std::move(params));
  receiver::receiver_set_shell(*rx, shell);
  shell->allow_print_folder(*data_folder / "pellacrest-print");
  receiver::receiver_allow_save_folder(*rx);
  app.manage<receiver::ReceiverState>(std::string(kReceiverStateKey), rx);

  (void)build_main_window(app);
  const bool hidden = std::ranges::any_of(args, [](const std::string& a) { return a == "--hidden" || a == "--minimized"; });
  if ((!hidden || receiver::receiver_secrets_locked(*rx)) && app.has_window(kMainWindow)) {
    app.show_window(kMainWindow);
    app.focus_window(kMainWindow);
  }
  install_receiver_tray(app, rx, shell);
  return {};
}

}  // namespace pellacrest::app
