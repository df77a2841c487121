// Turns links in an HTML body into readable text before the HTML becomes plain text: an anchor
// whose visible text differs from its web or mail address keeps the address beside the text.
#pragma once

#include <string>
#include <string_view>

namespace pellacrest::email_parser {

// Every <a ... href=...>inner</a> becomes inner, inner + " (" + address + ")", or (with no
// visible text) inner + " " + address. Runs in linear time, also on unclosed anchors.
std::string anchors_to_text(std::string_view html);
// Trimmed, ASCII lower case, without "mailto:"/"https://"/"http://", a leading "www." and
// trailing "/": the form in which a link and its visible text are compared.
std::string link_compare_form(std::string_view text);
// "&amp;", "&quot;", "&#39;", "&apos;", "&lt;", "&gt;", "&nbsp;", in that order.
std::string decode_basic_entities(std::string_view text);
// "&", then "<", then ">".
std::string escape_basic_html(std::string_view text);

}  // namespace pellacrest::email_parser
