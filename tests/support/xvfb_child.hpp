// Running one test of this binary again under xvfb-run, for tests that need a display.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"

namespace pellacrest::testing {

// True in the child that runs under xvfb-run; in the parent it starts that child (the test
// named `test`, with `child_env` added) and checks its exit code. The caller returns on false.
// The child runs without GTK's accessibility bridge: no test needs it, and under load it drops
// D-Bus replies and leaves their messages behind.
inline bool in_display_child(const std::string& test, const std::vector<std::string>& child_env = {}) {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') return true;
  if (std::getenv("PELLACREST_GTK_CHILD") != nullptr) {
    ADD_FAILURE() << "xvfb-run gave no display";
    return false;
  }
  if (!on_path("xvfb-run")) {
    [] { REQUIRE_PEER(false, "xvfb-run for tests with a display (packages xvfb, xauth)"); }();
    return false;
  }
  std::vector<std::string> env{"PELLACREST_GTK_CHILD=1", "NO_AT_BRIDGE=1"};
  env.insert(env.end(), child_env.begin(), child_env.end());
  int rc = run_program({"xvfb-run", "-a", "-s", "-screen 0 1024x768x24", std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=" + test},
                       env);
  EXPECT_EQ(rc, 0) << "the test failed under xvfb-run (its output is above)";
  return false;
}

}  // namespace pellacrest::testing
