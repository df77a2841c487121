// The gtk backend's webviews under xvfb-run: browser arguments acted on (a hidden page keeps its
// timers) and the asset protocol serving granted files only.
#include <fstream>

#include <gtest/gtest.h>

#include "platform/desktop/asset_scope.hpp"
#include "platform/desktop/browser_args.hpp"
#include "platform/tests/desktop_test_support.hpp"
#include "platform/tests/gtk_test_support.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::platform::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::page_call;
using testing::run_steps;

// Only two of these switches have a WebKit counterpart in the table below: the timer throttling
// and the renderer backgrounding ones. The feature list and the occluded-windows switch map to
// nothing.
constexpr std::string_view kWebView2Args =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

// A page with no script of its own, so whatever runs in it comes from the test.
const std::vector<std::pair<std::string, std::string>> kPage = {{"/page.html", "<!doctype html><title>page</title>"}};

// The config keeps only a pointer to the table. The table must therefore outlive the config and
// the app made from it, which is why the tests declare it first.
AppConfig config_for(const testing::OwnedTable& table) {
  AppConfig config;
  config.identifier = "com.example.test";
  config.assets = &table.table;
  return config;
}

#define REQUIRE_XVFB()                                                                        \
  REQUIRE_PEER(testing::on_path("xvfb-run"), "xvfb-run for the gtk backend (packages xvfb, xauth)")

// In the child run: a display, else the test fails (the parent found xvfb-run).
#define INIT_GTK_OR_FAIL()                                                           \
  do {                                                                               \
    int argc = 0;                                                                    \
    char** argv = nullptr;                                                           \
    ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "no display under xvfb-run";        \
  } while (0)

TEST(DesktopBrowserArgs, WebKitEquivalentsOnly) {
  using F = WebviewFeature;
  // The false value means the feature is to be switched off.
  const F timers{"HiddenPageDOMTimerThrottling", false};
  const F backgrounding{"PageVisibilityBasedProcessSuppression", false};
  struct Case {
    std::string_view args;
    std::vector<F> features;
  };
  // Results follow the order of the arguments, and a repeated switch is listed once. Tabs and runs
  // of spaces separate arguments. A switch has to match exactly: neither an added "=1" nor upper
  // case is recognised.
  const Case cases[] = {
      {kWebView2Args, {timers, backgrounding}},
      {"", {}},
      {"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection", {}},
      {"\t--disable-renderer-backgrounding  --disable-background-timer-throttling ", {backgrounding, timers}},
      {"--disable-background-timer-throttling --disable-background-timer-throttling", {timers}},
      {"--disable-background-timer-throttling=1 --DISABLE-RENDERER-BACKGROUNDING", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(webview_features(c.args), c.features);
  }
}

// How often a 100 ms interval fired over 10 s in each hidden window, against 100.
TEST(DesktopGtkWebview, HiddenPageKeepsItsTimersWithTheBrowserArgs) {
  REQUIRE_XVFB();
  // The test program starts itself again under a virtual display and runs just the test named
  // here. The string must be kept in step with the name of the disabled test below.
  EXPECT_EQ(testing::run_self_under_xvfb("DesktopGtkWebview.DISABLED_HiddenTimers", false), 0)
      << "the run under xvfb-run failed (its output is above)";
}

// The DISABLED_ prefix keeps this out of an ordinary run, where there may be no display; the test
// above starts it.
TEST(DesktopGtkWebview, DISABLED_HiddenTimers) {
  INIT_GTK_OR_FAIL();
  testing::OwnedTable table(kPage);
  GtkApp app(config_for(table));
  // Runs inside the page. An unthrottled page should count about 10000 / 100 = 100 ticks before
  // the interval is cleared.
  const std::string tick = R"JS(
    let n = 0;
    const id = setInterval(() => { n++; }, 100);
    await new Promise((r) => setTimeout(r, 10000));
    clearInterval(id);
    return n;)JS";
  Json with_args;
  Json without_args;
  // An ASSERT in this lambda leaves only the lambda, not the test. The results are therefore
  // checked again afterwards, where a value that was never filled in fails the is_number checks.
  int code = run_steps(app, [&] {
    ASSERT_EQ(app.build_window({.label = "engine", .page = "page.html", .visible = false, .skip_taskbar = true,
                                .browser_args = std::string(kWebView2Args)}),
              std::nullopt);
    ASSERT_EQ(app.build_window({.label = "plain", .page = "page.html", .visible = false}), std::nullopt);
    // Both pages must have loaded before any script is sent to them.
    ASSERT_TRUE(testing::wait_until([&] { return app.page_loaded("engine") && app.page_loaded("plain"); }, 20s));
    // Both at once, so the two pages share the same ten seconds.
    auto other = std::async(std::launch::async, [&] { return page_call(app, "plain", tick); });
    // page_call blocks until the script returns, so the plain page's call needs the other thread
    // for the two to overlap.
    with_args = page_call(app, "engine", tick);
    without_args = other.get();
  });
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(with_args["ok"].is_number()) << with_args.dump();
  ASSERT_TRUE(without_args["ok"].is_number()) << without_args.dump();
  // Allows 20 ticks either way around the ideal 100, to absorb scheduling noise.
  EXPECT_GE(with_args["ok"].get<int>(), 80);
  EXPECT_LE(with_args["ok"].get<int>(), 120);
  // Without the arguments WebKitGTK throttles the hidden page, so the switch is what keeps the rate.
  EXPECT_LT(without_args["ok"].get<int>(), 50);
}

