// The connector codes hub_error_code and connector_error_code answer with, as one table, for
// the checks that every code a window can receive has a text.
#pragma once

#include <span>

namespace pellacrest::hub {

std::span<const char* const> connector_code_constants();

}  // namespace pellacrest::hub
