// The locale tables as embedded at build time from web/locales (one JSON text per language,
// in the language list's order). Generated; the build has already checked every table.
#pragma once

#include <span>
#include <string_view>

namespace pellacrest::receiver {

struct EmbeddedLocale {
  std::string_view code;
  std::string_view json;
};

std::span<const EmbeddedLocale> embedded_locales();

}  // namespace pellacrest::receiver
