#include "platform/desktop/notification.hpp"

#include <mutex>

#include <libnotify/notify.h>

namespace pellacrest::platform::desktop {

namespace {

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* it = caps; it != nullptr; it = it->next) {
    if (std::string_view(static_cast<const char*>(it->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

void show_notification(std::string_view app_name, std::string_view title, std::string_view body) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init(std::string(app_name).c_str())) return;
  const std::string text = server_reads_markup() ? escape_notification_markup(body) : std::string(body);
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), text.c_str(), nullptr);
  if (n == nullptr) return;
  GError* error = nullptr;
  if (!notify_notification_show(n, &error) && error != nullptr) g_error_free(error);
  g_object_unref(n);
}

}  // namespace pellacrest::platform::desktop
