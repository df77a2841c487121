// Helpers for the single-instance and deep-link tests: a private temp profile (HOME, XDG
// folders), a stand-in main thread that runs what the guard posts, and runs of the second
// program (pellacrest_single_instance_peer, built beside the test binary).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace pellacrest::platform::testing {

namespace fs = std::filesystem;

// A fresh folder with home/, data/, config/ and run/ (0700), removed at the end.
struct TempProfile {
  fs::path root;
  TempProfile() {
    std::string tmpl = (fs::temp_directory_path() / "pellacrest-si-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (auto sub : {"home", "data", "config", "run"}) fs::create_directories(root / sub);
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
  }
  ~TempProfile() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path home() const { return root / "home"; }
  fs::path data() const { return root / "data"; }
  fs::path config() const { return root / "config"; }
  fs::path run() const { return root / "run"; }
  // The variables a child gets in place of the machine's own.
  std::vector<std::string> env(std::string_view identifier) const {
    return {"HOME=" + home().string(), "XDG_DATA_HOME=" + data().string(),
            "XDG_CONFIG_HOME=" + config().string(), "XDG_RUNTIME_DIR=" + run().string(),
            fmt::format("PELLACREST_SI_ID={}", identifier)};
  }
  // The lookup that gives the same folders as env().
  std::function<const char*(const char*)> getenv() const {
    return [run = run().string(), data = data().string()](const char* name) -> const char* {
      if (std::string_view(name) == "XDG_RUNTIME_DIR") return run.c_str();
      if (std::string_view(name) == "XDG_DATA_HOME") return data.c_str();
      return nullptr;
    };
  }
};

// Plays the main thread: runs posted work in order; `delay` holds each piece back first.
struct MainThread {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool done = false;
  std::chrono::milliseconds delay{0};
  std::thread::id id;
  std::thread thread;

  MainThread() {
    thread = std::thread([this] {
      id = std::this_thread::get_id();
      for (;;) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        auto fn = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        std::this_thread::sleep_for(delay);
        fn();
      }
    });
  }
  ~MainThread() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
    thread.join();
  }
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(fn));
      cv.notify_all();
    };
  }
};

// What a callback saw, with a wait for the n-th call.
struct Calls {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> seen;
  std::vector<std::thread::id> threads;

  std::function<void(std::vector<std::string>, std::string)> callback() {
    return [this](std::vector<std::string> args, std::string folder) {
      std::lock_guard lock(mutex);
      seen.emplace_back(std::move(args), std::move(folder));
      threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds within = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, within, [&] { return seen.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
};

inline fs::path peer_program() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "pellacrest_single_instance_peer";
}

struct ChildRun {
  int code = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// A started child with its standard input kept open (closing it ends a first-copy peer).
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  fs::path out_file, err_file;
  std::chrono::steady_clock::time_point started;

  // `env` replaces the named variables of this process's environment; entries of `drop` are
  // removed. `cwd` is the child's working folder when set.
  static Child spawn(const fs::path& program, std::vector<std::string> args, const std::vector<std::string>& env,
                     const std::vector<std::string>& drop = {}, std::optional<fs::path> cwd = std::nullopt) {
    Child c;
    static int serial = 0;
    auto base = fs::temp_directory_path() / fmt::format("pellacrest-si-child-{}-{}", ::getpid(), ++serial);
    c.out_file = base.string() + ".out";
    c.err_file = base.string() + ".err";
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    auto name_of = [](std::string_view v) { return v.substr(0, v.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v = *e;
      bool replaced = false;
      for (const auto& x : env) replaced = replaced || name_of(x) == name_of(v);
      for (const auto& x : drop) replaced = replaced || x == name_of(v);
      if (!replaced) vars.emplace_back(v);
    }
    vars.insert(vars.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, c.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, c.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    c.started = std::chrono::steady_clock::now();
    if (posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    c.stdin_fd = in[1];
    return c;
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string out_so_far() const { return slurp(out_file); }

  // Waits until standard output holds `text` (a first-copy peer's "first", say).
  bool wait_output(std::string_view text, std::chrono::milliseconds within = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (out_so_far().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Closes standard input (or sends `signo`) and waits for the end.
  ChildRun finish(std::optional<int> signo = std::nullopt) {
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
    if (signo) ::kill(pid, *signo);
    return wait();
  }
  ChildRun wait() {
    ChildRun r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
    r.out = slurp(out_file);
    r.err = slurp(err_file);
    std::error_code ec;
    fs::remove(out_file, ec);
    fs::remove(err_file, ec);
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
    return r;
  }
};

inline ChildRun run_child(const fs::path& program, std::vector<std::string> args, const std::vector<std::string>& env,
                          std::optional<fs::path> cwd = std::nullopt) {
  auto c = Child::spawn(program, std::move(args), env, {}, std::move(cwd));
  return c.finish();
}

}  // namespace pellacrest::platform::testing
