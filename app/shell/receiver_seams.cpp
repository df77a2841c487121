/*
 * Reads the managed receiver state from the app and moves its API and relay addresses into the
 * struct the engine page's policy is built from.
 */
#include "app/shell/receiver_seams.hpp"

#include "app/commands/command_registry.hpp"
#include "receiver/receiver_state.hpp"

namespace pellacrest::app {

std::optional<ReceiverEndpoints> managed_receiver_endpoints(platform::desktop::App& app) {
  auto receiver = app.state<receiver::ReceiverState>(kReceiverStateKey);
  if (!receiver) return std::nullopt;
  auto endpoints = receiver::receiver_endpoints(*receiver);
  return ReceiverEndpoints{std::move(endpoints.api), std::move(endpoints.relay)};
}

}  // namespace pellacrest::app
