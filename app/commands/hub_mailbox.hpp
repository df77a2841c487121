// The bodies of the hub window's mailbox commands: the thread and message lists, the folder
// counts, the skipped list, the two read-state marks and the local-data reset, each handing
// its arguments to the e-mail operation and answering its JSON. Also the follow-up of a reset
// that succeeded: the assistant link stops and the program restarts a moment later.
#pragma once

#include <chrono>

#include "app/commands/command_dispatcher.hpp"
#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

// The window sees the reset's answer before the program goes away.
inline constexpr std::chrono::milliseconds kResetRestartDelay{600};

core::Task<Json> vadu_list_threads(HubCall call);
core::Task<Json> vadu_list_messages(HubCall call);
core::Task<Json> vadu_folder_counts(HubCall call);
core::Task<Json> vadu_list_skipped(HubCall call);
core::Task<Json> vadu_mark_read(HubCall call);
core::Task<Json> vadu_mark_unread(HubCall call);
core::Task<Json> vadu_reset_local_data(HubCall call);

// For CommandDispatcher::set_after_reset: stops the assistant link, then a detached task of
// `runtime` asks the app to restart after kResetRestartDelay. The runtime must be stopped
// before the app goes.
CommandDispatcher::AfterReset reset_restart_hook(core::Runtime& runtime);

// The quit path's hub step, before the runtime stops: the managed hub's tasks aborted and its
// assistant link stopped, so the port is free when the program is gone.
void hub_shutdown_managed(platform::desktop::App& app);

}  // namespace pellacrest::app
