// Normalises texts taken from a message before anything reads them: line breaks become LF and
// control, bidi-override and zero-width characters that could hide or reorder text are dropped.
#pragma once

#include <string>
#include <string_view>

namespace pellacrest::email_parser {

// TAB and LF stay; nothing is trimmed. Invalid UTF-8 is repaired first.
std::string clean_text(std::string_view text);
// The same for text the caller already holds as valid UTF-8, without checking it again.
std::string clean_valid_text(std::string_view valid_utf8);

}  // namespace pellacrest::email_parser
