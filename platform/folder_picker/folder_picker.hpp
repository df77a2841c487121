// The folder picker: a GTK folder chooser run on the framework's main thread; with the
// headless framework there is no picker and every pick answers none. A fake answers what a
// test set.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellacrest::platform::desktop {
class App;
}

namespace pellacrest::platform::folder_picker {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // The chosen folder; none when cancelled or no picker can be shown. Blocks until closed, so
  // never call it from the main thread's own tasks.
  virtual std::optional<std::filesystem::path> pick(std::string_view title, const std::filesystem::path& start) = 0;
};

class GtkFolderPicker final : public FolderPicker {
 public:
  explicit GtkFolderPicker(desktop::App& app) : app_(app) {}
  std::optional<std::filesystem::path> pick(std::string_view title, const std::filesystem::path& start) override;

 private:
  desktop::App& app_;
};

class FakeFolderPicker final : public FolderPicker {
 public:
  std::optional<std::filesystem::path> pick(std::string_view title, const std::filesystem::path& start) override {
    calls.push_back({std::string(title), start});
    return answer;
  }
  struct Call {
    std::string title;
    std::filesystem::path start;
  };
  std::vector<Call> calls;
  std::optional<std::filesystem::path> answer;
};

}  // namespace pellacrest::platform::folder_picker
