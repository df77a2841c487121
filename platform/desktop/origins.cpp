#include "platform/desktop/origins.hpp"

#include <fmt/format.h>

namespace pellacrest::platform::desktop {

std::string app_origin() { return fmt::format("{}://{}", kAppScheme, kHost); }
std::string command_origin() { return fmt::format("{}://{}", kCommandScheme, kHost); }
std::string asset_origin() { return fmt::format("{}://{}", kAssetScheme, kHost); }

std::string app_url(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return fmt::format("{}/{}", app_origin(), page);
}

bool is_app_url(std::string_view url) {
  const std::string prefix = fmt::format("{}://{}", kAppScheme, kHost);
  if (url.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = url.substr(prefix.size());
  // The authority must end right after the host: a path, a query, a fragment or nothing.
  // "pellacrest-app://localhost.evil/" or "…://localhost:80@x/" are not ours.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace pellacrest::platform::desktop
