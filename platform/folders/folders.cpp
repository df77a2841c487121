/*
 * Builds folder paths from environment variables, GLib or /proc, and answers none where the source
 * gives no usable path. Nothing here creates a folder or checks that one exists. The two XDG homes
 * share one rule, the variable first and then $HOME, and the log folder is built on the data
 * folder, so without a data home both are none.
 */
#include "platform/folders/folders.hpp"

#include <cstdlib>
#include <system_error>

#include <glib.h>

namespace pellacrest::platform::folders {

namespace fs = std::filesystem;

namespace {

// An empty Getenv means the process environment.
std::optional<fs::path> absolute_var(const Getenv& getenv, const char* name) {
  const char* value = getenv ? getenv(name) : std::getenv(name);
  // The XDG rules ignore relative values; an empty one is unset.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// With XDG_DATA_HOME=data and HOME=/home/u the relative value is skipped and the answer is
// /home/u/.local/share.
std::optional<fs::path> xdg_home(const Getenv& getenv, const char* name, const char* below_home) {
  if (auto set = absolute_var(getenv, name)) return set;
  if (auto home = absolute_var(getenv, "HOME")) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> xdg_data_home(const Getenv& getenv) {
  return xdg_home(getenv, "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> xdg_config_home(const Getenv& getenv) {
  return xdg_home(getenv, "XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> home_folder_from(const Getenv& getenv) { return absolute_var(getenv, "HOME"); }

SystemFolders::SystemFolders(std::string identifier, Getenv getenv)
    : identifier_(std::move(identifier)), getenv_(std::move(getenv)) {}

std::optional<fs::path> SystemFolders::data_folder() const {
  auto home = xdg_data_home(getenv_);
  if (!home) return std::nullopt;
  return *home / identifier_;
}

std::optional<fs::path> SystemFolders::log_folder() const {
  auto data = data_folder();
  if (!data) return std::nullopt;
  return *data / "logs";
}

std::optional<fs::path> SystemFolders::downloads_folder() const {
  // GLib reads user-dirs.dirs once per process and keeps the answer.
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // GLib's answer does not go through getenv_; only the fallback does. It is null when no such
  // directory is configured.
  if (dir != nullptr && dir[0] == '/') return fs::path(dir);
  return home_folder();
}

std::optional<fs::path> SystemFolders::home_folder() const { return home_folder_from(getenv_); }

std::optional<fs::path> SystemFolders::resource_folder() const {
  std::error_code ec;
  // The link names the running executable whatever the working directory is; the error_code form
  // turns a failed read into none instead of an exception.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::vector<fs::path> path_scope_forms(const fs::path& path) { return {path}; }

}  // namespace pellacrest::platform::folders
