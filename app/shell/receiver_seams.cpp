#include "app/shell/receiver_seams.hpp"

namespace pellacrest::app {

std::optional<ReceiverEndpoints> managed_receiver_endpoints(platform::desktop::App& app) {
  // The receiver state is not built yet, so none is ever managed.
  (void)app;
  return std::nullopt;
}

}  // namespace pellacrest::app
