// Repairs for bodies whose MIME went wrong: the boundaries declared anywhere in the message, the
// cut before a boundary or header block that leaked into a body, and the test for a body that
// is undecoded base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellacrest::email_parser {

// Every distinct "boundary=" value (1 to 200 characters) in the text, first occurrence first.
std::vector<std::string> find_boundaries(std::string_view raw_text);
// The first "boundary=" value in one field's text (valid UTF-8), as find_boundaries reads it.
std::optional<std::string> boundary_parameter(std::string_view field_text);

struct LeakCut {
  std::string text;
  bool cut = false;
};
// Ends the body before the first line that is a boundary of the message, or a MIME header line
// followed by another one.
LeakCut cut_mime_leak(std::string text, const std::vector<std::string>& boundaries);

// At least 80 % of the words are runs of 24 or more base64 characters.
bool looks_like_raw_base64(std::string_view text);

}  // namespace pellacrest::email_parser
