#include "receiver/onsite_seams.hpp"

namespace pellacrest::receiver {

void IdleHostPairing::load(ReceiverStore& store) {
  if (!store.secrets || !store.secrets->pair) return;
  const auto& pair = *store.secrets->pair;
  if (pair.role != std::optional<std::string>("host") || pair.guest.has_value() || store.config.paired) return;
  // The outcome is not reported: a failed save leaves the secrets as they were.
  (void)receiver_secrets_edit(store, [](StoredSecrets& s) { s.pair.reset(); });
}

}  // namespace pellacrest::receiver
