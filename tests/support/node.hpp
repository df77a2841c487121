// Running Node reference scripts from tests: where node and the test tools are, shell quoting
// for popen, and the whole standard output of one command.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// The npm test tools, installed by scripts/install-deps.
inline std::filesystem::path node_modules_dir() {
  return std::filesystem::path(PELLACREST_SOURCE_DIR) / "tests/node/node_modules";
}

inline bool node_package_installed(const std::string& name) {
  return std::filesystem::exists(node_modules_dir() / name / "package.json");
}

// Runs `node script node_modules args...` and returns its standard output (with its errors too
// when `with_stderr`, so a failing comparison shows why).
inline std::string run_node_script(const std::filesystem::path& script, const std::vector<std::string>& args,
                                   bool with_stderr = false) {
  std::string command = shell_quote(find_node()) + " " + shell_quote(script.string()) + " " +
                        shell_quote(node_modules_dir().string());
  for (const auto& a : args) command += " " + shell_quote(a);
  command += with_stderr ? " 2>&1" : " 2>/dev/null";
  return capture_stdout(command);
}

}  // namespace pellacrest::testing
