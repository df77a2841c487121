// Notifications reach a real notification service: python3-dbusmock's notification daemon on a
// private session bus (dbus-run-session), once listing "body-markup" and once not.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop/notification.hpp"
#include "tests/support/peer.hpp"

extern char** environ;

namespace pellacrest::platform::desktop {
namespace {

namespace fs = std::filesystem;

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool has_dbusmock() {
  return fs::exists("/usr/bin/dbus-run-session") && fs::exists("/usr/bin/gdbus") && wait_exit(spawn({"/usr/bin/python3", "-c", "import dbusmock"})) == 0;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopNotifications, ReachTheServiceEscapedWhenItReadsMarkup) {
  REQUIRE_PEER(has_dbusmock(), "dbus-run-session, gdbus and python3-dbusmock (packages dbus, libglib2.0-bin, python3-dbusmock)");
  int rc = wait_exit(spawn({"dbus-run-session", "--", fs::read_symlink("/proc/self/exe").string(),
                            "--gtest_also_run_disabled_tests", "--gtest_filter=DesktopNotifications.DISABLED_OnThePrivateBus"}));
  EXPECT_EQ(rc, 0) << "the check on the private bus failed (its output is above)";
}

TEST(DesktopNotifications, DISABLED_OnThePrivateBus) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  const fs::path dir = fs::temp_directory_path() / ("pellacrest-notify-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string caps;
    std::string body_seen;
  };
  const Case cases[] = {
      {"body body-markup", "&lt;b&gt;report.pdf&lt;/b&gt; &amp; more"},
      {"body", "<b>report.pdf</b> & more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    const fs::path log = dir / "calls.log";
    fs::remove(log);
    pid_t daemon = spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-p",
                          "{\"capabilities\": \"" + c.caps + "\"}", "-l", log.string()});
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(wait_exit(spawn({"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.Notifications"})), 0);

    show_notification("Pellacrest", "File received", "<b>report.pdf</b> & more");

    std::string calls;
    for (int i = 0; i < 100 && calls.find("Notify") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      calls = read_all(log);
    }
    ::kill(daemon, SIGTERM);
    wait_exit(daemon);
    auto notify = calls.substr(std::min(calls.find("Notify"), calls.size()));
    EXPECT_NE(notify.find("\"Pellacrest\""), std::string::npos) << calls;
    EXPECT_NE(notify.find("\"File received\""), std::string::npos) << calls;
    EXPECT_NE(notify.find("\"" + c.body_seen + "\""), std::string::npos) << calls;
  }
  fs::remove_all(dir);
}

TEST(DesktopNotifications, MarkupEscape) {
  EXPECT_EQ(escape_notification_markup("a<b>&c\"'"), "a&lt;b&gt;&amp;c\"'");
}

}  // namespace
}  // namespace pellacrest::platform::desktop
