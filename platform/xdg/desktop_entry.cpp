/*
 * Builds desktop entry text in two escaping layers. Exec values are quoted first by the argument
 * and program helpers, then desktop_entry_text escapes each value again while writing its line.
 * Callers therefore pass values without the second layer, or it would be applied twice.
 */
#include "platform/xdg/desktop_entry.hpp"

namespace pellacrest::platform::xdg {

std::string desktop_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    // One backslash in a path becomes two here and four in the file, once desktop_string_value has
    // doubled both.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string desktop_exec_program(std::string_view path) {
  std::string quoted = desktop_exec_argument(path);
  if (path.find('%') == std::string_view::npos) return quoted;
  return "/usr/bin/env " + quoted;
}

std::string desktop_string_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Only a space at index 0 needs the escape.
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string desktop_entry_text(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string out = "[Desktop Entry]\n";
  for (const auto& [key, value] : keys) {
    out += key;
    out += '=';
    out += desktop_string_value(value);
    out += '\n';
  }
  return out;
}

}  // namespace pellacrest::platform::xdg