TEST(DesktopGtkWebview, AssetProtocolServesGrantedFilesOnly) {
  REQUIRE_XVFB();
  EXPECT_EQ(testing::run_self_under_xvfb("DesktopGtkWebview.DISABLED_AssetProtocol", false), 0)
      << "the run under xvfb-run failed (its output is above)";
}

// Runs only in the child started by the test above, since it needs a display.
TEST(DesktopGtkWebview, DISABLED_AssetProtocol) {
  INIT_GTK_OR_FAIL();
  testing::TempHome home;
  const fs::path root = home.root / "files";
  for (const char* sub : {"print", "save-a", "save-b", "outside"}) fs::create_directories(root / sub);
  auto write = [](const fs::path& p, std::string_view text) { std::ofstream(p) << text; };
  // The space and the percent sign must be encoded as %20 and %25 in the URL and decoded once on
  // the way back, or this file would not be found.
  write(root / "print" / "job 1%.txt", "print file");
  write(root / "save-a" / "a.txt", "file a");
  write(root / "save-b" / "b.txt", "file b");
  write(root / "outside" / "secret.txt", "secret");
  // Both links lie inside the granted folder while their targets lie outside it, so a check on the
  // written path alone would let them through.
  fs::create_symlink(root / "outside" / "secret.txt", root / "save-a" / "link.txt");
  fs::create_directory_symlink(root / "outside", root / "save-a" / "dir-link");

  testing::OwnedTable table(kPage);
  GtkApp app(config_for(table));
  // Shared, because the app holds the scope while the steps below go on changing its save folder.
  auto scope = std::make_shared<AssetScope>();
  ASSERT_TRUE(scope->set_print_folder(root / "print"));
  ASSERT_TRUE(scope->set_save_folder(root / "save-a"));
  // Registered before the app runs, so the scope is in place by the time the page makes its first
  // request.
  app.manage(std::string(kAssetScopeState), scope);

  // The names are the keys of both the URL object sent to the page and the expected results.
  const std::vector<std::pair<std::string, fs::path>> files = {
      {"print", root / "print" / "job 1%.txt"},
      {"a", root / "save-a" / "a.txt"},
      {"b", root / "save-b" / "b.txt"},
      {"outside", root / "outside" / "secret.txt"},
      {"link", root / "save-a" / "link.txt"},
      {"dir-link", root / "save-a" / "dir-link" / "secret.txt"},
      {"dotdot", root / "save-a" / ".." / "outside" / "secret.txt"},
  };
  Json urls = Json::object();
  for (const auto& [name, path] : files) urls[name] = asset_url_for(path);
  // The dumped JSON is used directly as a JavaScript object literal. An HTTP error is reported as
  // "status" with its number and a failed fetch as "refused", so the comparison can tell the two
  // apart. One failure does not stop the remaining fetches.
  const std::string fetch_all = "const urls = " + urls.dump() + R"JS(;
    const out = {};
    for (const [name, url] of Object.entries(urls)) {
      try { const r = await fetch(url); out[name] = r.ok ? await r.text() : "status " + r.status; }
      catch (e) { out[name] = "refused"; }
    }
    return out;)JS";

  std::vector<Json> rounds;
  int code = run_steps(app, [&] {
    ASSERT_EQ(app.build_window({.label = "print", .page = "page.html", .visible = false}), std::nullopt);
    ASSERT_TRUE(testing::wait_until([&] { return app.page_loaded("print"); }, 20s));
    rounds.push_back(page_call(app, "print", fetch_all));
    // The page is not reloaded between rounds, so a changed grant has to apply to the very next
    // fetch. Going back to save-a shows that a folder replaced earlier can be granted again.
    scope->set_save_folder(root / "save-b");
    rounds.push_back(page_call(app, "print", fetch_all));
    scope->set_save_folder(root / "save-a");
    rounds.push_back(page_call(app, "print", fetch_all));
  });
  ASSERT_EQ(code, 0);
  // Guards the indexing below in case the steps stopped early.
  ASSERT_EQ(rounds.size(), 3u);
  const Json refused = "refused";
  const Json save_a = {{"print", "print file"}, {"a", "file a"},      {"b", refused},       {"outside", refused},
                       {"link", refused},       {"dir-link", refused}, {"dotdot", refused}};
  // Only a and b trade places when the save folder moves. The print folder stays granted, and the
  // links and the dotted path are refused in every round.
  Json save_b = save_a;
  save_b["a"] = refused;
  save_b["b"] = "file b";
  // The page's object comes back in no fixed member order.
  auto unordered = [](const Json& j) { return nlohmann::json::parse(j.dump()); };
  EXPECT_EQ(unordered(rounds[0]["ok"]), unordered(save_a)) << rounds[0].dump();
  EXPECT_EQ(unordered(rounds[1]["ok"]), unordered(save_b)) << rounds[1].dump();
  EXPECT_EQ(unordered(rounds[2]["ok"]), unordered(save_a)) << rounds[2].dump();
}

}  // namespace
}  // namespace pellacrest::platform::desktop
