// Desktop notifications through the session's notification service (libnotify). Both
// backends use it; every failure (no bus, no service) is ignored.
#pragma once

#include <string>
#include <string_view>

namespace pellacrest::platform::desktop {

// Shows one notification under `app_name`. The body carries senders' file names, so it is
// escaped when the service reads bodies as markup.
void show_notification(std::string_view app_name, std::string_view title, std::string_view body);

// "&", "<" and ">" as entities, for a body the service reads as markup.
std::string escape_notification_markup(std::string_view text);

}  // namespace pellacrest::platform::desktop
