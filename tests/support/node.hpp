// Running Node reference scripts from tests: where node is, shell quoting for popen, and the
// whole standard output of one command.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace pellacrest::testing {

// Empty when no node is installed.
inline std::string find_node() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return {};
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Everything the command writes to standard output; empty when it cannot be started.
inline std::string capture_stdout(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string text;
  if (!pipe) return text;
  char buf[8192];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, pipe.get())) > 0) text.append(buf, got);
  return text;
}

}  // namespace pellacrest::testing
