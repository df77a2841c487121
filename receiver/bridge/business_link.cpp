/*
 * Builds the pairing task from the handle and the moved parameters and starts it without awaiting
 * its result.
 */
#include "receiver/bridge/business_link.hpp"

#include <utility>

namespace pellacrest::receiver {

bool business_pairing_spawn(const ReceiverHandle& rx, BusinessPairingParams params) {
  if (rx->runtime == nullptr) return false;
  rx->runtime->spawn_detached(business_pairing_task(rx, std::move(params)));
  return true;
}

}  // namespace pellacrest::receiver
