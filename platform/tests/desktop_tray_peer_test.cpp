// The gtk tray icon against a StatusNotifierWatcher stand-in (tests/peers/sni_watcher.py) on a
// private session bus, under xvfb-run: the item registers with its id, its title is the tooltip,
// its picture a private PNG file, its dbusmenu layout our menu (replaced at each update), and a
// click from the host reaches the handler.
#include <sys/stat.h>

#include <csignal>
#include <mutex>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/desktop/tray.hpp"
#include "platform/tests/gtk_test_support.hpp"
#include "platform/tests/sni_host_support.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::platform::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::click;
using testing::host_call;
using testing::layout_of;
using testing::pixel;
using namespace std::chrono_literals;

// 16 x 16, red, with (12,2) opaque blue and (12,1) transparent.
TrayPicture test_picture(std::uint8_t red) {
  // The vector starts zeroed, so the loop sets only red and alpha, and green and blue stay 0.
  TrayPicture p{16, 16, std::vector<std::uint8_t>(16 * 16 * 4)};
  for (int i = 0; i < 16 * 16; ++i) {
    p.rgba[i * 4] = red;
    p.rgba[i * 4 + 3] = 255;
  }
  // Rows are 16 pixels of 4 bytes: (12,2) starts at byte (2 * 16 + 12) * 4 = 176, and (12,1) one
  // row of 64 bytes earlier, at 112.
  auto px = [&](int x, int y) { return p.rgba.begin() + (y * 16 + x) * 4; };
  std::copy_n(std::array<std::uint8_t, 4>{0, 0, 255, 255}.begin(), 4, px(12, 2));
  std::copy_n(std::array<std::uint8_t, 4>{0, 0, 0, 0}.begin(), 4, px(12, 1));
  return p;
}

// The outer half checks for the needed programs and starts this binary again on a private bus and
// display. The assertions about the tray are in the disabled test below, whose result comes back
// as the exit code.
TEST(DesktopTrayGtk, RegistersWithTheWatcherAndAnswersItsClicks) {
  REQUIRE_PEER(testing::on_path("xvfb-run") && testing::on_path("dbus-run-session") && testing::on_path("gdbus") &&
                   testing::has_python_module("gi"),
               "xvfb-run, dbus-run-session, gdbus and python3-gi (packages xvfb, xauth, dbus, libglib2.0-bin, "
               "python3-gi)");
  // The folders must outlive the child run, since they are removed when home is destroyed.
  testing::TempHome home;
  EXPECT_EQ(testing::run_self_under_xvfb("DesktopTrayGtk.DISABLED_OnThePrivateBus", true, home.env()), 0)
      << "the run under dbus-run-session and xvfb-run failed (its output is above)";
}

