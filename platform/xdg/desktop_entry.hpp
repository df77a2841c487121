// Desktop Entry files (the freedesktop.org format that launchers, autostart and MIME handler
// look-ups read): one [Desktop Entry] group with keys in the given order, string values
// escaped, and Exec arguments quoted so that any path survives the launcher's parsing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellacrest::platform::xdg {

// One Exec argument as the launcher must see it: double-quoted, with `"`, `` ` ``, `$` and `\`
// escaped by a backslash and `%` doubled (a lone `%` would be a field code).
std::string desktop_exec_argument(std::string_view argument);

// The program part of an Exec value. GLib checks that the program exists before it undoes
// the `%%`, so a path holding `%` is started through /usr/bin/env, which the check finds.
std::string desktop_exec_program(std::string_view path);

// A string value with the format's escapes: `\\`, `\n`, `\t`, `\r`, and `\s` for a leading
// space. Applied to every value, Exec included, after the quoting above.
std::string desktop_string_value(std::string_view value);

// "[Desktop Entry]\n" and one "key=value\n" line per pair, values escaped.
std::string desktop_entry_text(const std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace pellacrest::platform::xdg
