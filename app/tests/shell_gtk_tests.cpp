// The three windows as the shell builds them, in real webviews under xvfb-run: each receiver
// page enforces its policy from both the header and its meta element, no window leaves our
// pages, only "main" hands links on the web domain to the default https handler (a fake one in
// a temporary XDG_DATA_HOME that records its argv) from links and from window.open on a real
// click (xdotool), and the hidden engine page keeps its timers.
#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/assets/embedded_assets.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/receiver_pages.hpp"
#include "app/shell/windows.hpp"
#include "platform/desktop/origins.hpp"
#include "platform/tests/gtk_test_support.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::app {
namespace {

namespace fs = std::filesystem;
namespace dt = platform::desktop::testing;
using namespace std::chrono_literals;
using platform::desktop::GtkApp;
using Json = nlohmann::ordered_json;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A default handler for http and https addresses that appends "{argc}|{argv[1]}" to a log.
void install_fake_browser(const dt::TempHome& home) {
  const fs::path record = home.root / "record-argv";
  std::ofstream(record) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" << (home.root / "links.log").string()
                        << "\"\n";
  fs::permissions(record, fs::perms::owner_all);
  fs::create_directories(home.root / "data" / "applications");
  std::ofstream(home.root / "data" / "applications" / "pellacrest-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << record.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(home.root / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=pellacrest-test-browser.desktop\n"
         "x-scheme-handler/http=pellacrest-test-browser.desktop\n";
}

TEST(ShellGtk, PagePoliciesGuardAndLinksInRealWebviews) {
  REQUIRE_PEER(dt::on_path("xvfb-run") && dt::on_path("xdotool"),
               "xvfb-run and xdotool for the gtk backend (packages xvfb, xauth, xdotool)");
  dt::TempHome home;
  install_fake_browser(home);
  auto env = home.env();
  env.push_back("PELLACREST_TEST_HOME=" + home.root.string());
  EXPECT_EQ(dt::run_self_under_xvfb("ShellGtk.DISABLED_Windows", false, env), 0)
      << "the run under xvfb-run failed (its output is above)";
}

TEST(ShellGtk, DISABLED_Windows) {
  const char* home_env = std::getenv("PELLACREST_TEST_HOME");
  ASSERT_NE(home_env, nullptr);
  const fs::path links_log = fs::path(home_env) / "links.log";
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "no display under xvfb-run";

  AppContext context = generated_context(embedded_asset_table());
  GtkApp app(context.framework_config());
  const std::vector<std::string> labels = {std::string(kMainWindow), std::string(kHubWindow),
                                           std::string(kEngineWindow)};

  const std::string policies = R"JS(
    const metas = [...document.querySelectorAll("meta[http-equiv]")]
      .filter((m) => m.httpEquiv.toLowerCase() === "content-security-policy").map((m) => m.content);
    const enforced = [];
    document.addEventListener("securitypolicyviolation", (e) => enforced.push(e.originalPolicy));
    try { await fetch("https://blocked.invalid/"); } catch (e) {}
    await new Promise((r) => setTimeout(r, 300));
    return { metas, enforced };)JS";
  const std::string leave = R"JS(
    const before = location.href;
    for (const to of ["https://example.com/", "http://localhost/", "pellacrest-app://other/index.html"]) {
      location.href = to;
      await new Promise((r) => setTimeout(r, 300));
    }
    return before;)JS";
  const std::string where = "return location.href;";
  const std::string tick = R"JS(
    let n = 0;
    const id = setInterval(() => { n++; }, 100);
    await new Promise((r) => setTimeout(r, 10000));
    clearInterval(id);
    return n;)JS";
  // A click on a link with target "_blank" (window.open from a script without a user gesture
  // is blocked by WebKit before any new-window request).
  auto open_all = [](const std::vector<std::string>& urls) {
    return "const urls = " + nlohmann::json(urls).dump() + R"JS(;
      for (const u of urls) {
        const a = document.createElement("a");
        a.href = u;
        a.target = "_blank";
        document.body.appendChild(a);
        a.click();
        a.remove();
      }
      return true;)JS";
  };
  const std::vector<std::string> refused = {
      "http://pellacrest.app/",         "https://user@pellacrest.app/", "https://user:pw@www.pellacrest.app/",
      "https://pellacrest.app.evil.example/", "https://evil.example/",    "https://wwww.pellacrest.app/",
  };
  const std::vector<std::string> allowed = {"https://pellacrest.app/help me?q=1#top",
                                            "https://WWW.Pellacrest.app:8443/download"};
  // WebKit's own parser already normalises the request; our handler gets that address again.
  const std::multiset<std::string> launched_expected = {"1|https://pellacrest.app/help%20me?q=1#top",
                                                        "1|https://www.pellacrest.app:8443/download"};

  std::map<std::string, Json> csp;
  std::map<std::string, std::pair<Json, Json>> stayed;
  Json engine_ticks;
  std::string links_before_allowed;
  std::multiset<std::string> launched;
  // Each allowed address twice: from the link and from window.open.
  std::multiset<std::string> launched_expected_all = launched_expected;
  launched_expected_all.insert(launched_expected.begin(), launched_expected.end());
  int code = dt::run_steps(app, [&] {
    ASSERT_EQ(build_main_window(app), std::nullopt);
    show_main_window(app);
    open_hub_window(app);
    ASSERT_EQ(create_receiver_engine_window(app), std::nullopt);
    ASSERT_TRUE(dt::wait_until([&] {
      return std::all_of(labels.begin(), labels.end(), [&](const std::string& l) { return app.page_loaded(l); });
    }, 30s));
    // The hidden engine page's timers run while the other checks go on.
    auto timers = std::async(std::launch::async, [&] { return dt::page_call(app, kEngineWindow, tick); });

    for (const auto& label : {std::string(kMainWindow), std::string(kEngineWindow)}) {
      csp[label] = dt::page_call(app, label, policies);
    }
    for (const auto& label : labels) {
      Json before = dt::page_call(app, label, leave);
      std::this_thread::sleep_for(300ms);
      stayed[label] = {before, dt::page_call(app, label, where)};
    }
    for (const auto& label : labels) dt::page_call(app, label, open_all(refused));
    dt::page_call(app, kHubWindow, open_all(allowed));
    dt::page_call(app, kEngineWindow, open_all(allowed));
    std::this_thread::sleep_for(1s);
    links_before_allowed = read_all(links_log);
    dt::page_call(app, kMainWindow, open_all(allowed));
    // window.open from a real click (a user gesture), made by xdotool on the receiver window.
    {
      std::vector<std::string> clicked = {"http://pellacrest.app/"};
      clicked.insert(clicked.end(), allowed.begin(), allowed.end());
      app.hide_window(kHubWindow);
      dt::page_call(app, kMainWindow, "const urls = " + nlohmann::json(clicked).dump() + R"JS(; let i = 0;
        const b = document.createElement("button");
        b.style = "position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647";
        b.onclick = () => { window.open(urls[i++ % urls.length]); };
        document.body.appendChild(b);
        return true;)JS");
      for (std::size_t i = 0; i < clicked.size(); ++i) {
        dt::run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Pellacrest$", "mousemove",
                         "--window", "%1", "200", "200", "click", "1"});
        std::this_thread::sleep_for(300ms);
      }
    }
    dt::wait_until([&] {
      std::string text = read_all(links_log);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= launched_expected_all.size();
    }, 10s);
    std::this_thread::sleep_for(500ms);
    std::istringstream lines(read_all(links_log));
    for (std::string line; std::getline(lines, line);) launched.insert(line);
    engine_ticks = timers.get();
  });
  ASSERT_EQ(code, 0);

  const std::map<std::string, std::string> expected_policy = {
      {std::string(kMainWindow), webview_csp_app()},
      {std::string(kEngineWindow), build_webview_csp("", "")},
  };
  for (const auto& [label, policy] : expected_policy) {
    SCOPED_TRACE(label);
    // The meta element and the header each enforce the same text: one report from each.
    EXPECT_EQ(csp[label]["ok"]["metas"], Json::array({policy})) << csp[label].dump();
    EXPECT_EQ(csp[label]["ok"]["enforced"], Json::array({policy, policy})) << csp[label].dump();
  }
  for (const auto& label : labels) {
    SCOPED_TRACE(label);
    const auto& [before, after] = stayed[label];
    ASSERT_TRUE(before["ok"].is_string()) << before.dump();
    EXPECT_TRUE(platform::desktop::is_app_url(before["ok"].get<std::string>())) << before.dump();
    EXPECT_EQ(after["ok"], before["ok"]) << after.dump();
  }
  EXPECT_EQ(links_before_allowed, "") << "refused addresses, or any from the hub or the engine, reached the handler";
  EXPECT_EQ(launched, launched_expected_all);
  ASSERT_TRUE(engine_ticks["ok"].is_number()) << engine_ticks.dump();
  EXPECT_GE(engine_ticks["ok"].get<int>(), 80);
  EXPECT_LE(engine_ticks["ok"].get<int>(), 120);
}

}  // namespace
}  // namespace pellacrest::app
