// The tray's menu for receiver snapshots, its labels, what each item asks for, and the headless
// tray icon that the framework keeps.
#include <gtest/gtest.h>

#include "app/shell/tray.hpp"
#include "platform/tests/desktop_test_support.hpp"

namespace pellacrest::app {
namespace {

using platform::desktop::TrayMenuItem;
using receiver::DesktopState;
using Kind = TrayMenuItem::Kind;

// An unpaired receiver with the language setting auto; the other fields keep their defaults, and
// tests change just what they need.
DesktopState state(std::string language = "en") {
  DesktopState s;
  s.language = std::move(language);
  s.languageSetting = "auto";
  return s;
}

// Flattens the top level of a menu to one string a row so that the order can be compared: a
// separator becomes "-", a submenu "[lang]", and a submenu's own entries are not listed.
std::vector<std::string> ids(const std::vector<TrayMenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(e.kind == Kind::separator ? "-" : e.kind == Kind::submenu ? "[lang]" : e.id);
  return out;
}

// The answer points into menu, so the menu must outlive it. Submenu entries are not searched.
const TrayMenuItem& item(const std::vector<TrayMenuItem>& menu, std::string_view id) {
  for (const auto& e : menu) {
    if (e.id == id) return e;
  }
  // Static, because a reference to it leaves the function; a missing row thus fails the test
  // through ADD_FAILURE yet lets the caller read an empty item.
  static const TrayMenuItem none;
  ADD_FAILURE() << "no item " << id;
  return none;
}

TEST(ShellTray, MenuOfAnUnpairedReceiverInGerman) {
  DesktopState s = state("de");
  auto menu = tray_menu_items(s);
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"status", "-", "open", "open-hub", "pair-phone", "-", "choose-folder",
                                                  "open-folder", "-", "[lang]", "-", "quit"}));
  EXPECT_EQ(menu[0], TrayMenuItem::item("status", "Noch nicht gekoppelt", false));
  EXPECT_EQ(item(menu, "open").label, "Öffnen");
  EXPECT_EQ(item(menu, "quit").label, "Beenden");
  // Row 9 of the unpaired menu, counting from 0 with separators: status 0, open 2, pair-phone 4,
  // open-folder 7, submenu 9.
  const auto& languages = menu[9];
  EXPECT_EQ(languages.label, "Sprache");
  // ASSERT, since the lines after it index up to 15. The 16 entries are auto plus 15 languages;
  // the two languages compared here keep their own names in a German menu.
  ASSERT_EQ(languages.entries.size(), 16u);
  EXPECT_EQ(languages.entries[0], TrayMenuItem::check("lang:auto", "Automatisch", true));
  EXPECT_EQ(languages.entries[12], TrayMenuItem::check("lang:pt-BR", "Português (Brasil)", false));
  EXPECT_EQ(languages.entries[15], TrayMenuItem::check("lang:zh", "中文", false));
  for (std::size_t i = 1; i < 16; ++i) EXPECT_FALSE(languages.entries[i].checked);
}

