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
#include "tests/support/spawn.hpp"


namespace pellacrest::platform::desktop {
namespace {

namespace fs = std::filesystem;

using pellacrest::testing::spawn_program;
using pellacrest::testing::wait_program;

// The two file checks come first, so Python is started only when both tools exist. A zero exit
// status means the module could be imported.
bool has_dbusmock() {
  return fs::exists("/usr/bin/dbus-run-session") && fs::exists("/usr/bin/gdbus") && wait_program(spawn_program({"/usr/bin/python3", "-c", "import dbusmock"})) == 0;
}

// A file that does not exist yet reads as an empty string, which lets the caller poll before the
// log has been created.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopNotifications, ReachTheServiceEscapedWhenItReadsMarkup) {
  REQUIRE_PEER(has_dbusmock(), "dbus-run-session, gdbus and python3-dbusmock (packages dbus, libglib2.0-bin, python3-dbusmock)");
  // Runs this same executable again inside a new session bus. Both flags are needed: the filter
  // picks the test and the other permits a disabled one to run.
  int rc = wait_program(spawn_program({"dbus-run-session", "--", fs::read_symlink("/proc/self/exe").string(),
                            "--gtest_also_run_disabled_tests", "--gtest_filter=DesktopNotifications.DISABLED_OnThePrivateBus"}));
  EXPECT_EQ(rc, 0) << "the check on the private bus failed (its output is above)";
}

TEST(DesktopNotifications, DISABLED_OnThePrivateBus) {
  // dbus-run-session sets this variable.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  const fs::path dir = fs::temp_directory_path() / ("pellacrest-notify-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string caps;
    std::string body_seen;
  };
  // A service that reads markup must get the text escaped, or it would take <b> as formatting. One
  // that does not would show the entities literally, so it gets the text untouched.
  const Case cases[] = {
      {"body body-markup", "&lt;b&gt;report.pdf&lt;/b&gt; &amp; more"},
      {"body", "<b>report.pdf</b> & more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    const fs::path log = dir / "calls.log";
    // Otherwise the second case could find the Notify line left by the first.
    fs::remove(log);
    pid_t daemon = spawn_program({"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-p",
                          "{\"capabilities\": \"" + c.caps + "\"}", "-l", log.string()});
    ASSERT_GT(daemon, 0);
    // Waits up to 20 seconds for the daemon to own its bus name; a notification sent earlier would
    // have no mock to record it.
    ASSERT_EQ(wait_program(spawn_program({"gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.Notifications"})), 0);

    show_notification("Pellacrest", "File received", "<b>report.pdf</b> & more");

    std::string calls;
    // Up to 100 polls of 50 ms, about five seconds.
    for (int i = 0; i < 100 && calls.find("Notify") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      calls = read_all(log);
    }
    ::kill(daemon, SIGTERM);
    // Reaps the daemon, so it is gone before the next case starts another under the same bus name.
    wait_program(daemon);
    // When nothing was logged, find returns npos, which substr would reject with an exception.
    // Capping it at the size gives an empty string, and the checks below fail with the whole log
    // shown.
    auto notify = calls.substr(std::min(calls.find("Notify"), calls.size()));
    EXPECT_NE(notify.find("\"Pellacrest\""), std::string::npos) << calls;
    EXPECT_NE(notify.find("\"File received\""), std::string::npos) << calls;
    EXPECT_NE(notify.find("\"" + c.body_seen + "\""), std::string::npos) << calls;
  }
  fs::remove_all(dir);
}

TEST(DesktopNotifications, MarkupEscape) {
  // Only the angle brackets and the ampersand change; both kinds of quote pass through.
  EXPECT_EQ(escape_notification_markup("a<b>&c\"'"), "a&lt;b&gt;&amp;c\"'");
}

}  // namespace
}  // namespace pellacrest::platform::desktop
