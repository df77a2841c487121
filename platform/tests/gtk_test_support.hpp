// Helpers for tests of the gtk backend: running the test binary again under xvfb-run (and a
// private session bus), driving a GtkApp from a thread of the test while its loop runs, and
// calling functions in its pages synchronously.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "platform/desktop/gtk_backend.hpp"
#include "tests/support/node.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::platform::desktop::testing {

namespace gtk_fs = std::filesystem;

using pellacrest::testing::on_path;
using pellacrest::testing::run_program;
using pellacrest::testing::spawn_program;
using pellacrest::testing::wait_program;

inline bool has_python_module(const std::string& module) {
  return run_program({"/usr/bin/python3", "-c", "import " + module}) == 0;
}

// Runs the disabled test `inner` (Suite.DISABLED_Name) of this binary under xvfb-run, and
// under dbus-run-session first when `session_bus` is set, and in a network namespace of its own
// (loopback and a private LAN address) when `private_network` is: fixed ports then meet nothing
// of other runs. The exit code of the child run.
inline int run_self_under_xvfb(const std::string& inner, bool session_bus,
                               const std::vector<std::string>& extra_env = {}, bool private_network = false) {
  std::vector<std::string> args;
  if (session_bus) args = {"dbus-run-session", "--"};
  // xvfb-run -a takes the first free display from its start number: runs started together
  // start from different numbers, so they do not race for the same one.
  args.insert(args.end(), {"xvfb-run", "-a", "-n", std::to_string(100 + ::getpid() % 4000), "-s", "-screen 0 1024x768x24"});
  args.push_back(gtk_fs::read_symlink("/proc/self/exe").string());
  args.push_back("--gtest_also_run_disabled_tests");
  args.push_back("--gtest_filter=" + inner);
  std::vector<std::string> env = extra_env;
  env.emplace_back("PELLACREST_GTK_CHILD=1");
  env.emplace_back("NO_AT_BRIDGE=1");  // no accessibility bus to start in the child
  // The leak suppressions name the libraries' initialisers, seen only in full allocation stacks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  if (asan != nullptr && std::string_view(asan).find("fast_unwind_on_malloc") == std::string_view::npos) {
    env.push_back(std::string("ASAN_OPTIONS=") + asan + ":fast_unwind_on_malloc=0");
  }
  if (private_network) args = pellacrest::testing::in_private_network(args, true);
  return run_program(std::move(args), env);
}

// A fresh HOME with its own XDG folders (runtime folder 0700) for a child run; removed at the end.
struct TempHome {
  gtk_fs::path root;
  TempHome() {
    std::string tmpl = (gtk_fs::temp_directory_path() / "pellacrest-gtk-XXXXXX").string();
    root = ::mkdtemp(tmpl.data()) != nullptr ? gtk_fs::path(tmpl) : gtk_fs::path();
    for (const char* sub : {"config", "data", "cache", "run"}) gtk_fs::create_directories(root / sub);
    gtk_fs::permissions(root / "run", gtk_fs::perms::owner_all, gtk_fs::perm_options::replace);
  }
  ~TempHome() {
    std::error_code ec;
    if (!root.empty()) gtk_fs::remove_all(root, ec);
  }
  std::vector<std::string> env() const {
    return {"HOME=" + root.string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_DATA_HOME=" + (root / "data").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string()};
  }
};

// Runs `steps` on a thread of its own while the app's loop runs on this (main) thread and ends
// the loop when they return. Work the steps post after a time-out still runs, so a step waiting
// on the main thread never hangs the test. The loop's exit code: 0, or 3 on the time-out.
inline int run_steps(GtkApp& app, std::function<void()> steps, std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::atomic<bool> finished{false};
  std::thread worker;
  guint timeout = g_timeout_add_seconds(static_cast<guint>(limit.count()), [](gpointer data) -> gboolean {
    static_cast<GtkApp*>(data)->exit(3);
    return G_SOURCE_REMOVE;
  }, &app);
  int code = app.run([&] {
    worker = std::thread([&] {
      steps();
      finished = true;
      app.exit(0);
    });
  });
  g_source_remove(timeout);
  while (!finished) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(5));
  worker.join();
  return code;
}

// Calls an async function body in a page and waits for it: {"ok": value} or {"err": text}.
// Any thread but the main one.
inline nlohmann::ordered_json page_call(GtkApp& app, std::string_view label, std::string body,
                                        std::chrono::seconds limit = std::chrono::seconds(30)) {
  using Json = nlohmann::ordered_json;
  auto done = std::make_shared<std::promise<Json>>();
  auto future = done->get_future();
  app.call_page_function(label, std::move(body), [done](std::optional<std::string> json, std::string error) {
    if (json) done->set_value(Json{{"ok", Json::parse(*json, nullptr, false)}});
    else done->set_value(Json{{"err", error}});
  });
  if (future.wait_for(limit) != std::future_status::ready) return Json{{"err", "timed out"}};
  return future.get();
}

using pellacrest::testing::wait_until;

// The X ids of the mapped windows that xdotool's search finds for `query` (its options, quoted).
inline std::vector<unsigned long> visible_windows(const std::string& query) {
  std::vector<unsigned long> ids;
  std::istringstream lines(pellacrest::testing::capture_stdout("xdotool search --onlyvisible " + query + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(std::stoul(line));
  }
  return ids;
}

}  // namespace pellacrest::platform::desktop::testing
