// Runs a program found on PATH with an argument list (never a shell), its standard input and
// error on /dev/null, standard output piped back or discarded, in a process group of its own
// so that a time-out or the end of the run takes its children too.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace pellacrest::receiver {

struct ChildRun {
  enum class End { exited, timeout, spawn_failed, wait_failed };
  End end = End::spawn_failed;
  // exited: the exit code, or 128 plus the signal that ended it.
  int code = 0;
  // Standard output as read (empty unless captured).
  std::string out;
};

// A set `stop` (looked at every poll) ends the run as the limit does.
ChildRun run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit, bool capture_stdout,
                   std::chrono::milliseconds poll_interval, const std::atomic<bool>* stop = nullptr);

}  // namespace pellacrest::receiver
