// The real program on a desktop whose keyring asks first: under xvfb-run, with the session bus
// autolaunched (dbus-x11) and gnome-keyring-daemon holding no keyring yet, the program's first
// key-store call makes gcr-prompter ask for a new keyring's password. The window and the quit
// must not wait for that answer; the answer opens the hub and the receiver without a restart.
// Also the program without a display or a bus, and the second stop signal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/gtk_test_support.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::app {
namespace {

namespace fs = std::filesystem;
namespace dt = platform::desktop::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "pellacrest"; }

using pellacrest::testing::capture_stdout;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines GTK, GLib or WebKit write when something went wrong.
std::vector<std::string> complaints(const std::string& log) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The test desktop has no accessibility bus; a real one has, so that line says nothing here.
    if (line.find("Can't connect to a11y bus") != std::string::npos) continue;
    if (line.find("CRITICAL") != std::string::npos || line.find("WARNING") != std::string::npos) found.push_back(line);
  }
  return found;
}

std::vector<unsigned long> receiver_windows() { return platform::desktop::testing::visible_windows("--name '^Pellacrest$'"); }
std::vector<unsigned long> prompts() { return platform::desktop::testing::visible_windows("--class gcr-prompter"); }

// The exit status within the limit; -1 when it is still running then (it is killed).
int exit_code_within(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// One start of the program in a fresh home, standard error kept in a file.
struct ProgramRun {
  dt::TempHome home;
  fs::path log = home.root / "stderr.txt";
  pid_t pid = -1;

  fs::path data() const { return home.root / "data" / "com.brightmantle.pellacrest.hub"; }
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    auto all = home.env();
    // Leaks are the other program tests' concern; here the exit status is the quit's.
    all.insert(all.end(), {"NO_AT_BRIDGE=1", "ASAN_OPTIONS=detect_leaks=0"});
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  void start(std::vector<std::string> extra = {}) {
    pid = testing::spawn_program({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", program().string(), log.string()},
                                 env(std::move(extra)));
  }
  // SIGTERM, then the exit status (-1: still running after the limit).
  int stop(std::chrono::milliseconds limit = 10s) {
    ::kill(pid, SIGTERM);
    return exit_code_within(pid, limit);
  }
};

// gnome-keyring-daemon on the autolaunched bus, with no keyring: the first store prompts.
struct NewKeyring {
  pid_t daemon = -1;
  explicit NewKeyring(const ProgramRun& run) {
    daemon = testing::spawn_program({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, run.env());
    ready = testing::wait_until([&] { return owned(run); }, 20s);
  }
  ~NewKeyring() {
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    // The name must be free before the next run's daemon starts on the same bus.
    (void)testing::wait_until([] { return capture_stdout("pgrep -x gnome-keyring-d").empty(); }, 5s);
  }
  static bool owned(const ProgramRun& run) {
    std::string env;
    for (const auto& e : run.env()) env += "'" + e + "' ";
    return capture_stdout("env " + env +
                     "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                     "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
               .find("boolean true") != std::string::npos;
  }
  bool ready = false;
};

// A start of the program over a new keyring, up to gnome-keyring's prompt; the end checks the
// quit's status and that nothing complained on standard error.
struct PromptedStart {
  ProgramRun run;
  NewKeyring keyring{run};
  unsigned long prompt = 0;

  void start_until_prompt() {
    ASSERT_TRUE(keyring.ready);
    run.start();
    std::vector<unsigned long> shown;
    ASSERT_TRUE(testing::wait_until([&] { return !(shown = prompts()).empty(); }, 30s));
    prompt = shown[0];
  }
  void stop_cleanly() {
    EXPECT_EQ(run.stop(), 0);
    EXPECT_TRUE(complaints(read_file(run.log)).empty()) << read_file(run.log);
  }
};

void type_into_prompt(unsigned long prompt, const std::vector<std::vector<std::string>>& steps) {
  testing::run_program({"xdotool", "windowfocus", "--sync", std::to_string(prompt)});
  std::this_thread::sleep_for(300ms);
  for (const auto& step : steps) {
    std::vector<std::string> args{"xdotool"};
    args.insert(args.end(), step.begin(), step.end());
    testing::run_program(args);
  }
}

TEST(StartupKeyStore, DISABLED_UnderAKeyringThatPrompts) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  // The bus comes from autolaunch, as on a desktop session without one of its own.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  // A stop at any moment of the start ends the program with 0, the prompt still waiting.
  for (const auto delay : {200ms, 1000ms, 3000ms, 10000ms}) {
    SCOPED_TRACE(::testing::Message() << "SIGTERM " << delay.count() << " ms after the start");
    ProgramRun run;
    NewKeyring keyring(run);
    ASSERT_TRUE(keyring.ready);
    const auto started = Clock::now();
    run.start();
    // Before the loader is done no handler can exist (0.3 s and more under the sanitizers).
    ASSERT_TRUE(testing::wait_until([&] { return testing::catches_signal(run.pid, SIGTERM); }, 20s));
    std::this_thread::sleep_until(std::max(Clock::now(), started + delay));
    if (delay >= 3000ms) {
      EXPECT_EQ(receiver_windows().size(), 1u) << "the receiver window shows while the prompt waits";
      EXPECT_EQ(prompts().size(), 1u) << "gnome-keyring asks for the new keyring's password";
      EXPECT_FALSE(fs::exists(run.data() / "master.key.in-os-keystore"));
    }
    const auto stopped = Clock::now();
    EXPECT_EQ(run.stop(), 0);
    // Within 1 s to the program's own end, as in every other start state: no task waits out the
    // runtime's drain and no start step waits out its own limit, not even the key-store call
    // behind the prompt. Half a second more for a loaded machine under the sanitizers.
    EXPECT_LT(Clock::now() - stopped, 1500ms);
    EXPECT_EQ(read_file(run.log).find("were cut"), std::string::npos) << read_file(run.log);
    EXPECT_TRUE(complaints(read_file(run.log)).empty()) << read_file(run.log);
  }

  // The person answers: the hub and the receiver open from the new keyring, no restart.
  {
    PromptedStart s;
    ASSERT_NO_FATAL_FAILURE(s.start_until_prompt());
    const ProgramRun& run = s.run;
    ASSERT_TRUE(testing::wait_until([&] { return receiver_windows().size() == 1; }, 30s));
    type_into_prompt(s.prompt, {{"type", "--delay", "40", "pw"}, {"key", "Tab"}, {"type", "--delay", "40", "pw"},
                                {"key", "Return"}});
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(run.data() / "pellacrest-hub.sqlite"); }, 30s))
        << "the hub opened from its files";
    EXPECT_TRUE(fs::exists(run.data() / "master.key.in-os-keystore")) << "with its key in the keyring";
    EXPECT_FALSE(fs::exists(run.data() / "master.key"));
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(run.data() / "receiver-master.key.in-os-keystore"); }, 30s))
        << "the receiver unlocked";
    s.stop_cleanly();
  }

  // The person dismisses the prompt: the hub has the key-store failure, the program goes on.
  {
    PromptedStart s;
    ASSERT_NO_FATAL_FAILURE(s.start_until_prompt());
    const ProgramRun& run = s.run;
    type_into_prompt(s.prompt, {{"key", "Escape"}});
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(fs::exists(run.data() / "pellacrest-hub.sqlite")) << "no hub files without a key";
    EXPECT_FALSE(fs::exists(run.data() / "master.key")) << "never a key file instead";
    EXPECT_EQ(::waitpid(run.pid, nullptr, WNOHANG), 0) << "the program still runs";
    EXPECT_EQ(receiver_windows().size(), 1u);
    s.stop_cleanly();
  }
}

