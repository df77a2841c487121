// Showing a received file to the person: in its folder with the item selected (the file
// manager's org.freedesktop.FileManager1.ShowItems, else the folder through GIO's default
// handler), or opened with its default program. A recording fake stands in for tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellacrest::platform::reveal {

class FileReveal {
 public:
  virtual ~FileReveal() = default;
  // Failure: "file manager failed: <reason>".
  virtual std::expected<void, std::string> show_in_folder(const std::filesystem::path& path) = 0;
  // Failure: "open path failed: <reason>".
  virtual std::expected<void, std::string> open(const std::filesystem::path& path) = 0;
};

class DesktopFileReveal final : public FileReveal {
 public:
  std::expected<void, std::string> show_in_folder(const std::filesystem::path& path) override;
  std::expected<void, std::string> open(const std::filesystem::path& path) override;
};

class FakeFileReveal final : public FileReveal {
 public:
  std::expected<void, std::string> show_in_folder(const std::filesystem::path& path) override {
    calls.push_back("show " + path.string());
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::expected<void, std::string> open(const std::filesystem::path& path) override {
    calls.push_back("open " + path.string());
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<std::string> calls;
  std::optional<std::string> failure;
};

}  // namespace pellacrest::platform::reveal
