/*
 * Forwards the mailbox commands unchanged to their hub operations and supplies two hooks for the
 * life of the program. The reset hook stops the assistant link at once and leaves the restart to a
 * delayed task, while the quit hook shuts the hub down. Both do without a managed hub: they skip
 * the hub step if there is none.
 */
#include "app/commands/hub_mailbox.hpp"

#include <utility>

#include "app/commands/hub_body.hpp"
#include "hub/assistant_link/assistant_link.hpp"
#include "hub/email/local_reset.hpp"
#include "hub/email/mail_lists.hpp"
#include "hub/email/read_state.hpp"
#include "hub/runtime/hub_tasks.hpp"

namespace pellacrest::app {

namespace {

// Holds a bare pointer across the sleep, so the app must still exist when the delay ends.
core::Task<void> restart_later(platform::desktop::App* app) {
  co_await core::sleep_for(kResetRestartDelay);
  app->restart();
}

}  // namespace

core::Task<Json> vadu_list_threads(HubCall call) { return forward_to(std::move(call), &hub::list_threads); }
core::Task<Json> vadu_list_messages(HubCall call) { return forward_to(std::move(call), &hub::list_messages); }
core::Task<Json> vadu_folder_counts(HubCall call) { return forward_to(std::move(call), &hub::folder_counts); }
core::Task<Json> vadu_list_skipped(HubCall call) { return forward_to(std::move(call), &hub::list_skipped_messages); }
core::Task<Json> vadu_mark_read(HubCall call) { return forward_to(std::move(call), &hub::mark_thread_read); }
core::Task<Json> vadu_mark_unread(HubCall call) { return forward_to(std::move(call), &hub::mark_message_unread); }
core::Task<Json> vadu_reset_local_data(HubCall call) { return forward_to(std::move(call), &hub::reset_local_data); }

CommandDispatcher::AfterReset reset_restart_hook(core::Runtime& runtime) {
  // Keeps a reference to the runtime, which must outlive the hook.
  return [&runtime](platform::desktop::App& app) {
    if (auto hub = app.state<HubState>(kHubStateKey)) hub::assistant_link_stop(*hub);
    // Detached so that the hook returns without waiting for the delay.
    runtime.spawn_detached(restart_later(&app));
  };
}

void hub_shutdown_managed(platform::desktop::App& app) {
  if (auto hub = app.state<HubState>(kHubStateKey)) hub::hub_shutdown(*hub);
}

}  // namespace pellacrest::app
