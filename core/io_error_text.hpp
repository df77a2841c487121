// Short lower-case descriptions of system error numbers, as start-up messages and the bridge
// show them ("address in use", "broken pipe"); strerror lower-cased for the rest.
#pragma once

#include <string>

namespace pellacrest::core {

std::string io_error_kind_text(int error_number);

}  // namespace pellacrest::core