TEST(StartupKeyStore, QuitWhileTheKeyringPrompts) {
  REQUIRE_PEER(testing::on_path("xvfb-run") && testing::on_path("dbus-launch") &&
                   testing::on_path("gnome-keyring-daemon") && fs::exists("/usr/libexec/gcr-prompter") &&
                   testing::on_path("xdotool") && fs::exists(program()),
               "xvfb-run, dbus-launch, gnome-keyring-daemon, gcr-prompter, xdotool and the built program "
               "(packages xvfb, xauth, dbus-x11, gnome-keyring, gcr, xdotool)");
  const int rc = testing::run_program({"xvfb-run", "-a", "-s", "-screen 0 1024x768x24",
                                       fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                       "--gtest_filter=StartupKeyStore.DISABLED_UnderAKeyringThatPrompts"},
                                      {"DBUS_SESSION_BUS_ADDRESS="});
  EXPECT_EQ(rc, 0) << "the run under xvfb-run failed (its output is above)";
}

// Without a display or a bus the program runs headless: a stop signal ends it with 0, and a
// second one while the quit runs ends it at once with 1.
TEST(StartupKeyStore, HeadlessStopSignals) {
  REQUIRE_PEER(fs::exists(program()), "the built program");
  const std::vector<std::string> headless{"DISPLAY=", "WAYLAND_DISPLAY=",
                                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/pellacrest-bus"};
  {
    ProgramRun run;
    run.start(headless);
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(run.data() / "receiver-config.json"); }, 30s));
    EXPECT_EQ(run.stop(), 0);
    EXPECT_TRUE(complaints(read_file(run.log)).empty()) << read_file(run.log);
  }
  {
    ProgramRun run;
    run.start(headless);
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(run.data() / "receiver-config.json"); }, 30s));
    // Two different signals, so the kernel cannot merge them into one; the second reaches the
    // program while its quit runs, whatever that quit waits for.
    ::kill(run.pid, SIGTERM);
    ::kill(run.pid, SIGINT);
    EXPECT_EQ(exit_code_within(run.pid, 10s), 1) << "the second signal does not wait for the quit";
  }
}

}  // namespace
}  // namespace pellacrest::app
