/*
 * Brings the program's window forward when a later copy forwards its arguments, and hands links to
 * the deep-link facility and to the receiver. The managed receiver state decides which window is
 * raised: the receiver window when there is one, otherwise a hub window that is already built.
 */
#include "app/shell/single_instance_callback.hpp"

#include "app/commands/command_registry.hpp"
#include "app/commands/command_table.hpp"
#include "receiver/bridge/ui_action.hpp"
#include "receiver/receiver_state.hpp"
#include "app/shell/windows.hpp"
#include "platform/desktop/deep_link.hpp"

namespace pellacrest::app {

void single_instance_callback(platform::desktop::App& app, std::vector<std::string> args,
                              std::string working_folder) {
  (void)working_folder;
  if (auto links = platform::desktop::deep_links(app)) links->handle_forwarded(app, args);
  if (!app.has_state(kReceiverStateKey)) {
    // Without a receiver the hub window is the only one a person can be shown.
    if (app.has_window(kHubLabel)) {
      app.unminimize_window(kHubLabel);
      app.show_window(kHubLabel);
      app.focus_window(kHubLabel);
    }
    return;
  }
  show_main_window(app);
  auto rx = app.state<receiver::ReceiverState>(kReceiverStateKey);
  if (!rx) return;
  // The strings are moved from here, so this loop has to stay after handle_forwarded, which is
  // given the same list.
  for (auto& arg : args)
    if (arg.starts_with("pellacrest://")) receiver::receiver_handle_link(*rx, std::move(arg));
}

}  // namespace pellacrest::app
