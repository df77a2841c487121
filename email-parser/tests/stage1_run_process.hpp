// Runs a program from an argv list (no shell) and collects its exit status, standard output and
// peak resident size, for the tests that drive the developer tool and the mail-server peer script
// and those that measure a parse in a fresh process.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <vector>

extern char** environ;

namespace pellacrest::email_parser::testing {

struct ProcessResult {
  int status = -1;  // exit status, -1 when the program could not be started or was killed
  std::string out;
  long peak_rss_kb = 0;  // the child's own peak, from wait4
};

// `env` entries ("NAME=value") replace or extend this process's environment.
inline ProcessResult run_process(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {}) {
  ProcessResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& entry : env) {
      std::size_t eq = entry.find('=');
      replaced |= std::strncmp(*e, entry.c_str(), eq + 1) == 0;
    }
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return result;
  int wstatus = 0;
  struct rusage usage {};
  if (wait4(pid, &wstatus, 0, &usage) == pid) {
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    result.peak_rss_kb = usage.ru_maxrss;
  }
  return result;
}

}  // namespace pellacrest::email_parser::testing
