/*
 * Sends a notification through libnotify and, if that fails, reconnects and tries one more time.
 * Before both attempts it asks the service whether bodies are markup, and escapes the body if so.
 */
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
  // The caller owns the list and its strings, so both are freed.
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands written here aren't escaped again.
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

void show_notification(std::string_view app_name, std::string_view title, std::string_view body) {
  // libnotify's connection is shared by the whole process; without the lock, the uninit below
  // could pull it away from another thread's notification.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init(std::string(app_name).c_str())) return;
  const std::string text = server_reads_markup() ? escape_notification_markup(body) : std::string(body);
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), text.c_str(), nullptr);
  if (n == nullptr) return;
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  g_clear_error(&error);
  g_object_unref(n);
  if (shown) return;
  // libnotify keeps its proxy on the unique name of the service it first reached, so after the
  // service restarts every notification fails; start over with a fresh connection once.
  notify_uninit();
  if (!notify_init(std::string(app_name).c_str())) return;
  // Asked again because the restarted service may differ in what it supports.
  const std::string retry_text = server_reads_markup() ? escape_notification_markup(body) : std::string(body);
  NotifyNotification* again = notify_notification_new(std::string(title).c_str(), retry_text.c_str(), nullptr);
  if (again == nullptr) return;
  if (!notify_notification_show(again, &error)) g_clear_error(&error);
  g_object_unref(again);
}

}  // namespace pellacrest::platform::desktop
