// The threads of this process by name, as /proc/self/task/<tid>/comm shows them: a test sees
// that an owner's thread is gone once the owner stopped.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace pellacrest::testing {

inline int threads_named(std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace pellacrest::testing
