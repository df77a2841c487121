// Makes a received HTML body safe to show: hidden images out, the markup reduced to an
// allow-list of elements and attributes (links limited to http, https, mailto and tel, with
// rel "noopener noreferrer"), re-serialised from the parsed tree, then hidden images out again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::email_parser {

std::string sanitize_html(std::string_view html);

// The allow-list step alone (parse, filter, serialise), without the image passes.
std::string sanitize_html_allow_list(std::string_view html);

// Whether a URL attribute value may stay: after dropping leading C0 controls and spaces and
// every TAB, CR and LF (as browsers do), a value with a scheme must use http, https, mailto or
// tel; a value without one (a relative URL) passes. Answers the cleaned value when it may stay.
std::optional<std::string> allowed_url(std::string_view value);

}  // namespace pellacrest::email_parser
