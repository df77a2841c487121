// The receiver window's two commands: its UI calls and its subscription to the receiver's UI
// events.
#pragma once

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

// The window's events channel replaces the stored one in the shell; null also when the slot's
// lock is poisoned (the window then gets no events until a later subscription).
core::Task<Answer> receiver_ui_subscribe_body(ReceiverCall call);

// The receiver's UI bridge answers the call; without a receiver, {"error": {"code": "unavailable"}}.
core::Task<Answer> receiver_ui_call_body(ReceiverCall call);

}  // namespace pellacrest::app
