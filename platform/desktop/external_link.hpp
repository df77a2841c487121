// Hands an address to the desktop's default handler for its scheme (the default browser for
// https), through GIO's MIME associations: no shell and no console.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::platform::desktop {

// None on success, else the error text. The caller checks and re-serialises the address first.
std::optional<std::string> launch_default_for_uri(std::string_view uri);

}  // namespace pellacrest::platform::desktop
