// Normalises texts taken from a message before anything reads them: line breaks become LF and
// control, bidi-override and zero-width characters that could hide or reorder text are dropped.
#pragma once

#include <string>
#include <string_view>

namespace pellacrest::email_parser {

// TAB and LF stay; nothing is trimmed. Invalid UTF-8 is repaired first.
std::string clean_text(std::string_view text);

}  // namespace pellacrest::email_parser
