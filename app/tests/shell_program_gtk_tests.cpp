// The real program under xvfb-run on a private session bus with the StatusNotifierWatcher
// stand-in (tests/peers/sni_watcher.py) and no Secret Service: it registers one tray item whose
// menu is an unpaired receiver's in German, whose picture is the receiver's disc, and whose items
// open the two windows, change the language through the receiver and quit the program.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/system/system_ops.hpp"
#include "app/shell/tray.hpp"
#include "platform/tests/gtk_test_support.hpp"
#include "platform/tests/sni_host_support.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"

// Last: its macros (None, Status, True, ...) would reach the headers above.
#include <X11/Xlib.h>

namespace pellacrest::app {
namespace {

namespace fs = std::filesystem;
namespace dt = platform::desktop::testing;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using platform::desktop::TrayMenuItem;

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "pellacrest"; }

// The menu description in the form of dt::layout_of.
void menu_lines(const std::vector<TrayMenuItem>& menu, int depth, std::vector<std::string>& out) {
  for (const auto& e : menu) {
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    switch (e.kind) {
      case TrayMenuItem::Kind::separator:
        out.push_back(line + "---");
        continue;
      case TrayMenuItem::Kind::check:
        line += (e.checked ? "[x] " : "[ ] ") + e.label;
        break;
      case TrayMenuItem::Kind::item:
        line += e.label + (e.enabled ? "" : " (disabled)");
        break;
      case TrayMenuItem::Kind::submenu:
        line += e.label + " >";
        break;
    }
    out.push_back(line);
    menu_lines(e.entries, depth + 1, out);
  }
}

using pellacrest::testing::capture_stdout;

// The X ids of the mapped windows titled exactly `title`.
std::vector<unsigned long> visible_windows(const std::string& title) { return dt::visible_windows("--name '^" + title + "$'"); }

std::pair<int, int> window_size(unsigned long id) {
  const std::string info = capture_stdout("xwininfo -id " + std::to_string(id));
  auto number_after = [&](const std::string& key) {
    auto at = info.find(key);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
  };
  return {number_after("Width: "), number_after("Height: ")};
}

// What a window manager's close button sends: WM_DELETE_WINDOW. libX11 is loaded with GTK, so its
// functions are looked up rather than linked.
bool request_close(unsigned long id) {
  auto open = reinterpret_cast<decltype(&XOpenDisplay)>(dlsym(RTLD_DEFAULT, "XOpenDisplay"));
  auto atom = reinterpret_cast<decltype(&XInternAtom)>(dlsym(RTLD_DEFAULT, "XInternAtom"));
  auto send = reinterpret_cast<decltype(&XSendEvent)>(dlsym(RTLD_DEFAULT, "XSendEvent"));
  auto close = reinterpret_cast<decltype(&XCloseDisplay)>(dlsym(RTLD_DEFAULT, "XCloseDisplay"));
  if (open == nullptr || atom == nullptr || send == nullptr || close == nullptr) return false;
  Display* display = open(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = atom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = send(display, id, False, NoEventMask, &event);
  close(display);  // flushes
  return sent != 0;
}

std::string de(std::string_view key) { return receiver::i18n_text("de", key); }

bool running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// The exit code within the limit; -1 when it is still running then (it is killed).
int exit_code_within(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(ShellProgram, TrayAndWindowsOfTheRealProgram) {
  REQUIRE_PEER(dt::on_path("xvfb-run") && dt::on_path("dbus-run-session") && dt::on_path("gdbus") &&
                   dt::on_path("xdotool") && dt::on_path("xwininfo") && dt::has_python_module("gi") &&
                   fs::exists(program()),
               "xvfb-run, dbus-run-session, gdbus, xdotool, xwininfo, python3-gi and the built program (packages "
               "xvfb, xauth, dbus, libglib2.0-bin, xdotool, x11-utils, python3-gi)");
  dt::TempHome home;
  // A session bus without service folders: no Secret Service or anything else gets activated.
  const fs::path conf = home.root / "session.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << (home.root / "run").string()
                      << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  std::vector<std::string> args = {"dbus-run-session", "--config-file=" + conf.string(), "--",
                                   "xvfb-run",         "-a",
                                   "-s",               "-screen 0 1024x768x24",
                                   fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=ShellProgram.DISABLED_UnderTheBusPeers"};
  auto env = home.env();
  env.emplace_back("NO_AT_BRIDGE=1");
  // The leak suppressions name GTK's and fontconfig's initialisers, seen only in full stacks.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                "fast_unwind_on_malloc=0");
  EXPECT_EQ(dt::run_program(args, env), 0) << "the run under dbus-run-session and xvfb-run failed (its output is above)";
}

TEST(ShellProgram, DISABLED_UnderTheBusPeers) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  pid_t watcher = dt::spawn_program({"/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/sni_watcher.py"});
  ASSERT_GT(watcher, 0);
  ASSERT_EQ(dt::run_program({"gdbus", "wait", "--session", "--timeout", "20", "org.kde.StatusNotifierWatcher"}), 0);

  const pid_t pid = dt::spawn_program({program().string(), "--hidden"}, {"LANGUAGE=de", "LC_ALL=", "LANG=C.UTF-8"});
  ASSERT_GT(pid, 0);

  // An unpaired receiver in German, "Automatisch" the only language checked.
  receiver::DesktopState unpaired;
  unpaired.language = "de";
  unpaired.languageSetting = "auto";
  std::vector<std::string> expected;
  menu_lines(tray_menu_items(unpaired), 0, expected);
  ASSERT_EQ(expected.size(), 12u + 16u);
  EXPECT_EQ(expected[0], "Noch nicht gekoppelt (disabled)");
  EXPECT_EQ(expected[10], "  [x] Automatisch");

  Json shot;
  const bool laid_out = dt::wait_until([&] {
    shot = dt::host_call("Snapshot", g_variant_new("(i)", 0));
    return dt::layout_of(shot) == expected;
  }, 60s);
  EXPECT_TRUE(laid_out) << shot.dump(1);
  std::this_thread::sleep_for(500ms);
  const Json items = dt::host_call("Items", nullptr);
  EXPECT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(shot["props"].value("Id", ""), "pellacrest-tray");
  // The product name until the first state report, then the status (the start-up tasks report).
  const std::string title = shot["props"].value("Title", "");
  EXPECT_TRUE(title == "Pellacrest" || title == tray_tooltip("de", tray_labels("de", TrayView::from(unpaired)).status))
      << title;

  // The picture: the receiver's disc without the badge, from its private PNG file.
  const fs::path png = fs::path(shot["props"].value("IconThemePath", "")) / (shot["props"].value("IconName", "") + ".png");
  if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr)) {
    const auto drawn = receiver::receiver_tray_icon_rgba(false);
    const auto at = [&](int x, int y) {
      const auto* p = drawn.rgba.data() + (y * 24 + x) * 4;
      return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    const auto blue = dt::pixel(pixbuf, 12, 2);
    EXPECT_EQ(blue, at(12, 2));
    EXPECT_EQ(blue[3], 255);
    EXPECT_GT(blue[2], blue[0] + 60) << "blue";
    EXPECT_GT(blue[2], blue[1] + 30) << "blue";
    EXPECT_EQ(dt::pixel(pixbuf, 12, 1)[3], 0);
    g_object_unref(pixbuf);
  } else {
    ADD_FAILURE() << "the picture does not load: " << png;
  }

  // The secrets cannot be opened without a key store, so the receiver window shows despite
  // --hidden; closing it only hides it.
  std::vector<unsigned long> main_windows;
  EXPECT_TRUE(dt::wait_until([&] { return (main_windows = visible_windows("Pellacrest")).size() == 1; }, 20s));
  if (!main_windows.empty()) {
    EXPECT_TRUE(request_close(main_windows[0]));
    EXPECT_TRUE(dt::wait_until([&] { return visible_windows("Pellacrest").empty(); }, 10s));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(pid)) << "closing the receiver window leaves the program running";

  EXPECT_GE(dt::click(de("tray.open").c_str()), 0);
  EXPECT_TRUE(dt::wait_until([&] { return visible_windows("Pellacrest").size() == 1; }, 10s)) << "open shows it";

  EXPECT_GE(dt::click(de("tray.openHub").c_str()), 0);
  std::vector<unsigned long> hub;
  EXPECT_TRUE(dt::wait_until([&] { return (hub = visible_windows("Pellacrest Hub")).size() == 1; }, 20s));
  if (!hub.empty()) {
    EXPECT_EQ(window_size(hub[0]), (std::pair<int, int>{1180, 760}));
    EXPECT_TRUE(request_close(hub[0]));
    EXPECT_TRUE(dt::wait_until([&] { return visible_windows("Pellacrest Hub").empty(); }, 10s));
    EXPECT_GE(dt::click(de("tray.openHub").c_str()), 0);
    std::vector<unsigned long> again;
    EXPECT_TRUE(dt::wait_until([&] { return (again = visible_windows("Pellacrest Hub")).size() == 1; }, 20s));
    EXPECT_TRUE(again.empty() || again[0] != hub[0]) << "a new hub window after closing";
  }
  EXPECT_TRUE(running(pid));

  // A language chosen in the menu goes through the receiver's bridge; the state it reports
  // relabels the menu, moves the check mark and sets the tooltip.
  EXPECT_GE(dt::click("English"), 0);
  receiver::DesktopState english = unpaired;
  english.language = "en";
  english.languageSetting = "en";
  std::vector<std::string> english_lines;
  menu_lines(tray_menu_items(english), 0, english_lines);
  const std::string tooltip = tray_tooltip("en", tray_labels("en", TrayView::from(english)).status);
  EXPECT_EQ(tooltip, "Pellacrest Receiver: Not paired yet");
  EXPECT_TRUE(dt::wait_until([&] {
    shot = dt::host_call("Snapshot", g_variant_new("(i)", 0));
    return dt::layout_of(shot) == english_lines && shot["props"].value("Title", "") == tooltip;
  }, 20s)) << shot.dump(1);

  EXPECT_GE(dt::click(receiver::i18n_text("en", "tray.quit").c_str()), 0);
  EXPECT_EQ(exit_code_within(pid, 20s), 0) << "quit ends the program with 0";
  ::kill(watcher, SIGTERM);
  dt::wait_program(watcher);
}

}  // namespace
}  // namespace pellacrest::app
