// The real program on the gtk backend under xvfb-run, with a StatusNotifierWatcher stand-in on a
// private session bus: a start with no data folder, a hidden start that a later copy's link
// brings to the front, and a link opened by gio through the registered Desktop Entry.
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/tests/gtk_test_support.hpp"
#include "platform/tests/single_instance_test_support.hpp"
#include "platform/tests/sni_host_support.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::app {
namespace {

using namespace std::chrono_literals;
using platform::testing::Child;
using platform::testing::TempProfile;
namespace fs = std::filesystem;
namespace dt = platform::desktop::testing;

constexpr std::string_view kIdentifier = "com.brightmantle.pellacrest.hub";
constexpr std::string_view kNoDataLine = "Pellacrest Receiver: no application data folder; the receiver is not started.\n";
const std::string kPair =
    "pellacrest://pair?v=1&s=1&m=n&k=q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4k&h=pair-id-1&d=device-01";

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "pellacrest"; }

// A run without HOME falls back to the password database's home folder inside GLib and WebKit;
// a private mount namespace puts an empty folder over it so the real one is never touched.
bool private_mounts_work() {
  return ::geteuid() == 0 && dt::on_path("unshare") &&
         platform::testing::run_child("/usr/bin/unshare", {"--mount", "--", "/bin/true"}, {}).code == 0;
}

bool main_window_visible() {
  return platform::testing::run_child("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Pellacrest$"}, {}).code == 0;
}

std::size_t tray_items() {
  auto items = dt::host_call("Items", nullptr);
  return items.is_array() ? items.size() : 0;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The receiver's secrets open from the file key store, so a hidden start stays hidden.
std::vector<std::string> program_env(const TempProfile& profile) {
  auto env = profile.env(kIdentifier);
  env.push_back("XDG_CACHE_HOME=" + (profile.root / "cache").string());
  env.push_back("PELLACREST_KEY_STORE=file");
  return env;
}

TEST(StartupDisplay, RealProgramWindowsTrayAndLinks) {
  REQUIRE_PEER(dt::on_path("xvfb-run") && dt::on_path("dbus-run-session") && dt::on_path("gdbus") &&
                   dt::on_path("xdotool") && dt::on_path("gio") && dt::has_python_module("gi"),
               "xvfb-run, dbus-run-session, gdbus, xdotool, gio and python3-gi (packages xvfb, xauth, dbus, "
               "libglib2.0-bin, xdotool, python3-gi)");
  REQUIRE_PEER(private_mounts_work(), "a private mount namespace (unshare --mount from util-linux, run as root)");
  dt::TempHome home;
  EXPECT_EQ(dt::run_self_under_xvfb("StartupDisplay.DISABLED_OnThePrivateBus", true, home.env()), 0)
      << "the run under dbus-run-session and xvfb-run failed (its output is above)";
}

TEST(StartupDisplay, DISABLED_OnThePrivateBus) {
  pid_t watcher = dt::spawn_program({"/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/sni_watcher.py"});
  ASSERT_GT(watcher, 0);
  ASSERT_EQ(dt::run_program({"gdbus", "wait", "--session", "--timeout", "20", "org.kde.StatusNotifierWatcher"}), 0);

  {
    SCOPED_TRACE("no HOME and no XDG_DATA_HOME");
    TempProfile profile;
    const std::string passwd_home = ::getpwuid(::getuid())->pw_dir;
    auto env = program_env(profile);
    std::erase_if(env, [](const std::string& v) { return v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME="); });
    auto run = Child::spawn("/usr/bin/unshare",
                            {"--mount", "--", "/bin/sh", "-c", "mount -t tmpfs tmpfs \"$0\" && exec \"$@\"", passwd_home,
                             program().string()},
                            env, {"HOME", "XDG_DATA_HOME"});
    EXPECT_TRUE(dt::wait_until(main_window_visible, 60s)) << "the receiver window is shown";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(tray_items(), 0u) << "no tray item";
    auto ended = run.finish(SIGTERM);
    EXPECT_EQ(count_of(ended.err, kNoDataLine), 1u) << ended.err;
  }

  {
    SCOPED_TRACE("a hidden first copy and a later copy with a pair link");
    TempProfile profile;
    auto first = Child::spawn(program(), {"--hidden"}, program_env(profile));
    EXPECT_TRUE(dt::wait_until([] { return tray_items() == 1; }, 60s)) << "the tray item registers";
    std::this_thread::sleep_for(1000ms);
    EXPECT_FALSE(main_window_visible()) << "started hidden";
    auto later = Child::spawn(program(), {kPair}, program_env(profile)).wait();
    EXPECT_EQ(later.code, 0) << later.err;
    // Only a copy that waits for something is caught here; how fast it is, is not a loaded
    // sanitizer run's to judge.
    EXPECT_LT(later.took, 10000ms);
    EXPECT_TRUE(dt::wait_until(main_window_visible, 20s)) << "the forwarded start shows the receiver window";
    first.finish(SIGTERM);
  }

  {
    SCOPED_TRACE("gio opens a link through the registered entry");
    TempProfile profile;
    // A path with a space, a quote and a percent sign survives the Exec line.
    fs::path odd = profile.root / "odd dir \"q\" 100%";
    fs::create_directories(odd);
    fs::path exe = odd / "pellacrest";
    std::error_code ec;
    fs::create_hard_link(program(), exe, ec);
    if (ec) fs::copy_file(program(), exe);
    const std::string other_default = "[Default Applications]\nx-scheme-handler/mailto=mutt.desktop;\n";
    { std::ofstream(profile.config() / "mimeapps.list") << other_default; }
    auto first = Child::spawn(exe, {"--hidden"}, program_env(profile));
    const fs::path entry = profile.data() / "applications" / fmt::format("{}.desktop", kIdentifier);
    ASSERT_TRUE(dt::wait_until([&] { return fs::exists(entry) && tray_items() == 2; }, 60s)) << first.finish(SIGTERM).err;
    std::this_thread::sleep_for(1000ms);
    ASSERT_FALSE(main_window_visible());
    auto mime = platform::testing::run_child("/usr/bin/gio", {"mime", "x-scheme-handler/pellacrest"}, program_env(profile));
    EXPECT_NE((mime.out + mime.err).find(fmt::format("{}.desktop", kIdentifier)), std::string::npos) << mime.out << mime.err;
    EXPECT_NE(Child::slurp(profile.config() / "mimeapps.list").find("x-scheme-handler/mailto=mutt.desktop;"),
              std::string::npos)
        << "another program's default stays";
    auto opened = platform::testing::run_child("/usr/bin/gio", {"open", "pellacrest://room?r=7"}, program_env(profile));
    EXPECT_EQ(opened.code, 0) << opened.err;
    EXPECT_TRUE(dt::wait_until(main_window_visible, 20s)) << "the link reached the running copy";
    first.finish(SIGTERM);
  }

  ::kill(watcher, SIGTERM);
  ::waitpid(watcher, nullptr, 0);
}

}  // namespace
}  // namespace pellacrest::app
