// The desktop the sign-in tests open addresses on: GIO's default handler for https and http
// set, through XDG_DATA_HOME and XDG_CONFIG_HOME of this process, to a command of the test's
// choosing (tests/peers/browser.sh for headless Chromium), with no system folders in view.
// GIO reads this once per process, so each such test runs in a child of its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "connectors/tests/smtp_peer.hpp"
#include "platform/tests/single_instance_test_support.hpp"

namespace pellacrest::app::testing {

inline const std::string kTestBrowser = std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/browser.sh";

struct BrowserDesktop {
  connectors::testing::TempDir dir;
  std::string dom = dir / "dom.html";  // where browser.sh writes the last page

  // `exec`: the handler's command line before "%u"; none leaves https without a handler.
  explicit BrowserDesktop(std::optional<std::string> exec) {
    const std::filesystem::path data = dir.path() + "/data", config = dir.path() + "/config";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(dir.path() + "/none");
    if (exec) {
      std::ofstream(data / "applications" / "pellacrest-test-browser.desktop")
          << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << *exec
          << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
      std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                                 "x-scheme-handler/https=pellacrest-test-browser.desktop\n"
                                                 "x-scheme-handler/http=pellacrest-test-browser.desktop\n";
    }
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir.path() + "/none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir.path() + "/none").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("PELLACREST_TEST_BROWSER_OUT", dom.c_str(), 1);
    if (std::getenv("PELLACREST_TEST_SIGN_IN_PORT") == nullptr) ::setenv("PELLACREST_TEST_SIGN_IN_PORT", "1", 1);
    if (std::getenv("PELLACREST_TEST_SPKI") == nullptr) ::setenv("PELLACREST_TEST_SPKI", "", 1);
  }
};

struct InnerRuns {
  std::string failures;
  std::string skipped;  // "name: missing peer: ..." lines
};

// Runs each DISABLED_ test `suite`.DISABLED_<name> of this binary in a child of its own, under
// `unshare --net` with loopback up when `private_network`.
inline InnerRuns run_inner_tests(const std::string& suite, const std::vector<std::string>& names, bool private_network) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  InnerRuns runs;
  for (const auto& name : names) {
    const std::string filter = "--gtest_filter=" + suite + ".DISABLED_" + name;
    platform::testing::ChildRun run;
    if (private_network) {
      run = platform::testing::run_child("/usr/bin/unshare",
                                         {"--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self,
                                          "--gtest_also_run_disabled_tests", filter},
                                         {});
    } else {
      run = platform::testing::run_child(self, {"--gtest_also_run_disabled_tests", filter}, {});
    }
    if (run.code != 0 || run.out.find("[  PASSED  ] 1 test") == std::string::npos) {
      runs.failures += name + " (exit " + std::to_string(run.code) + "):\n" + run.out + run.err + "\n";
    }
    if (auto at = run.out.find("missing peer: "); at != std::string::npos) {
      runs.skipped += name + ": " + run.out.substr(at, run.out.find('\n', at) - at) + "\n";
    }
  }
  return runs;
}

}  // namespace pellacrest::app::testing
