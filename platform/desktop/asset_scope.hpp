// The asset protocol: local files under the folders granted at run time, served to our pages as
// pellacrest-asset://localhost/<percent-encoded absolute path>. The scope holds the print folder
// and one save folder that each grant replaces; a requested file is made canonical and served
// only when it lies under a granted canonical folder, so a symlink out of a folder is refused.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::platform::desktop {

class AssetScope {
 public:
  // Canonical folders only; false when the folder cannot be made canonical (it stays as it was).
  bool set_print_folder(const std::filesystem::path& folder);
  bool set_save_folder(const std::filesystem::path& folder);

  // The canonical file a request path ("/" + the encoded absolute path) names, when it exists,
  // is a regular file and lies under a granted folder.
  std::optional<std::filesystem::path> resolve(std::string_view request_path) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> print_folder_;  // guarded by mutex_
  std::optional<std::filesystem::path> save_folder_;   // guarded by mutex_
};

// The managed-state key under which the gtk backend finds the app's scope.
inline constexpr std::string_view kAssetScopeState = "asset_scope";

// The asset URL of an absolute path (the global API object's convertFileSrc does the same).
std::string asset_url_for(const std::filesystem::path& path);

}  // namespace pellacrest::platform::desktop
