// The engine's four on-site leg commands over the receiver's leg runners.
#pragma once

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

Answer onsite_leg_open_body(ReceiverCall call);
Answer onsite_leg_send_body(ReceiverCall call);
Answer onsite_leg_send_binary_body(ReceiverCall call);
Answer onsite_leg_close_body(ReceiverCall call);

}  // namespace pellacrest::app
