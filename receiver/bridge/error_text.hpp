// The localised error text of the pairing state the window shows.
#pragma once

#include "receiver/types/desktop_state.hpp"

namespace pellacrest::receiver {

// Stage "error" with an error code: the code becomes its key's text ("error.generic" when it
// has none) in the current UI language.
PairingState receiver_error_text(PairingState pairing);

}  // namespace pellacrest::receiver
