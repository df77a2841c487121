// The receiver window of the real program, driven by WebKitWebDriver under xvfb-run: the first
// start on the Business tab, a language chosen in Settings that relabels the window and the tray
// at once, every view in the fifteen languages without a key name or a brace (right to left for
// Arabic and Hebrew), the passphrase refused and set, then asked again after a restart, and a room
// link handed over at start. No page logs a console error or a refused policy.
#include <gtest/gtest.h>

#include "app/tests/frontend_support.hpp"
#include "platform/tests/sni_host_support.hpp"

namespace pellacrest::app::frontend {
namespace {

// The tray's menu lines once they are `first` at the top.
bool tray_shows(const std::string& first) {
  Json shot;
  return dt::wait_until([&] {
    shot = dt::host_call("Snapshot", g_variant_new("(i)", 0));
    auto lines = dt::layout_of(shot);
    return !lines.empty() && lines[0] == first;
  }, 20s, 200ms);
}

// Key names of the tables found in a text (what a missing translation would show).
std::vector<std::string> key_names_in(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& [key, value] : receiver::i18n_tables().at("en"))
    if (text.find(key) != std::string::npos) found.push_back(key);
  return found;
}

TEST(FrontendWindow, FirstStartAndLanguages) {
  REQUIRE_PEER(dt::on_path("zbarimg"), "zbarimg (package zbar-tools)");
  run_flow("FrontendWindow.DISABLED_FirstStartAndLanguages");
}

TEST(FrontendWindow, DISABLED_FirstStartAndLanguages) {
  Flow flow;
  ASSERT_TRUE(flow.start());

  // First start: not paired, Home shows the pairing tabs with Business chosen.
  EXPECT_EQ(flow.js("return document.getElementById('nav-home').getAttribute('aria-selected');"), "true");
  EXPECT_EQ(flow.js("return document.getElementById('pair-tabs-business').getAttribute('aria-selected');"), "true");
  flow.wait_text("#status-line", en("statusline.unpaired"));
  EXPECT_EQ(flow.text("h1"), en("app.title"));
  flow.shot("first-start.png");
  EXPECT_TRUE(tray_shows(en("statusline.unpaired") + " (disabled)"));

  // The tab lists follow the arrows.
  ASSERT_TRUE(flow.click("#pair-tabs-business"));
  flow.wd().press(keys::kArrowRight);
  EXPECT_TRUE(flow.wait_for("document.getElementById('pair-tabs-personal').getAttribute('aria-selected') === 'true'"));
  EXPECT_EQ(flow.active_id(), "pair-tabs-personal");
  flow.wd().press(keys::kArrowRight);
  EXPECT_TRUE(flow.wait_for("document.getElementById('pair-tabs-room').getAttribute('aria-selected') === 'true'"));
  flow.wd().press(keys::kArrowRight);
  EXPECT_TRUE(flow.wait_for("document.getElementById('pair-tabs-business').getAttribute('aria-selected') === 'true'"));

  // Tab reaches every action of each view, in order.
  for (const char* view : {"#nav-home", "#nav-received", "#nav-settings"}) {
    ASSERT_TRUE(flow.click(view));
    auto [want, seen] = flow.tab_walk();
    EXPECT_GE(want.size(), 2u) << view;
    EXPECT_EQ(seen, want) << view;
  }

  // Settings answers every action in words: About names the key file store the flow uses; the
  // on-site switch of an unpaired receiver says why once; the test page and an offline update
  // check say what happened and what to do.
  ASSERT_TRUE(flow.click("#nav-settings"));
  ASSERT_TRUE(flow.click("#about-open"));
  flow.wait_text("#about-key-storage", en("about.keyStorage") + ": " + en("about.keyStorageFileStore"));
  flow.wd().press(keys::kEscape);
  ASSERT_TRUE(flow.wait_for("!document.getElementById('about-dialog')"));
  ASSERT_TRUE(flow.click("#onsite-toggle"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('onsite-error') !== null", 30s)) << flow.state().dump();
  const std::string onsite_error = flow.text("#onsite-error");
  EXPECT_EQ(flow.js("return Array.from(document.querySelectorAll('#settings-onsite [role=alert]'))"
                    ".filter((e) => e.textContent === arguments[0]).length;", Json::array({onsite_error})), 1)
      << "the on-site error line is shown more than once";
  ASSERT_TRUE(flow.click("#print-test"));
  EXPECT_TRUE(dt::wait_until([&] {
    const std::string n = flow.text("#print-note");
    return n == en("settings.printNoPrinter") || n == en("settings.printTestSentDefault") ||
           n == en("settings.printTestFailed") || n == en("settings.printTestDone");
  }, 20s, 100ms)) << flow.text("#print-note");
  ASSERT_TRUE(flow.click("#update-check"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('update-error') !== null", 60s)) << "the check got through offline";
  EXPECT_EQ(flow.text("#update-error-hint"), en("update.errorHint"));
  flow.shot("settings-feedback.png");

  // German in Settings: the window and the tray change at once.
  ASSERT_TRUE(flow.click("#nav-settings"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('language')"));
  flow.choose("language", "de");
  flow.wait_text("#nav-settings", receiver::i18n_text("de", "nav.settings"));
  EXPECT_EQ(flow.text("h1"), receiver::i18n_text("de", "app.title"));
  EXPECT_EQ(flow.js("return document.documentElement.lang;"), "de");
  EXPECT_TRUE(tray_shows(receiver::i18n_text("de", "statusline.unpaired") + " (disabled)"));
  flow.shot("settings-de.png");

  // Every view in every language: no key name, no brace; Arabic and Hebrew right to left.
  const std::vector<std::pair<std::string, std::string>> views = {
      {"#nav-home", "#pair-tabs-business"}, {"#nav-home", "#pair-tabs-personal"}, {"#nav-home", "#pair-tabs-room"},
      {"#nav-received", ""},                {"#nav-settings", ""},                {"#nav-settings", "#about-open"},
  };
  for (const auto& language : receiver::i18n_languages()) {
    const std::string code(language.code);
    SCOPED_TRACE(code);
    ASSERT_TRUE(flow.click("#nav-settings"));
    flow.choose("language", code);
    ASSERT_TRUE(flow.wait_for("document.documentElement.lang === '" + code + "'"));
    EXPECT_EQ(flow.js("return document.documentElement.dir;"), code == "ar" || code == "he" ? "rtl" : "ltr");
    for (const auto& [nav, inner] : views) {
      ASSERT_TRUE(flow.click(nav));
      if (!inner.empty()) {
        ASSERT_TRUE(flow.click(inner)) << inner;
      }
      const Json shown = flow.js("return document.body.innerText;");
      ASSERT_TRUE(shown.is_string());
      const std::string text = shown.get<std::string>();
      EXPECT_EQ(text.find('{'), std::string::npos) << nav << " " << inner << ":\n" << text;
      EXPECT_EQ(key_names_in(text), std::vector<std::string>{}) << nav << " " << inner;
      if (inner == "#about-open") {
        EXPECT_TRUE(flow.wait_for("document.getElementById('about-dialog') && document.getElementById('about-dialog').open"));
        if (code == "ar" || code == "he") flow.shot("about-" + code + ".png");
        flow.wd().press(keys::kEscape);
        EXPECT_TRUE(flow.wait_for("!document.getElementById('about-dialog')")) << "Escape closes the dialog";
      }
    }
    if (code == "ar" || code == "he") {
      ASSERT_TRUE(flow.click("#nav-home"));
      flow.shot("home-" + code + ".png");
    }
  }
  ASSERT_TRUE(flow.click("#nav-settings"));
  flow.choose("language", "auto");
  EXPECT_TRUE(flow.wait_for("document.documentElement.lang === 'en'"));
  EXPECT_TRUE(tray_shows(en("statusline.unpaired") + " (disabled)"));

  // Pairing a phone shows a QR code that reads back as the pairing link.
  ASSERT_TRUE(flow.click("#nav-home"));
  ASSERT_TRUE(flow.click("#pair-tabs-personal"));
  ASSERT_TRUE(flow.click("#pair-show"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('pair-qr')", 30s)) << flow.state().dump();
  const std::string link = flow.state()["pairing"].value("link", "");
  EXPECT_FALSE(link.empty()) << flow.state().dump();
  const fs::path qr_file = fs::temp_directory_path() / ("pellacrest-pair-qr-" + std::to_string(::getpid()) + ".png");
  EXPECT_EQ(qr_text(flow.js("return document.getElementById('pair-qr').src;"), qr_file), link);
  fs::remove(qr_file);
  flow.shot("pairing-qr.png");

  flow.stop();
  EXPECT_EQ(flow.console_errors(), "");
}

// An older install whose receiver key lives in a file, started with the passphrase offered in
// Settings and its dialog open at its first field.
void open_passphrase_dialog(Flow& flow) {
  const fs::path data = flow.root() / "data/com.brightmantle.pellacrest.hub";
  fs::create_directories(data);
  std::ofstream(data / "receiver-master.key", std::ios::binary) << std::string(32, '\x5a');
  fs::permissions(data / "receiver-master.key", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(flow.start());
  EXPECT_TRUE(flow.wait_for("document.getElementById('storage-warning')")) << "the weak storage is said";
  ASSERT_TRUE(flow.click("#nav-settings"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('passphrase-open')")) << "a file key store offers the passphrase";
  ASSERT_TRUE(flow.click("#passphrase-open"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('passphrase-dialog')"));
  flow.wd().press(keys::kEscape);
  EXPECT_TRUE(flow.wait_for("!document.getElementById('passphrase-dialog')")) << "Escape closes the dialog";
  ASSERT_TRUE(flow.click("#passphrase-open"));
  ASSERT_TRUE(flow.wait_for("document.activeElement && document.activeElement.id === 'optin-pass'"))
      << "the dialog starts at its first field: " << flow.active_id();
}

// Sets `passphrase` in the open dialog; the dialog closes when it is done.
void set_passphrase(Flow& flow, const std::string& passphrase) {
  flow.set_value("optin-pass", passphrase);
  flow.set_value("optin-confirm", passphrase);
  ASSERT_TRUE(flow.click("#optin-submit"));
  EXPECT_TRUE(flow.wait_for("document.getElementById('passphrase-done')", 90s))
      << flow.js("return document.body.innerText;").dump() << flow.state().dump();
  EXPECT_TRUE(flow.wait_for("!document.getElementById('passphrase-dialog')"));
}

TEST(FrontendWindow, PassphraseChosen) { run_flow("FrontendWindow.DISABLED_PassphraseChosen"); }

TEST(FrontendWindow, DISABLED_PassphraseChosen) {
  Flow flow;
  ASSERT_NO_FATAL_FAILURE(open_passphrase_dialog(flow));

  // Seven characters are refused in the page; two different entries too.
  flow.type("1234567");
  flow.wd().press(keys::kTab);
  flow.type("1234567");
  flow.wd().press(keys::kEnter);
  flow.wait_text("#error-optin", receiver::i18n_text("en", "secrets.tooShort"));
  flow.set_value("optin-pass", "pass-word-1");
  flow.set_value("optin-confirm", "pass-word-2");
  ASSERT_TRUE(flow.click("#optin-submit"));
  flow.wait_text("#error-optin", receiver::i18n_text("en", "secrets.mismatch"));
  flow.shot("passphrase-mismatch.png");
  ASSERT_NO_FATAL_FAILURE(set_passphrase(flow, "pass-word-1"));

  flow.stop();
  EXPECT_EQ(flow.console_errors(), "");
}

TEST(FrontendWindow, PassphraseAskedAtNextStart) { run_flow("FrontendWindow.DISABLED_PassphraseAskedAtNextStart"); }

TEST(FrontendWindow, DISABLED_PassphraseAskedAtNextStart) {
  Flow flow;
  ASSERT_NO_FATAL_FAILURE(open_passphrase_dialog(flow));
  ASSERT_NO_FATAL_FAILURE(set_passphrase(flow, "pass-word-1"));

  // The next start asks for it: a wrong one is refused, the right one opens Home.
  ASSERT_TRUE(flow.start());
  ASSERT_TRUE(flow.wait_for("document.getElementById('unlock-pass')"));
  flow.shot("unlock.png");
  ASSERT_TRUE(flow.click("#unlock-pass"));
  flow.type("not-the-one");
  flow.wd().press(keys::kEnter);
  flow.wait_text("#error-unlock", receiver::i18n_text("en", "secrets.wrong"), 90s);
  ASSERT_TRUE(flow.click("#unlock-pass"));
  flow.type("pass-word-1");
  flow.wd().press(keys::kEnter);
  EXPECT_TRUE(flow.wait_for("document.getElementById('nav-home') && document.getElementById('pair-tabs-business')", 90s));
  flow.wait_text("#status-line", en("statusline.unpaired"));
  flow.shot("unlocked-home.png");

  flow.stop();
  EXPECT_EQ(flow.console_errors(), "");
}

const std::string kRoomLink =
    "pellacrest://room?v=1&s=1&m=g&k=q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4k&r=rm_AbCdEfGhIjKlMnOpQrStUv&n=Front%20desk";

TEST(FrontendWindow, RoomLinkAtStart) { run_flow("FrontendWindow.DISABLED_RoomLinkAtStart"); }

TEST(FrontendWindow, DISABLED_RoomLinkAtStart) {
  Flow flow;
  ASSERT_TRUE(flow.start({kRoomLink}));
  flow.wait_text("#link-dialog-body", en("link.confirm.roomBody", {{"name", "Front desk"}}));
  EXPECT_TRUE(flow.wait_for("document.getElementById('link-dialog').open"));
  flow.shot("room-link.png");
  flow.wd().press(keys::kEscape);
  EXPECT_TRUE(flow.wait_for("!document.getElementById('link-dialog')")) << "Escape declines";
  const Json declined = flow.state();
  EXPECT_TRUE(declined["pendingLink"].is_null()) << declined.dump();
  EXPECT_EQ(declined["rooms"], Json::array());

  // Started again with the same link: accepting joins the room.
  ASSERT_TRUE(flow.start({kRoomLink}));
  ASSERT_TRUE(flow.wait_for("document.getElementById('link-dialog') && document.getElementById('link-dialog').open"));
  // The dialog's first action has the focus; Tab stays inside it.
  EXPECT_EQ(flow.active_id(), "link-accept");
  flow.wd().press(keys::kTab);
  EXPECT_EQ(flow.active_id(), "link-decline");
  flow.click("#link-accept");
  EXPECT_TRUE(flow.wait_for("!document.getElementById('link-dialog')", 20s));
  ASSERT_TRUE(flow.click("#nav-settings"));
  flow.wait_text("#rooms .room-name", "Front desk");
  flow.shot("room-joined.png");

  flow.stop();
  EXPECT_EQ(flow.console_errors(), "");
}

}  // namespace
}  // namespace pellacrest::app::frontend
