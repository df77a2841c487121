// Talking to a child program or a thread line by line: a reader of one file descriptor with
// a wait per line, and a child with pipes on its standard input and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/spawn.hpp"

namespace pellacrest::testing {

// Writes every byte (blocking); stops at the first failure.
inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its newline; "(nothing)" when none comes in time, "(closed)" at the
  // end of the input.
  std::string line(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string out = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "(nothing)";
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return "(closed)";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Everything not read yet, up to the end of the input.
  std::string rest() {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) pending_.append(buf, static_cast<std::size_t>(n));
    return std::exchange(pending_, std::string());
  }

 private:
  int fd_;
  std::string pending_;
};

// A child whose standard input and output are pipes of the test; standard error is the test's.
class Coprocess {
 public:
  explicit Coprocess(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_ = spawn_program(std::move(args), extra_env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    reader_ = LineReader(output_);
  }
  Coprocess(const Coprocess&) = delete;
  Coprocess& operator=(const Coprocess&) = delete;
  ~Coprocess() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_program(pid_);
    }
    if (output_ >= 0) ::close(output_);
  }

  bool started() const { return pid_ > 0; }
  void send(std::string_view bytes) { write_all(input_, bytes); }
  std::string line(std::chrono::milliseconds wait = std::chrono::seconds(30)) { return reader_.line(wait); }
  std::string rest() { return reader_.rest(); }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // The exit code once the child ends (-1 when it did not exit normally).
  int wait() {
    const int code = wait_program(pid_);
    pid_ = -1;
    return code;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  LineReader reader_{-1};
};

}  // namespace pellacrest::testing
