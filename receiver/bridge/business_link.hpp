// Starting the business pairing task from the window's pairBusiness.
#pragma once

#include "receiver/pairing/business/business_pairing.hpp"
#include "receiver/receiver_state.hpp"

namespace pellacrest::receiver {

// Spawns the pairing task on the receiver's runtime, detached: a cancelled earlier task runs on
// to its next check of its own flag. False when there is no runtime to run it.
bool business_pairing_spawn(const ReceiverHandle& rx, BusinessPairingParams params);

}  // namespace pellacrest::receiver
