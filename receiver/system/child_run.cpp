/*
 * Spawns one child process and watches it from a single loop that drains its output, checks
 * whether it has ended and tests the limit and the stop flag. SpawnSetup carries the redirections
 * and the process group into the spawn, and Fd closes the pipe ends on every return path. The
 * result starts out as spawn_failed, so each early return before the spawn succeeds reports that
 * without setting anything.
 */
#include "receiver/system/child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace pellacrest::receiver {

namespace {

// The two flags record which init calls succeeded, so the destructor destroys only what was
// initialised. Copying is deleted because two copies would destroy the same spawn objects.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  // stdout to `out_fd` (or /dev/null when -1), the rest to /dev/null, a new process group.
  bool prepare(int out_fd) {
    if (!ok_ || !attr_ok_) return false;
    bool done = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
    // The pipe ends are close-on-exec; the duplicate made on descriptor 1 is not, so it is the one
    // the child keeps.
    done = done && (out_fd < 0 ? ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0
                               : ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1) == 0);
    // Group 0 means the child's own pid becomes its group id, which is what lets run_child signal
    // the whole group with -pid.
    return done && ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP) == 0 && ::posix_spawnattr_setpgroup(&attr_, 0) == 0;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool ok_ = false;
  bool attr_ok_ = false;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads what is there now; false at end of stream or on an error.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    // The descriptor must be non-blocking: EAGAIN is how this loop learns that the pipe is empty
    // for now, and a blocking read would stall the limit check.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit, bool capture_stdout,
                   std::chrono::milliseconds poll_interval, const std::atomic<bool>* stop) {
  ChildRun run;
  if (argv.empty()) return run;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Fd read_end, write_end;
  if (capture_stdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    ::fcntl(read_end.fd, F_SETFL, ::fcntl(read_end.fd, F_GETFL) | O_NONBLOCK);
  }
  SpawnSetup setup;
  if (!setup.prepare(write_end.fd)) return run;
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ) != 0) return run;
  // The parent's write end has to be closed here, or the read end would never reach end of stream.
  write_end.reset();

  const auto started = std::chrono::steady_clock::now();
  bool open = read_end.fd >= 0;
  for (;;) {
    if (open) open = drain(read_end.fd, run.out);
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::kill(-pid, SIGKILL);
      run.end = ChildRun::End::wait_failed;
      return run;
    }
    if (r == pid) {
      run.end = ChildRun::End::exited;
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Whatever it left running (a child holding the pipe) ends with it.
      ::kill(-pid, SIGKILL);
      // A process that left the group may still hold the pipe: read on only until the limit.
      while (open && std::chrono::steady_clock::now() - started < limit) {
        pollfd p{read_end.fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(poll_interval.count()));
        open = drain(read_end.fd, run.out);
      }
      return run;
    }
    // Tested after waitpid, so a child already found to have exited is reported as exited even
    // when the limit has passed. A set stop flag is reported as timeout too.
    if (std::chrono::steady_clock::now() - started >= limit || (stop != nullptr && stop->load())) {
      ::kill(-pid, SIGKILL);
      // The group has just been killed, so this blocking wait collects the child and leaves no
      // zombie.
      reap(pid);
      run.end = ChildRun::End::timeout;
      run.out.clear();
      return run;
    }
    if (open) {
      pollfd p{read_end.fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(poll_interval.count()));
    } else {
      ::usleep(static_cast<useconds_t>(poll_interval.count() * 1000));
    }
  }
}

}  // namespace pellacrest::receiver