// Disabled so that an ordinary run passes over it: it needs the bus, display and runtime folder
// that the outer test sets up, and the first assertions check for them.
TEST(DesktopTrayGtk, DISABLED_OnThePrivateBus) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "no display under xvfb-run";

  pid_t watcher = testing::spawn_program({"/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/sni_watcher.py"});
  ASSERT_GT(watcher, 0);
  // Blocks until the watcher owns its bus name, for at most 20 seconds, so the icon is not built
  // before there is something to register with.
  ASSERT_EQ(testing::run_program({"gdbus", "wait", "--session", "--timeout", "20", "org.kde.StatusNotifierWatcher"}), 0);

  GtkApp app{AppConfig{}};
  std::mutex mutex;
  std::vector<std::string> chosen;  // guarded by mutex
  // Returns a copy made under the lock, so the steps can compare it while the handler goes on
  // appending.
  auto chosen_now = [&] {
    std::lock_guard lock(mutex);
    return chosen;
  };
  using Item = TrayMenuItem;
  const std::vector<Item> first_menu = {
      Item::item("open", "Open", true),
      Item::item("pause", "Pause", false),
      Item::separator(),
      Item::submenu("Language", {Item::check("lang:auto", "Automatic", true), Item::check("lang:de", "Deutsch", false)}),
      Item::item("quit", "Quit", true),
  };
  // One line for each entry, in menu order: two leading spaces mark the submenu's entries, and the
  // brackets show the check state.
  const std::vector<std::string> first_lines = {"Open", "Pause (disabled)", "---", "Language >",
                                                "  [x] Automatic", "  [ ] Deutsch", "Quit"};
  // Differs from the first menu in ways the host can see: Pause and the submenu are gone, and
  // lang:de is now checked and at the top level.
  const std::vector<Item> second_menu = {
      Item::item("open", "Öffnen", true),
      Item::check("lang:de", "Deutsch", true),
      Item::item("quit", "Beenden", true),
  };
  const std::vector<std::string> second_lines = {"Öffnen", "[x] Deutsch", "Beenden"};

  // The steps run on a worker thread while this thread runs the loop. A failed ASSERT leaves only
  // the lambda, so the loop still ends and the watcher is still stopped below.
  int code = testing::run_steps(app, [&] {
    TrayDef tray_def;
    tray_def.id = "pellacrest-tray";
    tray_def.picture = test_picture(255);
    tray_def.tooltip = "Pellacrest — ready";
    tray_def.menu = first_menu;
    tray_def.activate_item = "open";
    tray_def.on_menu = [&](std::string_view id) {
      std::lock_guard lock(mutex);
      chosen.emplace_back(id);
    };
    ASSERT_EQ(build_tray_icon(app, tray_def), std::nullopt);
    auto icon = find_tray_icon_by_id(app, "pellacrest-tray");
    ASSERT_NE(icon, nullptr);

    Json items;
    // Registration reaches the watcher over the bus, so the list is polled until it holds an item,
    // and the last answer is printed on a time-out.
    ASSERT_TRUE(testing::wait_until([&] {
      items = host_call("Items", nullptr);
      return items.is_array() && !items.empty();
    }, 10s)) << items.dump();
    Json shot;
    // The whole list of lines is compared, so a missing, extra or reordered entry keeps the wait
    // from succeeding.
    ASSERT_TRUE(testing::wait_until([&] {
      shot = host_call("Snapshot", g_variant_new("(i)", 0));
      return layout_of(shot) == first_lines;
    }, 10s)) << shot.dump();
    const Json& props = shot["props"];
    EXPECT_EQ(props.value("Id", ""), "pellacrest-tray");
    EXPECT_EQ(props.value("Title", ""), "Pellacrest — ready");
    EXPECT_EQ(props.value("Status", ""), "Active");

    // The picture: a PNG of its own in the private runtime folder, named by the icon name.
    const fs::path folder = fs::path(runtime) / "pellacrest-tray";
    EXPECT_EQ(props.value("IconThemePath", ""), folder.string());
    const std::string first_icon = props.value("IconName", "");
    const fs::path png = folder / (first_icon + ".png");
    struct stat st {};
    ASSERT_EQ(::stat(png.c_str(), &st), 0) << png;
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr)) {
      // Blue on a red ground would expose swapped colour channels, and the transparent pixel one
      // row up would expose shifted rows.
      EXPECT_EQ(pixel(pixbuf, 12, 2), (std::array<int, 4>{0, 0, 255, 255}));
      // Only alpha is compared, as the colour of a fully transparent pixel does not show.
      EXPECT_EQ(pixel(pixbuf, 12, 1)[3], 0);
      EXPECT_EQ(pixel(pixbuf, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
      g_object_unref(pixbuf);
    } else {
      ADD_FAILURE() << "the picture does not load: " << png;
    }

    // Clicks from the host: enabled items and check items reach the handler, a disabled item
    // does not; the host's secondary activation is "Open".
    EXPECT_GE(click("Open"), 0);
    // This entry sits inside the Language submenu, and the handler must get its id, lang:de, not
    // its label.
    EXPECT_GE(click("Deutsch"), 0);
    // The click helper does find the disabled entry, so the result is not negative; what must not
    // happen is a call of the handler.
    EXPECT_GE(click("Pause"), 0);
    host_call("SecondaryActivate", g_variant_new("(i)", 0));
    // Three ids for four actions: Pause adds nothing, and the last open comes from the secondary
    // activation through activate_item.
    const std::vector<std::string> clicks = {"open", "lang:de", "open"};
    EXPECT_TRUE(testing::wait_until([&] { return chosen_now().size() >= clicks.size(); }, 5s));
    // The wait above ends as soon as three ids are there. The pause gives an unwanted fourth, such
    // as one from Pause, time to arrive before the exact comparison.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(chosen_now(), clicks);

    // Updates: the title follows the tooltip, the whole menu is replaced, a new picture gets a
    // new name.
    ASSERT_TRUE(icon->set_tooltip("Pellacrest — receiving"));
    ASSERT_TRUE(icon->set_menu(second_menu));
    // Red 128 instead of 255 makes the picture differ from the first, which the new icon name must
    // reflect.
    ASSERT_TRUE(icon->set_picture(test_picture(128)));
    // The three updates may become visible to the host one after another, so each poll takes a new
    // snapshot and succeeds only when all of them show in it.
    EXPECT_TRUE(testing::wait_until([&] {
      shot = host_call("Snapshot", g_variant_new("(i)", 0));
      return layout_of(shot) == second_lines && shot["props"].value("Title", "") == "Pellacrest — receiving" &&
             shot["props"].value("IconName", "") != first_icon;
    }, 10s)) << shot.dump();
    EXPECT_TRUE(fs::exists(folder / (shot["props"].value("IconName", "") + ".png")));
    // Unlike the disabled entry earlier, Pause is now absent from the menu, and the helper answers
    // -1.
    EXPECT_EQ(click("Pause"), -1);
    EXPECT_GE(click("Beenden"), 0);
    // One more id than the three before, which shows that the handler still works after the menu
    // was replaced.
    EXPECT_TRUE(testing::wait_until([&] { return chosen_now().size() == clicks.size() + 1; }, 5s));
    EXPECT_EQ(chosen_now().back(), "quit") << ::testing::PrintToString(chosen_now());
    EXPECT_EQ(host_call("Items", nullptr).size(), 1u) << "one item, registered once: " << host_call("Items", nullptr).dump();
  });
  ::kill(watcher, SIGTERM);
  // Reaps the watcher after the signal, so no child process is left behind.
  testing::wait_program(watcher);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace pellacrest::platform::desktop
