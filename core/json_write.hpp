// Writing JSON text from ordered_json values in the two layouts the program uses: compact (no
// whitespace) and indented (two spaces per level, "name": value, empty containers as "[]"/"{}").
// Member order is kept; only '"', '\' and control characters are escaped; invalid UTF-8 in a
// text becomes U+FFFD instead of failing. Records with a member table are written from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace pellacrest::core {

std::string json_write_compact(const nlohmann::ordered_json& value);
std::string json_write_indented(const nlohmann::ordered_json& value);

// Appends one JSON string literal (quotes included) with the escapes above.
void json_append_string(std::string& out, std::string_view text);

// A record as a JSON object, from the member table it is read with, so that names and presence
// rules cannot drift apart (the writing rules are listed in core/json_read.hpp).
template <json_detail::PlainRecord T>
nlohmann::ordered_json write_json_value(const T& record) {
  return json_detail::write_record(T::json_record().desc(), &record);
}

// For writers without a table: sets `name` only when there is a value.
template <class V>
void put_opt(nlohmann::ordered_json& object, const char* name, const std::optional<V>& value) {
  if (value) object[name] = *value;
}

}  // namespace pellacrest::core
