// Starting a program from a test with the test's environment plus some variables, and waiting
// for its exit code.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace pellacrest::testing {

// Starts a program with the test's environment plus `extra_env` (NAME=value, replacing), and
// the file actions when given (pipes for its standard input and output).
inline pid_t spawn_program(std::vector<std::string> args, const std::vector<std::string>& extra_env = {},
                           const posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra_env) {
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Whether the process has its own handler for `signo` yet (SigCgt in /proc): before that a stop
// signal ends it with the default action.
inline bool catches_signal(pid_t pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1;
  }
  return false;
}

// The exit code, or -1 when the program did not exit normally.
inline int wait_program(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_program(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
  return wait_program(spawn_program(std::move(args), extra_env));
}

inline bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    if (std::filesystem::exists(std::filesystem::path(std::string(rest.substr(0, colon))) / tool)) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The descriptors a program started with fork and exec (as WebKit starts its web processes)
// holds from us: "<fd> <target>" for each of a child that only sleeps, in order.
inline std::vector<std::string> child_descriptors() {
  const pid_t pid = spawn_program({"/bin/sleep", "30"});
  std::vector<std::string> out;
  if (pid <= 0) return out;
  const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
  // Once it sleeps, its loader's own files are closed and the list is what it inherited.
  for (int i = 0; i < 500; ++i) {
    std::ifstream wchan(proc / "wchan");
    std::string where;
    std::getline(wchan, where);
    if (where.find("nanosleep") != std::string::npos) break;
    ::usleep(2000);
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    out.push_back(entry.path().filename().string() + " " + target);
  }
  std::sort(out.begin(), out.end());
  ::kill(pid, SIGKILL);
  (void)wait_program(pid);
  return out;
}

// Of those, the sockets: "<fd> socket:[<inode>]".
inline std::vector<std::string> child_sockets() {
  std::vector<std::string> out;
  for (auto& d : child_descriptors()) {
    if (d.find(" socket:") != std::string::npos) out.push_back(std::move(d));
  }
  return out;
}

// A network namespace of one's own, where fixed ports (14211) meet nothing of other runs: needs
// root, unshare (util-linux) and ip (iproute2).
inline bool private_network_available() {
  return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/unshare") && on_path("ip") &&
         run_program({"/usr/bin/unshare", "--net", "--", "/bin/true"}) == 0;
}

// The command line that runs `args` in a new network namespace whose loopback is up; with
// `lan`, also an Ethernet link with a private address, which reaches nothing outside (for what
// serves the LAN, as on-site mode does).
inline std::vector<std::string> in_private_network(const std::vector<std::string>& args, bool lan = false) {
  std::string setup = "ip link set lo up";
  if (lan)
    setup += " && ip link add eth0 type veth peer name eth1 && ip addr add 192.168.77.2/24 dev eth0 &&"
             " ip link set eth1 up && ip link set eth0 up";
  std::vector<std::string> out{"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", setup + " && exec \"$@\"", "sh"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Runs the tests of `filter` (DISABLED_ ones too) of this test program in a new network
// namespace whose loopback is up; answers their exit code.
inline int run_in_private_network(const std::string& filter) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return run_program(in_private_network({self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter}));
}

}  // namespace pellacrest::testing
