// What the shell reads of the managed receiver state. The receiver state fills these in; until
// it exists no receiver state is ever managed and the shell acts as before the receiver starts.
#pragma once

#include <optional>

#include "app/shell/receiver_pages.hpp"
#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::app {

// The endpoints in force of the managed receiver state (`receiver_endpoints`); none when no
// receiver state is managed.
std::optional<ReceiverEndpoints> managed_receiver_endpoints(platform::desktop::App& app);

}  // namespace pellacrest::app
