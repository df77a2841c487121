// Start to first complete paint of the receiver window, beside the same program's headless start.
//
//   xvfb-run -a -s "-screen 0 1280x800x24" build/bench/bench/bench_first_paint_bench [PROGRAM] [--runs N] [--frames]
//
// PROGRAM defaults to build/bench/app/pellacrest (the release build). Each run starts the program
// in a fresh home with the file key store. The window's pixels are read straight from the X server
// every 4 ms; the paint counts as complete at the first frame equal to the one the window still
// shows 3 s later (a half-drawn page, a blank web view or a spinner are not that frame);
// --frames prints when each new frame appeared.
// The headless start is measured to the end of setup: a later copy's forwarded start is answered
// only once the setup steps are done, so the later copy's exit marks it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

constexpr const char* kIdentifier = "com.brightmantle.pellacrest.hub";

// A fresh home with its own XDG folders; removed at the end.
struct Home {
  fs::path root;
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "pellacrest-paint-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) root = tmpl;
    for (const char* sub : {"config", "data", "cache", "run"}) fs::create_directories(root / sub);
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> env(bool display) const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("PELLACREST_")) continue;
      if (!display && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))) continue;
      out.push_back(std::move(v));
    }
    for (auto v : {"HOME=" + root.string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                   "XDG_DATA_HOME=" + (root / "data").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
                   "XDG_RUNTIME_DIR=" + (root / "run").string(), std::string("PELLACREST_KEY_STORE=file"),
                   std::string("NO_AT_BRIDGE=1")}) {
      out.push_back(std::move(v));
    }
    return out;
  }
};

pid_t spawn(const fs::path& program, const std::vector<std::string>& env) {
  std::vector<std::string> args{program.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The mapped window named exactly `name` among the screen's windows, searched depth first.
std::optional<Window> find_window(Display* d, Window w, const char* name) {
  char* title = nullptr;
  if (XFetchName(d, w, &title) != 0 && title != nullptr) {
    bool match = std::strcmp(title, name) == 0;
    XFree(title);
    XWindowAttributes attrs;
    if (match && XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable) return w;
  }
  Window root_ret, parent_ret;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root_ret, &parent_ret, &children, &n) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, children[i], name);
  if (children != nullptr) XFree(children);
  return found;
}

// A hash of the window's pixels, or none while it cannot be read.
std::optional<std::uint64_t> frame_hash(Display* d, Window w) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs) == 0 || attrs.width <= 0 || attrs.height <= 0) return std::nullopt;
  XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  std::uint64_t h = 1469598103934665603ull;
  const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
  const auto* p = reinterpret_cast<const unsigned char*>(image->data);
  for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  XDestroyImage(image);
  return h;
}

static int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Milliseconds from the start to the first complete paint, or none when no window showed.
std::optional<double> windowed_run(Display* d, const fs::path& program, bool show_frames) {
  Home home;
  const auto started = Clock::now();
  pid_t pid = spawn(program, home.env(true));
  if (pid < 0) return std::nullopt;
  std::optional<Window> window;
  while (!window && Clock::now() - started < 30s) {
    window = find_window(d, DefaultRootWindow(d), "Pellacrest");
    if (!window) std::this_thread::sleep_for(2ms);
  }
  std::vector<std::pair<Clock::time_point, std::uint64_t>> frames;
  auto last_change = Clock::now();
  while (window && Clock::now() - last_change < 3s && Clock::now() - started < 60s) {
    if (auto h = frame_hash(d, *window)) {
      if (frames.empty() || frames.back().second != *h) {
        frames.emplace_back(Clock::now(), *h);
        last_change = Clock::now();
      }
    }
    std::this_thread::sleep_for(4ms);
  }
  stop(pid);
  if (frames.empty()) return std::nullopt;
  if (show_frames) {
    std::printf("window frames (ms from start):");
    for (const auto& f : frames) std::printf(" %.0f", std::chrono::duration<double, std::milli>(f.first - started).count());
    std::printf("\n");
  }
  const std::uint64_t settled = frames.back().second;
  auto first = std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f.second == settled; });
  return std::chrono::duration<double, std::milli>(first->first - started).count();
}

// Whether another process holds the instance lock.
bool lock_taken(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

// Milliseconds from the start to the end of setup without a display.
std::optional<double> headless_run(const fs::path& program) {
  Home home;
  const auto env = home.env(false);
  const auto started = Clock::now();
  pid_t first = spawn(program, env);
  if (first < 0) return std::nullopt;
  // The later copy must find the lock taken; it then retries its connect until the first copy
  // listens and waits for the answer.
  const fs::path lock = home.root / "run" / kIdentifier / (std::string(kIdentifier) + "-sim.lock");
  while (!lock_taken(lock) && Clock::now() - started < 30s) std::this_thread::sleep_for(1ms);
  pid_t later = spawn(program, env);
  int status = 0;
  if (later > 0) ::waitpid(later, &status, 0);
  const auto done = Clock::now();
  stop(first);
  if (later < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(done - started).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "pellacrest";
  int runs = 10;
  bool show_frames = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--frames") {
      show_frames = true;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      program = a;
    }
  }
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no program at %s\n", program.c_str());
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "no X display: run under xvfb-run\n");
    return 2;
  }
  // A window can go away between the lookup and the read.
  XSetErrorHandler(ignore_x_errors);

  std::vector<double> painted, headless;
  for (int i = 0; i < runs; ++i) {
    if (auto ms = windowed_run(d, program, show_frames)) painted.push_back(*ms);
    if (auto ms = headless_run(program)) headless.push_back(*ms);
  }
  XCloseDisplay(d);
  if (painted.empty() || headless.empty()) {
    std::fprintf(stderr, "no figure: %zu windowed and %zu headless runs finished\n", painted.size(), headless.size());
    return 1;
  }
  std::printf("%-34s %8s %8s %8s %5s\n", "side", "median", "min", "max", "runs");
  auto row = [](const char* side, const std::vector<double>& v) {
    std::printf("%-34s %6.0fms %6.0fms %6.0fms %5zu\n", side, median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()), v.size());
  };
  row("start to first complete paint", painted);
  row("headless start to end of setup", headless);
  const double m = median(painted);
  std::printf("target: first paint <= 1000 ms: %s\n", m <= 1000 ? "met" : "not met");
  return 0;
}
