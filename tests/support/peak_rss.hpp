// Peak memory of one test case, measured in a fresh process: the test binary runs itself with
// only DISABLED_Hostile.Run selected and PELLACREST_HOSTILE_CASE naming the case; that test
// (each binary that uses this defines it) runs the case between report_hostile_baseline and
// report_hostile_peak and prints what else the parent checks with report_hostile_value.
// A fresh process and not a fork, so the parent's freed heap cannot hide the growth. The peak is
// the child's VmHWM: ru_maxrss would carry the parent's peak over the exec. Freed memory that
// ASan holds back in its quarantine still counts as resident, so the child's quarantine is kept
// at 4 MB (the default 256 MB would swamp every figure).
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace pellacrest::testing {

struct ChildRun {
  bool started = false;
  int exit_code = -1;
  std::map<std::string, std::string> values;  // what the case reported, by key
  long value_kb(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? -1 : std::atol(it->second.c_str());
  }
  // The child's peak over its whole life, and that less its peak before the case began.
  long peak_kb() const { return value_kb("peak_kb"); }
  long growth_kb() const { return peak_kb() - value_kb("baseline_kb"); }
};

inline constexpr std::string_view kHostileLine = "hostile-value: ";

// This process's resident high-water mark since its exec, in kB (-1 when unreadable).
inline long own_peak_rss_kb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  long kb = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::string_view(line).starts_with("VmHWM:")) kb = std::atol(line + 6);
  }
  std::fclose(f);
  return kb;
}

// The case this process was started for, or empty in a normal run.
inline std::string hostile_case() {
  const char* name = std::getenv("PELLACREST_HOSTILE_CASE");
  return name == nullptr ? std::string() : std::string(name);
}

// One "key=value" line for the parent.
inline void report_hostile_value(std::string_view key, std::string_view value) {
  std::printf("%.*s%.*s=%.*s\n", static_cast<int>(kHostileLine.size()), kHostileLine.data(),
              static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()), value.data());
  std::fflush(stdout);
}

// Call in the child before the case's work begins.
inline void report_hostile_baseline() { report_hostile_value("baseline_kb", std::to_string(own_peak_rss_kb())); }
// Call in the child once the case is done.
inline void report_hostile_peak() { report_hostile_value("peak_kb", std::to_string(own_peak_rss_kb())); }

inline ChildRun run_hostile_case(const std::string& name) {
  ChildRun run;
  std::vector<std::string> env_text;
  std::string asan = "ASAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("PELLACREST_HOSTILE_CASE=")) continue;
    if (entry.starts_with("ASAN_OPTIONS=")) {
      asan = std::string(entry) + ":";
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.push_back(asan + "quarantine_size_mb=4");
  env_text.push_back("PELLACREST_HOSTILE_CASE=" + name);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=DISABLED_Hostile.Run";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {exe.data(), filter.data(), disabled.data(), nullptr};

  int out[2];
  if (pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return run;
  }
  run.started = true;
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(kHostileLine)) {
      line.remove_prefix(kHostileLine.size());
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos) run.values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    start = end + 1;
  }
  return run;
}

}  // namespace pellacrest::testing
