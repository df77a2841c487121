// Writing JSON text from ordered_json values in the two layouts the program uses: compact (no
// whitespace) and indented (two spaces per level, "name": value, empty containers as "[]"/"{}").
// Member order is kept; only '"', '\' and control characters are escaped; invalid UTF-8 in a
// text becomes U+FFFD instead of failing.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellacrest::core {

std::string json_write_compact(const nlohmann::ordered_json& value);
std::string json_write_indented(const nlohmann::ordered_json& value);

// Appends one JSON string literal (quotes included) with the escapes above.
void json_append_string(std::string& out, std::string_view text);

}  // namespace pellacrest::core
