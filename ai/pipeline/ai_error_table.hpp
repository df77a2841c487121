// The codes ai_error_code_constant answers with, as one table, for the checks that every code
// a window can receive has a text.
#pragma once

#include <span>

namespace pellacrest::ai {

std::span<const char* const> ai_error_code_constants();

}  // namespace pellacrest::ai