TEST(ShellTray, RowsFollowTheState) {
  struct Case {
    std::string name;
    std::function<void(DesktopState&)> set;
    std::vector<std::string> ids;
    std::map<std::string, std::string> labels;
  };
  const std::vector<std::string> tail{"-", "[lang]", "-", "quit"};
  auto with_tail = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {"paired personal",
       [](DesktopState& s) {
         s.paired = true;
         s.mode = "personal";
         s.receiving = true;
       },
       with_tail({"status", "-", "open", "open-hub", "toggle-pause", "-", "choose-folder", "open-folder"}),
       {{"status", "Receiving from your phone"}, {"toggle-pause", "Pause receiving"}}},
      {"business, paused, on-site running",
       [](DesktopState& s) {
         // Business mode adds toggle-onsite after the folder rows. The two toggles are worded
         // differently: the pause row names what a click will do (Resume receiving while paused),
         // the on-site row the present state.
         s.paired = true;
         s.mode = "business";
         s.paused = true;
         s.onsite.running = true;
       },
       with_tail({"status", "-", "open", "open-hub", "toggle-pause", "-", "choose-folder", "open-folder",
                  "toggle-onsite"}),
       {{"toggle-pause", "Resume receiving"}, {"toggle-onsite", "On-site mode: on"}}},
      {"business waiting for the inbox key",
       [](DesktopState& s) {
         // receiving stays false here; a paired business receiver in that state reports the
         // missing inbox key.
         s.paired = true;
         s.mode = "business";
       },
       with_tail({"status", "-", "open", "open-hub", "toggle-pause", "-", "choose-folder", "open-folder",
                  "toggle-onsite"}),
       {{"status", "Waiting for your admin to send the inbox key"}, {"toggle-onsite", "On-site mode: off"}}},
      {"pairing compare, printing",
       [](DesktopState& s) {
         // A pairing under way swaps pair-phone for cancel-pairing, and a print job puts its row
         // between status and the first separator.
         s.pairing.stage = "compare";
         s.print.busy = true;
       },
       with_tail({"status", "printing", "-", "open", "open-hub", "cancel-pairing", "-", "choose-folder",
                  "open-folder"}),
       {{"status", "Waiting for your phone to pair"}, {"printing", "Printing…"}, {"cancel-pairing", "Cancel pairing"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopState s = state();
    c.set(s);
    auto menu = tray_menu_items(s);
    EXPECT_EQ(ids(menu), c.ids);
    for (const auto& [id, label] : c.labels) EXPECT_EQ(item(menu, id).label, label) << id;
    // item() records a failure for an absent row, so the printing row is looked up just when the
    // state has one.
    if (s.print.busy) {
      EXPECT_FALSE(item(menu, "printing").enabled);
    }
  }
}

// The mark follows languageSetting, not the language in use, which stays en throughout. A setting
// that matches no entry, such as pt, marks nothing and is not widened to pt-BR.
TEST(ShellTray, LanguageCheckMarks) {
  for (const auto& [setting, checked] : std::vector<std::pair<std::string, std::string>>{
           {"auto", "lang:auto"}, {"pt-BR", "lang:pt-BR"}, {"pt", ""}, {"de", "lang:de"}}) {
    DesktopState s = state();
    s.languageSetting = setting;
    std::vector<std::string> marked;
    const auto menu = tray_menu_items(s);
    for (const auto& e : menu[9].entries) {
      if (e.checked) marked.push_back(e.id);
    }
    EXPECT_EQ(marked, checked.empty() ? std::vector<std::string>{} : std::vector<std::string>{checked}) << setting;
  }
  EXPECT_EQ(tray_tooltip("en", "Receiving for your business"), "Pellacrest Receiver: Receiving for your business");
}

TEST(ShellTray, WhatEachItemAsksFor) {
  namespace tc = tray_command;
  TrayView paused_running;
  paused_running.paused = true;
  paused_running.onsite_running = true;
  int snapshots = 0;
  auto fresh = [&]() -> std::optional<TrayView> {
    ++snapshots;
    return paused_running;
  };
  auto ui = [&](std::string_view id) {
    auto command = tray_menu_command(id, fresh);
    auto* call = std::get_if<tc::UiCall>(&command);
    return call ? call->call.dump() : std::string("not a UI call");
  };
  EXPECT_TRUE(std::holds_alternative<tc::ShowMain>(tray_menu_command("open", fresh)));
  EXPECT_TRUE(std::holds_alternative<tc::OpenHub>(tray_menu_command("open-hub", fresh)));
  EXPECT_TRUE(std::holds_alternative<tc::Quit>(tray_menu_command("quit", fresh)));
  EXPECT_TRUE(std::holds_alternative<tc::PairPhone>(tray_menu_command("pair-phone", fresh)));
  EXPECT_EQ(snapshots, 0);
  EXPECT_EQ(ui("cancel-pairing"), R"({"op":"cancelPairing"})");
  EXPECT_EQ(ui("choose-folder"), R"({"op":"chooseFolder"})");
  EXPECT_EQ(ui("open-folder"), R"({"op":"openFolder"})");
  EXPECT_EQ(ui("toggle-pause"), R"({"op":"setPaused","paused":false})");
  EXPECT_EQ(ui("toggle-onsite"), R"({"op":"setOnsite","enabled":false})");
  // Two calls, one for each toggle: the other items are answered without a snapshot. Toggles ask
  // for the opposite of the view, so paused true yields "paused":false.
  EXPECT_EQ(snapshots, 2);
  EXPECT_EQ(ui("lang:auto"), R"({"op":"setLanguage","language":"auto"})");
  EXPECT_EQ(ui("lang:pt-BR"), R"({"op":"setLanguage","language":"pt-BR"})");
  // Ids match exactly: a capital letter, a trailing space or an empty id gives Nothing, as do the
  // two rows that are just text.
  for (const char* other : {"status", "printing", "Open", "", "quit "}) {
    EXPECT_TRUE(std::holds_alternative<tc::Nothing>(tray_menu_command(other, fresh))) << other;
  }
  auto no_snapshot = []() -> std::optional<TrayView> { return std::nullopt; };
  // With no snapshot there is no value to invert, so the toggle does nothing.
  EXPECT_TRUE(std::holds_alternative<tc::Nothing>(tray_menu_command("toggle-pause", no_snapshot)));
}

TEST(ShellTray, HeadlessIconIsKeptFoundAndClicked) {
  platform::desktop::testing::RunningHeadless running{platform::desktop::AppConfig{}};
  auto& app = *running.app;
  std::vector<std::string> chosen;
  platform::desktop::TrayDef tray_def{
      .id = std::string(kTrayId),
      .picture = {1, 1, {0, 0, 255, 255}},
      .tooltip = "Pellacrest",
      .menu = tray_menu_items(state()),
      .on_menu = [&](std::string_view id) { chosen.emplace_back(id); },
      .activate_item = "open",
  };
  // An engaged result is an error, so a false value here means the icon was built.
  ASSERT_FALSE(platform::desktop::build_tray_icon(app, tray_def));
  EXPECT_TRUE(platform::desktop::build_tray_icon(app, tray_def).has_value()) << "one icon per id";
  // The cast reaches the headless type, whose click and activate stand in for a user's actions.
  auto icon = std::dynamic_pointer_cast<platform::desktop::HeadlessTray>(
      platform::desktop::find_tray_icon_by_id(app, kTrayId));
  ASSERT_TRUE(icon);
  EXPECT_FALSE(platform::desktop::find_tray_icon_by_id(app, "other"));
  EXPECT_TRUE(icon->click("open-hub"));
  EXPECT_TRUE(icon->click("lang:de"));
  EXPECT_FALSE(icon->click("status")) << "disabled";
  EXPECT_FALSE(icon->click("missing"));
  EXPECT_TRUE(icon->activate());
  // The refused clicks on status and missing left no trace; the last entry came from activate(),
  // which reports activate_item.
  EXPECT_EQ(chosen, (std::vector<std::string>{"open-hub", "lang:de", "open"}));
  icon->set_tooltip("Pellacrest Receiver: x");
  EXPECT_EQ(icon->tooltip(), "Pellacrest Receiver: x");
}

}  // namespace
}  // namespace pellacrest::app
