// The window table and the show, rebuild and close behaviour of the three windows, on the
// headless backend.
#include <gtest/gtest.h>

#include "app/shell/windows.hpp"
#include "platform/tests/desktop_test_support.hpp"

namespace pellacrest::app {
namespace {

using platform::desktop::AppConfig;
using platform::desktop::ServedResponse;
using platform::desktop::WindowDef;
using platform::desktop::testing::RunningHeadless;

TEST(ShellWindows, TableOfTheThreeWindows) {
  RunningHeadless running{AppConfig{}};
  auto& app = *running.app;
  // A pinned length: an edit to the browser arguments that changes it must change this number as
  // well.
  EXPECT_EQ(webview_browser_args.size(), 174u);

  WindowDef main = main_window_def(app);
  WindowDef hub = hub_window_def();
  WindowDef engine = engine_window_def(app);
  struct Row {
    // A reference, so main, hub and engine have to outlive the table of rows.
    const WindowDef& def;
    std::string label, page, title;
    std::optional<std::pair<int, int>> inner, min;
    bool visible, skip_taskbar, web_resource, new_window;
  };
  const Row rows[] = {
      {main, "main", "receiver/index.html", "Pellacrest", {{1060, 740}}, {{760, 560}}, false, false, true, true},
      {hub, "hub", "index.html", "Pellacrest Hub", {{1180, 760}}, {{820, 580}}, true, false, false, false},
      {engine, "receiver-engine", "receiver/engine.html", "pellacrest-receiver-engine", std::nullopt, std::nullopt,
       false, true, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.def.label, r.label);
    EXPECT_EQ(r.def.page, r.page);
    EXPECT_EQ(r.def.title, r.title);
    // Turns the optional size into an optional pair, so that a window without a size, such as the
    // engine, compares equal to nullopt.
    auto pair = [](const std::optional<platform::desktop::WindowSize>& s) {
      return s ? std::optional<std::pair<int, int>>({s->width, s->height}) : std::nullopt;
    };
    EXPECT_EQ(pair(r.def.inner_size), r.inner);
    EXPECT_EQ(pair(r.def.min_size), r.min);
    EXPECT_EQ(r.def.visible, r.visible);
    EXPECT_EQ(r.def.skip_taskbar, r.skip_taskbar);
    EXPECT_EQ(static_cast<bool>(r.def.on_response), r.web_resource);
    EXPECT_EQ(static_cast<bool>(r.def.on_new_window), r.new_window);
    EXPECT_EQ(r.def.browser_args, webview_browser_args);
    // ASSERT, because the next two lines call the handler and an unset one cannot be called.
    ASSERT_TRUE(r.def.navigation_allowed);
    EXPECT_TRUE(r.def.navigation_allowed("pellacrest-app://localhost/receiver/index.html"));
    EXPECT_FALSE(r.def.navigation_allowed("https://example.com/"));
  }

  // Both receiver webviews rewrite the engine page; no receiver state means the command origin only.
  ServedResponse served;
  served.path = "/receiver/engine.html";
  // The handler changes the response in place, so the header is read from the same object
  // afterwards.
  engine.on_response(served);
  EXPECT_EQ(served.response.headers.at("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; connect-src pellacrest-ipc://localhost; object-src 'none'; "
            "base-uri 'none'; form-action 'none'");
}

TEST(ShellWindows, ClosingMainHidesItAndShowingBringsItBack) {
  RunningHeadless running{AppConfig{}};
  auto& app = *running.app;
  // The build function answers an optional error: empty means the window was built. It starts
  // hidden, as visible false in the table says.
  EXPECT_FALSE(build_main_window(app));
  EXPECT_FALSE(app.window_visible("main"));
  EXPECT_TRUE(build_main_window(app).has_value()) << "a second build of the label fails";
  show_main_window(app);
  EXPECT_TRUE(app.window_visible("main"));
  // request_close goes through the window's close handling, which for main hides the window;
  // destroy_window further down really removes it.
  app.request_close("main");
  EXPECT_TRUE(app.has_window("main"));
  EXPECT_FALSE(app.window_visible("main"));
  show_main_window(app);
  EXPECT_TRUE(app.window_visible("main"));

  // show_main_window builds the window when it is missing.
  app.destroy_window("main");
  show_main_window(app);
  EXPECT_TRUE(app.window_visible("main"));
}

TEST(ShellWindows, ClosingTheHubDestroysItAndOpeningBuildsANewOne) {
  RunningHeadless running{AppConfig{}};
  auto& app = *running.app;
  open_hub_window(app);
  EXPECT_TRUE(app.window_visible("hub"));
  open_hub_window(app);  // an existing hub window is shown, not built twice
  // Unlike main, the hub is not hidden on close: the window is gone, and the next open has to
  // build one.
  app.request_close("hub");
  EXPECT_FALSE(app.has_window("hub"));
  open_hub_window(app);
  EXPECT_TRUE(app.window_visible("hub"));
}

TEST(ShellWindows, EngineComesBackOnceAfterAPendingReload) {
  RunningHeadless running{AppConfig{}};
  auto& app = *running.app;
  auto reload = std::make_shared<EngineReload>();
  // Test and app share this cell. It must be managed before the engine is destroyed, because that
  // is when the pending request is looked up.
  app.manage(std::string(kEngineReloadState), reload);

  ASSERT_FALSE(create_receiver_engine_window(app));
  EXPECT_FALSE(app.window_visible("receiver-engine"));

  // Destroyed with a reload pending: the request is cleared and the window built again.
  (*reload->lock())->emplace(EngineReloadRequest{123, 5000});
  // The guard above lived for one statement, so the lock is free again when this call looks for
  // the request.
  ensure_receiver_engine_window(app, EngineWindowAction::destroy);
  EXPECT_TRUE(app.has_window("receiver-engine"));
  // Clearing the request is what makes the rebuild happen once: the next destroy finds nothing
  // pending and the window stays gone.
  EXPECT_FALSE(reload->lock()->get().has_value());

  // Destroyed with nothing pending: it stays gone (the watchdog's job then).
  ensure_receiver_engine_window(app, EngineWindowAction::destroy);
  EXPECT_FALSE(app.has_window("receiver-engine"));
  ensure_receiver_engine_window(app, EngineWindowAction::nothing);
  EXPECT_FALSE(app.has_window("receiver-engine"));

  ensure_receiver_engine_window(app, EngineWindowAction::create);
  EXPECT_TRUE(app.has_window("receiver-engine"));
  ::testing::internal::CaptureStderr();
  // A create while the window exists reports the label clash on standard error and returns. The
  // capture starts just before it, so earlier calls cannot add to the text.
  ensure_receiver_engine_window(app, EngineWindowAction::create);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[receiver] create_receiver_engine_window failed: a window with label `receiver-engine` exists\n");
}

// No EngineReload is managed here, so the window's end must cope with an absent cell, which counts
// as no pending reload.
TEST(ShellWindows, EngineDestroyedWithoutAManagedReloadCellIsLeftGone) {
  RunningHeadless running{AppConfig{}};
  auto& app = *running.app;
  ASSERT_FALSE(create_receiver_engine_window(app));
  app.destroy_window("receiver-engine");
  EXPECT_FALSE(app.has_window("receiver-engine"));
}

}  // namespace
}  // namespace pellacrest::app
