#include "app/commands/hub_mailbox.hpp"

#include <utility>

#include "app/commands/argument_object.hpp"
#include "app/commands/hub_body.hpp"
#include "app/email/local_reset.hpp"
#include "app/email/mail_lists.hpp"
#include "app/email/read_state.hpp"

namespace pellacrest::app {

namespace {

// The assistant link is not part of this build yet; once it is, its stop goes here.
void assistant_link_stop(platform::desktop::App& /*app*/) {}

core::Task<void> restart_later(platform::desktop::App* app) {
  co_await core::sleep_for(kResetRestartDelay);
  app->restart();
}

}  // namespace

core::Task<Json> vadu_list_threads(HubCall call) {
  HubStateHandle state = hub_state_of(call);
  Json args = argument_object(call);
  auto task = list_threads(std::move(state), std::move(args));
  co_return command_answer(co_await std::move(task));
}

core::Task<Json> vadu_list_messages(HubCall call) {
  HubStateHandle state = hub_state_of(call);
  Json args = argument_object(call);
  auto task = list_messages(std::move(state), std::move(args));
  co_return command_answer(co_await std::move(task));
}

core::Task<Json> vadu_folder_counts(HubCall call) {
  HubStateHandle state = hub_state_of(call);
  Json args = argument_object(call);
  auto task = folder_counts(std::move(state), std::move(args));
  co_return command_answer(co_await std::move(task));
}

core::Task<Json> vadu_list_skipped(HubCall call) {
  HubStateHandle state = hub_state_of(call);
  Json args = argument_object(call);
  auto task = list_skipped_messages(std::move(state), std::move(args));
  co_return command_answer(co_await std::move(task));
}

core::Task<Json> vadu_mark_read(HubCall call) {
  HubStateHandle state = hub_state_of(call);
  Json args = argument_object(call);
  auto task = mark_thread_read(std::move(state), std::move(args));
  co_return command_answer(co_await std::move(task));
}

core::Task<Json> vadu_mark_unread(HubCall call) {
  HubStateHandle state = hub_state_of(call);
  Json args = argument_object(call);
  auto task = mark_message_unread(std::move(state), std::move(args));
  co_return command_answer(co_await std::move(task));
}

core::Task<Json> vadu_reset_local_data(HubCall call) {
  HubStateHandle state = hub_state_of(call);
  Json args = argument_object(call);
  auto task = reset_local_data(std::move(state), std::move(args));
  co_return command_answer(co_await std::move(task));
}

CommandDispatcher::AfterReset reset_restart_hook(core::Runtime& runtime) {
  return [&runtime](platform::desktop::App& app) {
    assistant_link_stop(app);
    runtime.spawn_detached(restart_later(&app));
  };
}

}  // namespace pellacrest::app
