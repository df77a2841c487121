// The two body conversions of the MIME walk: the plain-text reading of an HTML body and the
// HTML rendering of a plain-text body (for a message that has no HTML alternative).
#pragma once

#include <string>
#include <string_view>

namespace pellacrest::email_parser {

// Text content in reading order; block elements and <br> start new lines, runs of white space
// outside <pre> collapse, script, style and head content are left out.
std::string html_to_text(std::string_view html);

// The text escaped inside one <pre> block, so line breaks and spacing survive; blank text
// gives empty text.
std::string text_to_html(std::string_view text);

// sanitize_html(text_to_html(text)), written directly when the result is known without parsing:
// the markup is our own <pre> block, so the sanitiser would give back the block with the text
// re-escaped (less the newline that follows <pre>). Other texts take the full sanitiser.
std::string sanitized_text_html(std::string_view text);

}  // namespace pellacrest::email_parser
