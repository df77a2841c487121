// Small text operations the e-mail and draft commands share: thread keys, message-id cores,
// simple ids and the address comparison.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellacrest::hub {

std::string join_with_colon(std::string_view a, std::string_view b);

// (channel account id, thread id) of "ch_...:<thread id>"; none when the part before the first
// ":" does not begin with "ch_" or nothing follows it.
std::optional<std::pair<std::string, std::string>> thread_key_split(std::string_view key);

// The text when it has 1 to 64 characters, the first a-z or 0-9, the others a-z, 0-9 or "_".
std::optional<std::string> parse_simple_id(std::string_view text);

// White space trimmed from both ends, then every leading and trailing "<" and ">".
std::string trim_then_check(std::string_view text);

// Equal once trimmed, ASCII letters compared without case.
bool addresses_match(std::string_view a, std::string_view b);

}  // namespace pellacrest::hub
