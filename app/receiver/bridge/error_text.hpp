// The message keys of the receiver's error codes, and the localised error texts of the pairing
// and update states the window shows.
#pragma once

#include <optional>
#include <string_view>

#include "app/receiver/types/desktop_state.hpp"

namespace pellacrest::app::receiver {

// "handle", "lookup", "bad_link", "business_paired", "already_paired" and the three update
// codes have a key; any other code has none.
std::optional<std::string_view> receiver_error_key(std::string_view code);

// Stage "error" with an error code: the code becomes its key's text ("error.generic" when it
// has none) in the current UI language.
PairingState receiver_error_text(PairingState pairing);

}  // namespace pellacrest::app::receiver
