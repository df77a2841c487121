// Removes hidden and tiny images (tracking pixels) from HTML by a plain scan over the text,
// before and after the allow-list sanitiser: an image hidden only by inline CSS would otherwise
// survive once the sanitiser drops the style attribute.
#pragma once

#include <string>
#include <string_view>

namespace pellacrest::email_parser {

std::string strip_hidden_images(std::string_view html);
// The same on a text the caller gives up, stripped in its own buffer (the sanitiser's output).
std::string strip_hidden_images(std::string&& html);
// Keeps a call with a literal from being ambiguous between the two.
std::string strip_hidden_images(const char* html);
// A CSS or attribute size meaning an invisible image: 0 to 1 px, or exactly 0 in rem/em/pt/%.
bool is_tiny_size(std::string_view value);
// Decodes "&#NN;", "&#xHH;" and "&colon;" only (what hides "display:none" from a naive check).
std::string decode_char_refs(std::string_view value);

}  // namespace pellacrest::email_parser
