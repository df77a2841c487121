#include "app/commands/hub_mailbox.hpp"

#include <utility>

#include "app/commands/hub_body.hpp"
#include "hub/email/local_reset.hpp"
#include "hub/email/mail_lists.hpp"
#include "hub/email/read_state.hpp"

namespace pellacrest::app {

namespace {

// The assistant link is not part of this build yet; once it is, its stop goes here.
void assistant_link_stop(platform::desktop::App& /*app*/) {}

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
  return [&runtime](platform::desktop::App& app) {
    assistant_link_stop(app);
    runtime.spawn_detached(restart_later(&app));
  };
}

}  // namespace pellacrest::app
