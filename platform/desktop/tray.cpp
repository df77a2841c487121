/*
 * Builds tray icons and keeps them in the app's state under a key made from their id, which is how
 * they are found later and how a duplicate id is refused. The headless icon holds its definition
 * under a mutex; a click looks the item up there, then runs the menu handler on the main thread.
 * The last function encodes a picture as PNG, independent of the icons.
 */
#include "platform/desktop/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace pellacrest::platform::desktop {

// The gtk backend's icon (tray_gtk.cpp).
std::shared_ptr<TrayIcon> make_gtk_tray(App& app, TrayDef tray_def, std::string& error);

namespace {

std::string state_key(std::string_view id) { return "tray:" + std::string(id); }

// Searches depth first and returns the first match. For "mute" in a menu of item "open" and a
// submenu holding check "mute", it passes "open", descends and returns the check entry. Submenus
// and separators themselves don't match. The pointer refers into `menu`, so it is good only while
// that menu stays unchanged.
const TrayMenuItem* find_item(const std::vector<TrayMenuItem>& menu, std::string_view id) {
  for (const auto& entry : menu) {
    if (entry.kind == TrayMenuItem::Kind::submenu) {
      if (const auto* found = find_item(entry.entries, id)) return found;
    } else if (entry.kind != TrayMenuItem::Kind::separator && entry.id == id) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

TrayMenuItem TrayMenuItem::item(std::string id, std::string label, bool enabled) {
  return TrayMenuItem{Kind::item, std::move(id), std::move(label), enabled, false, {}};
}
TrayMenuItem TrayMenuItem::check(std::string id, std::string label, bool checked) {
  return TrayMenuItem{Kind::check, std::move(id), std::move(label), true, checked, {}};
}
TrayMenuItem TrayMenuItem::submenu(std::string label, std::vector<TrayMenuItem> entries) {
  return TrayMenuItem{Kind::submenu, {}, std::move(label), true, false, std::move(entries)};
}
TrayMenuItem TrayMenuItem::separator() { return TrayMenuItem{Kind::separator, {}, {}, true, false, {}}; }

std::optional<std::string> build_tray_icon(App& app, TrayDef tray_def) {
  // Built before `tray_def` is moved away, since the key is needed again at the end.
  const std::string key = state_key(tray_def.id);
  if (app.has_state(key)) return "a tray icon with id `" + tray_def.id + "` exists";
  std::shared_ptr<TrayIcon> icon;
  if (app.backend() == BackendKind::gtk) {
    std::string error;
    icon = make_gtk_tray(app, std::move(tray_def), error);
    if (!icon) return error;
  } else {
    icon = std::make_shared<HeadlessTray>(app, std::move(tray_def));
  }
  app.manage<TrayIcon>(key, std::move(icon));
  return std::nullopt;
}

std::shared_ptr<TrayIcon> find_tray_icon_by_id(App& app, std::string_view id) {
  return app.state<TrayIcon>(state_key(id));
}

// `id_` is declared before `def_`, so the id is copied before the definition is moved. Being
// const, it can be returned by reference without the lock.
HeadlessTray::HeadlessTray(App& app, TrayDef tray_def) : app_(app), id_(tray_def.id), def_(std::move(tray_def)) {}

bool HeadlessTray::set_picture(TrayPicture picture) {
  std::lock_guard lock(mutex_);
  def_.picture = std::move(picture);
  return true;
}

bool HeadlessTray::set_tooltip(std::string tooltip) {
  std::lock_guard lock(mutex_);
  def_.tooltip = std::move(tooltip);
  return true;
}

bool HeadlessTray::set_menu(std::vector<TrayMenuItem> menu) {
  std::lock_guard lock(mutex_);
  def_.menu = std::move(menu);
  return true;
}

TrayPicture HeadlessTray::picture() const {
  std::lock_guard lock(mutex_);
  return def_.picture;
}

std::string HeadlessTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return def_.tooltip;
}

std::vector<TrayMenuItem> HeadlessTray::menu() const {
  std::lock_guard lock(mutex_);
  return def_.menu;
}

// False when the item is unknown or disabled, or no handler is set. A check item's `checked` flag
// isn't toggled here; that takes a new menu through set_menu().
bool HeadlessTray::click(std::string_view item_id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    const TrayMenuItem* item = find_item(def_.menu, item_id);
    if (item == nullptr || !item->enabled || !def_.on_menu) return false;
    handler = def_.on_menu;
  }
  // Outside the lock: the handler may replace the menu.
  app_.run_and_wait([&] { handler(item_id); });
  return true;
}

bool HeadlessTray::activate() {
  std::string item;
  {
    std::lock_guard lock(mutex_);
    // Copied so the lock can be released first: click() takes the same mutex, which is not
    // recursive.
    item = def_.activate_item;
  }
  return !item.empty() && click(item);
}

std::optional<std::vector<std::uint8_t>> tray_picture_png(const TrayPicture& picture) {
  // The byte count must match exactly: a 16 by 16 picture needs 1024. Widening to size_t first
  // keeps the product from overflowing int.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4) {
    return std::nullopt;
  }
  // The pixbuf borrows the picture's bytes without copying them, so `picture` must outlive it; it
  // is released before this function returns.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, picture.width,
                                               picture.height, picture.width * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return std::nullopt;
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  // Copied into the vector because the buffer belongs to GLib and must go back through g_free.
  std::vector<std::uint8_t> png(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return png;
}

}  // namespace pellacrest::platform::desktop
