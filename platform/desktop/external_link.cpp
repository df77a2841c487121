/*
 * Asks GIO to open a URI and turns a failure into its error text.
 */
#include "platform/desktop/external_link.hpp"

#include <gio/gio.h>

namespace pellacrest::platform::desktop {

std::optional<std::string> launch_default_for_uri(std::string_view uri) {
  // The copy is needed because a string_view need not be null-terminated.
  const std::string text(uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) return std::nullopt;
  std::string message = error != nullptr ? error->message : "no handler";
  if (error != nullptr) g_error_free(error);
  return message;
}

}  // namespace pellacrest::platform::desktop
