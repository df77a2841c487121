// A bench's scratch folder, removed on every way out, failures included.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace pellacrest::bench {

struct ScratchFolder {
  std::filesystem::path path;
  explicit ScratchFolder(std::filesystem::path p) : path(std::move(p)) { std::filesystem::create_directories(path); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace pellacrest::bench
