// Runs part of this test binary again inside tests/peers/keyring.sh (a private session bus with
// or without a Secret Service), so each key-store scenario gets a fresh bus and keyring.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::testing_peer {

using pellacrest::testing::shell_quote;

inline constexpr const char* peer_env = "PELLACREST_KEYRING_PEER";

enum class Bus { keyring, no_secret_service, no_bus };

struct PeerRun {
  int status = -1;
  std::string output;
};

inline bool inside_peer() { return std::getenv(peer_env) != nullptr; }

// none: the script reports a missing program (exit 77).
inline std::optional<PeerRun> run_in_peer(Bus bus, const std::string& gtest_filter) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string script = std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/keyring.sh";
  std::string command = "env " + std::string(peer_env) + "=1 ";
  if (bus == Bus::no_bus) {
    command += "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/pellacrest-bus ";
  } else {
    command += shell_quote(script) + (bus == Bus::no_secret_service ? " --no-secret-service" : "") +
               " -- ";
  }
  command += shell_quote(self) + " " + shell_quote("--gtest_filter=" + gtest_filter) + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return PeerRun{};
  PeerRun run;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) run.output += buffer.data();
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (run.status == 77) return std::nullopt;
  return run;
}

// The inner run passed and really ran tests (a filter that matches nothing also exits 0).
inline bool peer_passed(const PeerRun& run) {
  return run.status == 0 && run.output.find("[  PASSED  ]") != std::string::npos &&
         run.output.find("[  PASSED  ] 0 tests") == std::string::npos &&
         run.output.find("[  SKIPPED ]") == std::string::npos;
}

// The outer test: runs the inner tests matching `gtest_filter` on a fresh bus; all must pass.
inline void expect_peer_passes(Bus bus, const std::string& gtest_filter) {
  auto result = run_in_peer(bus, gtest_filter);
  REQUIRE_PEER(result.has_value(), "dbus-run-session and gnome-keyring-daemon (packages dbus, gnome-keyring)");
  EXPECT_TRUE(peer_passed(*result)) << result->output;
}

}  // namespace pellacrest::testing_peer

// Opens each inner test: outside the wrapper script it has no bus of its own to run on.
#define ONLY_INSIDE_KEYRING_PEER()                                                 \
  if (!::pellacrest::testing_peer::inside_peer())                                   \
  GTEST_SKIP() << "runs only inside tests/peers/keyring.sh, started by the keyring " \
                  "tests of this binary"
