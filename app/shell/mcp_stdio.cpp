#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "app/shell/process_entry.hpp"
#include "core/io_error_text.hpp"
#include "hub/assistant_link/stdio_bridge.hpp"
#include "platform/autostart/autostart.hpp"

namespace pellacrest::app {

namespace {

// The program's own installed name ("pellacrest"), as the person started it.
std::string program_name() {
  auto exe = platform::autostart::current_executable();
  std::string name = exe ? exe->filename().string() : std::string();
  return name.empty() ? std::string("pellacrest") : name;
}

}  // namespace

int mcp_stdio_main() {
  // A closed output must end the bridge as an error (EPIPE), not kill it unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  const hub::StdioBridgeConfig config = hub::stdio_bridge_config_from_environment();
  auto ran = hub::assistant_stdio_bridge(STDIN_FILENO, STDOUT_FILENO, config);
  if (ran) return 0;
  const std::string line = program_name() + " mcp-stdio: " + core::io_error_kind_text(ran.error()) + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace pellacrest::app
