/*
 * Picks the backend at startup: gtk when a display is named in the environment and GTK can open
 * it, headless otherwise.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtk/gtk.h>

#include "platform/desktop/desktop_app.hpp"
#include "platform/desktop/gtk_backend.hpp"
#include "platform/desktop/headless_backend.hpp"

namespace pellacrest::platform::desktop {

std::unique_ptr<App> make_app(AppConfig config, int& argc, char**& argv) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to an empty string counts as unset.
  bool has_display = (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
#ifdef PELLACREST_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) GtkApp::allow_automation();
  }
#endif
  // GTK isn't initialised when no display is named. It removes the options it recognises from
  // `argc` and `argv`, which is why both are references.
  if (has_display && gtk_init_check(&argc, &argv)) {
    return std::make_unique<GtkApp>(std::move(config));
  }
  std::fprintf(stderr, "[desktop] no display can be opened; running on the headless backend\n");
  return std::make_unique<HeadlessApp>(std::move(config));
}

}  // namespace pellacrest::platform::desktop
