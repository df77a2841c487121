/*
 * Clears the local half of a pairing in a fixed order: sinks first, before the lock is taken, then
 * the in-memory state, then the stored pairing.
 */
#include "receiver/pairing/unpair/unpair.hpp"

#include <utility>

#include "receiver/answers.hpp"

namespace pellacrest::receiver {

std::expected<void, std::string> receiver_unpair_local(ReceiverState& rx) {
  sink_abort_owned_by(*rx.sinks, kEngineLabel);
  auto inner = rx.inner.lock();
  if (!inner) return std::unexpected(std::string("lock poisoned"));
  ReceiverInner& in = **inner;
  // Signalled only: the server's task ends on its own.
  ++in.onsite_epoch;
  if (auto server = std::move(in.onsite_server)) server->shutdown();
  in.onsite.enabled = false;
  in.onsite.running = false;
  in.onsite.url.reset();
  in.handoff_verify.reset();
  in.pairing = pairing_state_idle();
  // The store comes last, so on its error the in-memory pairing is already idle.
  if (auto forgotten = receiver_forget_pairing(in.store); !forgotten)
    return std::unexpected(std::string(forgotten.error()));
  return {};
}

}  // namespace pellacrest::receiver
