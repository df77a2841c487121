// The gtk backend's tray icon: a StatusNotifierItem through libayatana-appindicator. Hosts load
// the picture from a PNG file by name and cache it by that name, so every picture gets a file of
// its own in a 0700 folder of the user's runtime directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/desktop/tray.hpp"

namespace pellacrest::platform::desktop {

namespace {

namespace fs = std::filesystem;

// $XDG_RUNTIME_DIR/pellacrest-tray, else /tmp/pellacrest-tray-<uid>; refused unless it is our own
// directory (no symlink) with mode 0700.
std::optional<fs::path> picture_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path folder = runtime != nullptr && runtime[0] == '/' ? fs::path(runtime) / "pellacrest-tray"
                                                             : fs::path(fmt::format("/tmp/pellacrest-tray-{}", ::getuid()));
  ::mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0777) != 0700) {
    return std::nullopt;
  }
  return folder;
}

bool write_private_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  const fs::path tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != bytes.size() || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

class GtkTray final : public TrayIcon {
 public:
  GtkTray(App& app, TrayDef tray_def, fs::path folder)
      : app_(app), id_(tray_def.id), folder_(std::move(folder)), on_menu_(std::move(tray_def.on_menu)),
        activate_item_(std::move(tray_def.activate_item)) {}

  ~GtkTray() override {
    if (indicator_ != nullptr) {
      // The target belongs to the menu the indicator drops first; it must not look at it after.
      app_indicator_set_secondary_activate_target(indicator_, nullptr);
      g_object_unref(indicator_);
    }
    for (const auto& file : files_) ::unlink(file.c_str());
  }

  // Main thread.
  std::optional<std::string> start(TrayDef& tray_def) {
    auto name = write_picture(tray_def.picture);
    if (!name) return "the tray picture cannot be written";
    theme_search_path_add(folder_);
    indicator_ = app_indicator_new_with_path(id_.c_str(), name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             folder_.c_str());
    if (indicator_ == nullptr) return "the tray icon cannot be created";
    app_indicator_set_title(indicator_, tray_def.tooltip.c_str());
    install_menu(tray_def.menu);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return std::nullopt;
  }

  const std::string& id() const override { return id_; }

  bool set_picture(TrayPicture picture) override {
    bool ok = false;
    app_.run_and_wait([&] {
      auto name = write_picture(picture);
      if (!name) return;
      app_indicator_set_icon_full(indicator_, name->c_str(), id_.c_str());
      ok = true;
    });
    return ok;
  }

  bool set_tooltip(std::string tooltip) override {
    app_.run_and_wait([&] { app_indicator_set_title(indicator_, tooltip.c_str()); });
    return true;
  }

  bool set_menu(std::vector<TrayMenuItem> menu) override {
    app_.run_and_wait([&] { install_menu(menu); });
    return true;
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pellacrest-id"));
    // Hosts send clicks over D-Bus and dbusmenu activates insensitive items too.
    if (id == nullptr || !self->on_menu_ || !gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
    try {
      self->on_menu_(id);
    } catch (...) {
      // A failing menu action must not take the event loop down.
    }
  }

  GtkWidget* build_menu(const std::vector<TrayMenuItem>& entries, GtkWidget*& activate_widget) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
      GtkWidget* widget = nullptr;
      switch (entry.kind) {
        case TrayMenuItem::Kind::separator:
          widget = gtk_separator_menu_item_new();
          break;
        case TrayMenuItem::Kind::submenu:
          widget = gtk_menu_item_new_with_label(entry.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(entry.entries, activate_widget));
          break;
        case TrayMenuItem::Kind::check:
          widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
          // Set before the handler is connected, so showing the state is never a choice.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked ? TRUE : FALSE);
          break;
        case TrayMenuItem::Kind::item:
          widget = gtk_menu_item_new_with_label(entry.label.c_str());
          gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
          break;
      }
      if (widget == nullptr) continue;
      if (entry.kind == TrayMenuItem::Kind::item || entry.kind == TrayMenuItem::Kind::check) {
        g_object_set_data_full(G_OBJECT(widget), "pellacrest-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&GtkTray::on_activate), this);
        if (entry.id == activate_item_) activate_widget = widget;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
  }

  void install_menu(const std::vector<TrayMenuItem>& entries) {
    GtkWidget* activate_widget = nullptr;
    GtkWidget* menu = build_menu(entries, activate_widget);
    gtk_widget_show_all(menu);
    // The indicator takes the menu over and drops the one it held, with the old target in it:
    // it would still look at that widget when given the new one.
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator_, activate_widget);
  }

  // Without a tray host the indicator shows a status icon and looks for our folder in the icon
  // theme's search path, reading past the end of that list when the folder is not in it yet.
  static void theme_search_path_add(const fs::path& folder) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    std::error_code ec;
    const fs::path canonical = fs::canonical(folder, ec);
    for (const fs::path& form : {folder, ec ? folder : canonical}) {
      gchar** paths = nullptr;
      gint count = 0;
      gtk_icon_theme_get_search_path(theme, &paths, &count);
      bool present = false;
      for (gint i = 0; i < count && !present; ++i) present = form == paths[i];
      g_strfreev(paths);
      if (!present) gtk_icon_theme_append_search_path(theme, form.c_str());
    }
  }

  // The icon name (file name without ".png") of a new file holding the picture.
  std::optional<std::string> write_picture(const TrayPicture& picture) {
    auto png = tray_picture_png(picture);
    if (!png) return std::nullopt;
    std::string name = fmt::format("{}-{}-{}", id_, ::getpid(), ++pictures_);
    fs::path file = folder_ / (name + ".png");
    if (!write_private_file(file, *png)) return std::nullopt;
    files_.push_back(file);
    // The host may still be loading the previous picture; older ones can go.
    while (files_.size() > 2) {
      ::unlink(files_.front().c_str());
      files_.erase(files_.begin());
    }
    return name;
  }

  App& app_;
  const std::string id_;
  const fs::path folder_;
  std::function<void(std::string_view)> on_menu_;
  std::string activate_item_;
  AppIndicator* indicator_ = nullptr;  // main thread only
  std::uint64_t pictures_ = 0;         // main thread only
  std::vector<fs::path> files_;        // main thread only
};

}  // namespace

std::shared_ptr<TrayIcon> make_gtk_tray(App& app, TrayDef tray_def, std::string& error) {
  auto folder = picture_folder();
  if (!folder) {
    error = "no private runtime folder for the tray picture";
    return nullptr;
  }
  auto tray = std::make_shared<GtkTray>(app, tray_def, *folder);
  std::optional<std::string> failed;
  app.run_and_wait([&] { failed = tray->start(tray_def); });
  if (failed) {
    error = *failed;
    return nullptr;
  }
  return tray;
}

}  // namespace pellacrest::platform::desktop
