// The engine page's own commands: its boot (which also hands over the push channel) and its
// requests to the receiver.
#pragma once

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

// Stores the push channel in the shell first, so a push sent while the boot is built already
// reaches the new page; then answers the boot message, or null while there is no identity.
Answer receiver_engine_boot_body(ReceiverCall call);

// The request goes to the receiver unread; every refusal of the receiver is a resolved answer.
Answer receiver_engine_call_body(ReceiverCall call);

}  // namespace pellacrest::app
