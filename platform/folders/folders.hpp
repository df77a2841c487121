// Where the program keeps and finds things on this desktop: the per-user data folder (the XDG
// data home joined with the application identifier), its log folder, the user's Downloads and
// home folders and the folder of the executable. The system form reads the XDG variables and
// $HOME only (no password-database look-up), so a session without them has no data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellacrest::platform::folders {

using Getenv = std::function<const char*(const char*)>;

// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share when $HOME is absolute.
std::optional<std::filesystem::path> xdg_data_home(const Getenv& getenv = nullptr);
// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config when $HOME is absolute.
std::optional<std::filesystem::path> xdg_config_home(const Getenv& getenv = nullptr);
// $HOME when set and absolute.
std::optional<std::filesystem::path> home_folder_from(const Getenv& getenv = nullptr);

class Folders {
 public:
  virtual ~Folders() = default;
  // The application data folder; none when the session names no data home.
  virtual std::optional<std::filesystem::path> data_folder() const = 0;
  // "<data folder>/logs".
  virtual std::optional<std::filesystem::path> log_folder() const = 0;
  virtual std::optional<std::filesystem::path> downloads_folder() const = 0;
  virtual std::optional<std::filesystem::path> home_folder() const = 0;
  // The folder that holds the executable.
  virtual std::optional<std::filesystem::path> resource_folder() const = 0;
};

class SystemFolders final : public Folders {
 public:
  explicit SystemFolders(std::string identifier, Getenv getenv = nullptr);
  std::optional<std::filesystem::path> data_folder() const override;
  std::optional<std::filesystem::path> log_folder() const override;
  // The XDG user directory for downloads (user-dirs.dirs, through GLib), else $HOME.
  std::optional<std::filesystem::path> downloads_folder() const override;
  std::optional<std::filesystem::path> home_folder() const override;
  std::optional<std::filesystem::path> resource_folder() const override;

 private:
  std::string identifier_;
  Getenv getenv_;
};

// Answers what a test set.
class FakeFolders final : public Folders {
 public:
  std::optional<std::filesystem::path> data, downloads, home, resource;
  std::optional<std::filesystem::path> data_folder() const override { return data; }
  std::optional<std::filesystem::path> log_folder() const override {
    return data ? std::optional(*data / "logs") : std::nullopt;
  }
  std::optional<std::filesystem::path> downloads_folder() const override { return downloads; }
  std::optional<std::filesystem::path> home_folder() const override { return home; }
  std::optional<std::filesystem::path> resource_folder() const override { return resource; }
};

// The forms under which a folder is granted to the asset protocol. Linux paths have a single
// form: the path itself.
std::vector<std::filesystem::path> path_scope_forms(const std::filesystem::path& path);

}  // namespace pellacrest::platform::folders
