// One tray icon per id: a picture, a tooltip and a menu that is replaced as a whole. The gtk
// backend registers a StatusNotifierItem (libayatana-appindicator); the headless backend keeps
// an in-memory tray that tests read and click. The framework keeps each icon for the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::platform::desktop {

// One entry of a tray menu description.
struct TrayMenuItem {
  enum class Kind { item, check, submenu, separator };
  Kind kind = Kind::item;
  std::string id;     // item and check item
  std::string label;  // all but separator
  bool enabled = true;
  bool checked = false;
  std::vector<TrayMenuItem> entries;  // submenu

  static TrayMenuItem item(std::string id, std::string label, bool enabled);
  static TrayMenuItem check(std::string id, std::string label, bool checked);
  static TrayMenuItem submenu(std::string label, std::vector<TrayMenuItem> entries);
  static TrayMenuItem separator();
  bool operator==(const TrayMenuItem&) const = default;
};

// An RGBA picture, row by row, 4 bytes a pixel.
struct TrayPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayDef {
  std::string id;
  TrayPicture picture;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // Called on the main thread with the id of a chosen item.
  std::function<void(std::string_view id)> on_menu;
  // A host's activation of the icon itself (a StatusNotifierItem has no left click of its own:
  // its secondary activation is mapped onto this menu item id).
  std::string activate_item;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Any thread; the change is made on the main thread. False when the platform refused it.
  virtual bool set_picture(TrayPicture picture) = 0;
  virtual bool set_tooltip(std::string tooltip) = 0;
  virtual bool set_menu(std::vector<TrayMenuItem> menu) = 0;
};

// Builds the icon for the app's backend and keeps it in the app; the error text on failure
// (an id already in use, no session bus for the item).
std::optional<std::string> build_tray_icon(App& app, TrayDef tray_def);
// The icon with that id, or null.
std::shared_ptr<TrayIcon> find_tray_icon_by_id(App& app, std::string_view id);

// The headless backend's icon, as tests see it.
class HeadlessTray final : public TrayIcon {
 public:
  HeadlessTray(App& app, TrayDef tray_def);
  const std::string& id() const override { return id_; }
  bool set_picture(TrayPicture picture) override;
  bool set_tooltip(std::string tooltip) override;
  bool set_menu(std::vector<TrayMenuItem> menu) override;

  TrayPicture picture() const;
  std::string tooltip() const;
  std::vector<TrayMenuItem> menu() const;
  // A click on an item as the user makes it, handled on the main thread: only enabled items of
  // the current menu answer.
  bool click(std::string_view item_id);
  // The host's activation of the icon itself.
  bool activate();

 private:
  App& app_;
  const std::string id_;
  mutable std::mutex mutex_;
  TrayDef def_;  // guarded by mutex_
};

// Writes an RGBA picture as PNG bytes (for hosts that load icons from files).
std::optional<std::vector<std::uint8_t>> tray_picture_png(const TrayPicture& picture);

}  // namespace pellacrest::platform::desktop
