#include <cstdio>

#include "app/shell/process_entry.hpp"

namespace pellacrest::app {

// Until the bridge to the local assistant connection is built, the mode fails as a bridge
// failure does, so an assistant program sees a clear error and exit code 1.
int mcp_stdio_main() {
  std::fputs("kesto-desktop-hub mcp-stdio: the assistant bridge is not available in this build\n", stderr);
  return 1;
}

}  // namespace pellacrest::app
