// Ending a pairing on this desktop: the engine's sinks aborted, on-site mode off, the pairing
// state idle and the pairing removed from the secrets and the configuration. Telling the
// service comes before, from the unpair operation.
#pragma once

#include <expected>
#include <string>

#include "receiver/receiver_state.hpp"

namespace pellacrest::receiver {

// "lock poisoned", or the store's code. Pushes nothing.
std::expected<void, std::string> receiver_unpair_local(ReceiverState& rx);

}  // namespace pellacrest::receiver
