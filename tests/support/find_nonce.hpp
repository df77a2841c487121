// Finds the decimal nonce a served page carries after `marker` (e.g. `nonce="`), for tests that
// check the page and its Content-Security-Policy agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::testing {

inline std::optional<std::string> find_nonce(std::string_view page, std::string_view marker = "nonce=\"") {
  for (auto at = page.find(marker); at != std::string_view::npos; at = page.find(marker, at + 1)) {
    auto start = at + marker.size();
    auto end = start;
    while (end < page.size() && page[end] >= '0' && page[end] <= '9') ++end;
    if (end > start && end < page.size() && page[end] == '"') return std::string(page.substr(start, end - start));
  }
  return std::nullopt;
}

}  // namespace pellacrest::testing
