// Mail text goes to models wrapped in <untrusted_email> tags; a text that holds such a tag
// itself could close the wrapping early, so every tag naming untrusted_email is replaced first.
#pragma once

#include <string>
#include <string_view>

namespace pellacrest::ai {

// Replaces "<untrusted_email>", "</ UNTRUSTED-email >", "<untrusted email attr=1>" and the
// like by "[untrusted_email tag removed]"; a word going on after "email" is no such tag.
std::string neutralise_email_tags(std::string_view text);

}  // namespace pellacrest::ai
