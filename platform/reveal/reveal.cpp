/*
 * Turns paths into file URIs and hands them to the desktop through GIO. Showing a file first asks
 * the file manager over D-Bus and, if that gives no reply, opens the parent folder with its
 * default handler; opening a file goes straight to the default handler. The calls are synchronous
 * and keep no state between them.
 */
#include "platform/reveal/reveal.hpp"

#include <gio/gio.h>

#include <memory>

#include "platform/dbus/private_bus.hpp"

namespace pellacrest::platform::reveal {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

std::expected<void, std::string> launch_default(const std::string& uri, const char* failure_prefix) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    ErrorPtr error(raw);
    return std::unexpected(std::string(failure_prefix) + (error ? error->message : "unknown error"));
  }
  return {};
}

// ShowItems on the session bus; false when no file manager answers.
bool show_items(const std::string& uri) {
  GDBusConnection* bus = dbus::dbus_connect_private(G_BUS_TYPE_SESSION);
  if (bus == nullptr) return false;
  const char* uris[] = {uri.c_str(), nullptr};
  GError* raw = nullptr;
  // The call consumes the floating argument variant, so it needs no unref; the wait for a reply
  // ends after 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
  // Owns the error before the early return below, so a failed call frees it too.
  ErrorPtr call_error(raw);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

std::expected<void, std::string> DesktopFileReveal::show_in_folder(const std::filesystem::path& path) {
  // The reason for a D-Bus failure is dropped; callers only see an error from the fallback.
  if (show_items(file_uri(path))) return {};
  return launch_default(file_uri(path.parent_path()), "file manager failed: ");
}

std::expected<void, std::string> DesktopFileReveal::open(const std::filesystem::path& path) {
  return launch_default(file_uri(path), "open path failed: ");
}

}  // namespace pellacrest::platform::reveal
