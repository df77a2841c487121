// The receiver's shell on the headless backend with a real receiver: the two channels, the tray
// it installs and each state report replaces, the menu's actions (UI calls on the runtime, quit
// after the on-site stop with the main thread free), engine reloads and the save-folder grant.
#include <algorithm>
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "app/commands/command_registry.hpp"
#include "receiver/system/system_ops.hpp"
#include "app/shell/app_shell.hpp"
#include "app/shell/tray.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/tests/desktop_test_support.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::app {
namespace {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A channel whose page records what reached it.
struct RecordedChannel {
  // Shared, not held by value: the shell's slot gets a copy of the channel, and that copy must
  // append to the list the test reads. It is declared before `channel`, whose initialiser uses it.
  std::shared_ptr<std::vector<Json>> seen = std::make_shared<std::vector<Json>>();
  // The handler captures the pointer itself and not `this`, so it stays valid in a copy that
  // outlives this struct.
  desktop::Channel channel{7, [seen = seen](std::uint64_t, std::uint64_t, Json m) { seen->push_back(std::move(m)); }};
};

using pellacrest::testing::wait_until;

// Throws while the guard is held, so that unwinding releases the lock and marks the mutex
// poisoned, as when a holder fails halfway. The exception is caught here and the test goes on with
// a poisoned slot.
template <class T>
void poison_slot(core::PoisonMutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    throw 1;
  } catch (int) {
  }
}

// What the tray's two receiver calls received.
struct CallLog {
  // Guards the list and the counter, which runtime tasks change while the test thread reads them.
  std::mutex mutex;
  std::vector<Json> ui_calls;
  int stops = 0;
  // Holds back the stop until a test sets it. It can be set once, as a second set_value() would
  // throw.
  std::promise<void> release;
  // A shared future, because each stop waits on its own copy. It is initialised from `release` and
  // so has to be declared after it.
  std::shared_future<void> released = release.get_future().share();

  // Returns a copy taken under the lock, so the caller can walk it while more calls arrive.
  std::vector<Json> calls() {
    std::lock_guard lock(mutex);
    return ui_calls;
  }
};

core::Task<Json> record_ui_call(CallLog* log, receiver::ReceiverHandle, Json call) {
  // Held up to co_return with no suspension in between, so the thread that locks the mutex also
  // unlocks it.
  std::lock_guard lock(log->mutex);
  log->ui_calls.push_back(std::move(call));
  co_return Json{{"ok", true}};
}

core::Task<void> held_stop(CallLog* log, core::Runtime* runtime, receiver::ReceiverHandle) {
  {
    // The inner block ends the lock before the co_await. Held across it, the lock would block the
    // test's polling of `stops` and might be released on another thread.
    std::lock_guard lock(log->mutex);
    ++log->stops;
  }
  // Carries its own copy of the shared future, so the wait does not touch the log. The wait blocks
  // a thread, which is why it is passed to run_blocking and not done in the coroutine.
  auto wait = [released = log->released] { released.wait(); };
  co_await runtime->run_blocking(std::move(wait));
}

// Runs the shell against a real receiver and a real runtime, with the tray's two outgoing calls
// replaced by recorders.
class ShellAppShell : public receiver::testing::ReceiverRig {
 protected:
  void SetUp() override {
    ReceiverRig::SetUp();
    // Must come before the next line, which uses rx_. The runtime set there is the one the tray's
    // calls run on.
    start();
    rx_->runtime = &runtime_;
  }
  void TearDown() override {
    // The runtime stops before the base class takes the receiver down, since detached calls hold
    // pointers into this fixture.
    runtime_.stop();
    ReceiverRig::TearDown();
  }

  TrayReceiverCalls calls() {
    return TrayReceiverCalls{
        .ui_bridge = [this](receiver::ReceiverHandle rx, Json call) { return record_ui_call(&log_, std::move(rx), std::move(call)); },
        .onsite_stop = [this](receiver::ReceiverHandle rx) { return held_stop(&log_, &runtime_, std::move(rx)); },
    };
  }

  // Null when no icon has the id or when it is not a headless one, so the tests assert on the
  // result before using it.
  std::shared_ptr<desktop::HeadlessTray> tray(desktop::App& app) {
    return std::dynamic_pointer_cast<desktop::HeadlessTray>(desktop::find_tray_icon_by_id(app, kTrayId));
  }

  core::Runtime runtime_;
  CallLog log_;
};

TEST_F(ShellAppShell, ChannelsCarryEventsInOrderAndDropThemWhenAbsentOrPoisoned) {
  desktop::testing::RunningHeadless running{desktop::AppConfig{}};
  auto shell = install_app_shell(*running.app);
  EXPECT_EQ(managed_app_shell(*running.app), shell);

  shell->emit_ui_event("state", Json{{"lost", true}});  // before any subscription
  // Neither message is queued for a later subscriber: the lists compared below start with what was
  // sent after a channel was set.
  shell->push_to_engine(Json{{"lost", true}});

  RecordedChannel first, second, engine;
  **shell->ui_channel.lock() = first.channel;
  **shell->engine_channel.lock() = engine.channel;
  shell->emit_ui_event("state", Json{{"n", 1}});
  shell->emit_ui_event("navigate", Json{{"to", "pair-phone"}});
  shell->push_to_engine(Json{{"op", "x"}, {"a", 1}});
  // A new subscription replaces the channel; the old page gets nothing more.
  **shell->ui_channel.lock() = second.channel;
  shell->emit_ui_event("file.saved", Json::array({1}));

  // A UI event is wrapped as kind and data, in that order. A message to the engine goes through as
  // it is.
  EXPECT_EQ(Json(*first.seen).dump(),
            R"([{"kind":"state","data":{"n":1}},{"kind":"navigate","data":{"to":"pair-phone"}}])");
  EXPECT_EQ(Json(*second.seen).dump(), R"([{"kind":"file.saved","data":[1]}])");
  EXPECT_EQ(Json(*engine.seen).dump(), R"([{"op":"x","a":1}])");

  poison_slot(shell->ui_channel);
  poison_slot(shell->engine_channel);
  shell->emit_ui_event("state", Json::object());
  shell->push_to_engine(Json::object());
  // Counts stay at one: with a poisoned slot the message is dropped, and nothing is thrown at the
  // sender.
  EXPECT_EQ(second.seen->size(), 1u);
  EXPECT_EQ(engine.seen->size(), 1u);
}

TEST_F(ShellAppShell, TrayFromTheReceiverThenEachStateReplacesPictureTooltipAndMenu) {
  desktop::testing::RunningHeadless running{desktop::AppConfig{}};
  auto& app = *running.app;
  auto shell = install_app_shell(app);
  // Describes a paired, receiving desktop in German, which differs from the fixture's receiver in
  // picture, tooltip and menu, so a missed update would show.
  receiver::DesktopState report;
  report.language = "de";
  report.languageSetting = "de";
  report.receiving = true;
  report.paired = true;
  shell->state_changed(report);  // no icon yet: nothing to change, nothing fails

  install_receiver_tray(app, rx_, shell, calls());
  auto icon = tray(app);
  ASSERT_NE(icon, nullptr);
  // The report sent earlier was not kept. The new icon shows the plain name and picture, and its
  // menu comes from the receiver's own snapshot.
  EXPECT_EQ(icon->tooltip(), "Pellacrest");
  const auto plain = receiver::receiver_tray_icon_rgba(false);
  const auto badged = receiver::receiver_tray_icon_rgba(true);
  // If the two pictures were equal, the picture comparisons in this test would prove nothing.
  ASSERT_NE(plain.rgba, badged.rgba);
  EXPECT_EQ(icon->picture().rgba, std::vector<std::uint8_t>(plain.rgba.begin(), plain.rgba.end()));
  EXPECT_EQ(icon->menu(), tray_menu_items(*receiver::receiver_desktop_state(*rx_)));
  desktop::TrayDef again;
  again.id = std::string(kTrayId);
  EXPECT_TRUE(build_tray_icon(app, std::move(again)).has_value()) << "installed once under its id";

  shell->state_changed(report);
  EXPECT_EQ(icon->picture().width, 24);
  EXPECT_EQ(icon->picture().rgba, std::vector<std::uint8_t>(badged.rgba.begin(), badged.rgba.end()));
  EXPECT_EQ(icon->tooltip(), tray_tooltip("de", tray_labels("de", TrayView::from(report)).status));
  // The expectation before this one computes its text with the same functions as the shell. The
  // fixed German beginning catches a mistake shared by both.
  EXPECT_TRUE(icon->tooltip().starts_with("Pellacrest Empfänger: ")) << icon->tooltip();
  EXPECT_EQ(icon->menu(), tray_menu_items(report));
  report.receiving = false;
  // Changes the picture without a full report; false brings back the one without the badge.
  shell->set_tray_icon(report.receiving);
  EXPECT_EQ(icon->picture().rgba, std::vector<std::uint8_t>(plain.rgba.begin(), plain.rgba.end()));

  // A host's activation of the icon shows the receiver window.
  EXPECT_TRUE(icon->activate());
  EXPECT_TRUE(running.app->window_visible(kMainWindow));
}

// Clicks go through the icon as a desktop host would send them. Items that show windows are
// checked on the app, the others by the calls they hand to the bridge.
TEST_F(ShellAppShell, MenuItemsShowWindowsAndHandUiCallsToTheBridge) {
  desktop::testing::RunningHeadless running{desktop::AppConfig{}};
  auto& app = *running.app;
  auto shell = install_app_shell(app);
  install_receiver_tray(app, rx_, shell, calls());
  auto icon = tray(app);
  ASSERT_NE(icon, nullptr);
  RecordedChannel window;
  **shell->ui_channel.lock() = window.channel;

  EXPECT_TRUE(icon->click("open-hub"));
  EXPECT_TRUE(app.window_visible(kHubWindow));
  // Opening the hub must not bring up the receiver window as well.
  EXPECT_FALSE(app.has_window(kMainWindow));
  // Does two things: it sends the page a navigate event and shows the receiver window.
  EXPECT_TRUE(icon->click("pair-phone"));
  EXPECT_EQ(Json(*window.seen).dump(), R"([{"kind":"navigate","data":{"to":"pair-phone"}}])");
  EXPECT_TRUE(app.window_visible(kMainWindow));
  // Closed first, so that "open" has to make the window visible again and cannot pass because of
  // the click before.
  app.request_close(kMainWindow);
  EXPECT_TRUE(icon->click("open"));
  EXPECT_TRUE(app.window_visible(kMainWindow));

  EXPECT_TRUE(icon->click("lang:auto"));
  EXPECT_TRUE(icon->click("lang:pt-BR"));
  EXPECT_TRUE(icon->click("choose-folder"));
  EXPECT_FALSE(icon->click("status")) << "disabled";
  EXPECT_FALSE(icon->click("toggle-pause")) << "not in an unpaired receiver's menu";
  // Chosen from a stale menu, the toggles read a fresh snapshot.
  rx_->paused = true;
  // Calls the action directly, since the menu of an unpaired receiver has no such item. With
  // `paused` now true the toggle asks for false; on-site is off, so its toggle asks for true. The
  // unknown id is ignored.
  app.run_and_wait([&] { tray_menu_action(app, rx_, *shell, calls(), "toggle-pause"); });
  app.run_and_wait([&] { tray_menu_action(app, rx_, *shell, calls(), "toggle-onsite"); });
  app.run_and_wait([&] { tray_menu_action(app, rx_, *shell, calls(), "no-such-item"); });
  const std::vector<std::string> expected = {
      R"({"op":"setLanguage","language":"auto"})", R"({"op":"setLanguage","language":"pt-BR"})",
      R"({"op":"chooseFolder"})", R"({"op":"setPaused","paused":false})", R"({"op":"setOnsite","enabled":true})"};
  std::vector<std::string> seen;
  // The calls run on the runtime, not in the click, so the test waits until five have arrived and
  // then compares.
  ASSERT_TRUE(wait_until([&] { return log_.calls().size() >= expected.size(); }, 10s));
  for (const auto& c : log_.calls()) seen.push_back(c.dump());
  // Detached tasks: each arrives, in no promised order.
  std::sort(seen.begin(), seen.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted);
  EXPECT_EQ(log_.stops, 0);
}

TEST_F(ShellAppShell, QuitExitsZeroAfterTheOnsiteStopWithTheMainThreadFree) {
  desktop::HeadlessApp app{desktop::AppConfig{}};
  // Set by the loop once it runs; the test waits for it before using the app from this thread.
  // `code` needs no such care, as it is read after the join.
  std::atomic<bool> ready{false};
  int code = -1;
  std::thread loop([&] { code = app.run([&] { ready = true; }); });
  while (!ready) std::this_thread::yield();

  auto shell = install_app_shell(app);
  install_receiver_tray(app, rx_, shell, calls());
  auto icon = tray(app);
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->click("quit")) << "the handler returns while the stop runs";
  // Waits until the stop has begun and is held, so that the checks which follow happen during it.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(log_.mutex);
    return log_.stops == 1;
  }, 10s));
  // While the stop is held the loop runs and serves window work.
  bool served = false;
  // Returns once the loop has run the function. A quit handler that waited for the stop on the
  // main thread would block here.
  app.run_and_wait([&] { served = true; });
  EXPECT_TRUE(served);
  show_main_window(app);
  EXPECT_TRUE(app.window_visible(kMainWindow));

  // Lets the held stop finish. The loop then ends, and join() returns with the exit code set.
  log_.release.set_value();
  loop.join();
  EXPECT_EQ(code, 0);
}

// Here the loop runs on the test's own thread and the shell is used from a worker, as a background
// task would use it.
TEST_F(ShellAppShell, OpenHubFromAWorkerAndQuitApp) {
  desktop::HeadlessApp app{desktop::AppConfig{}};
  auto shell = install_app_shell(app);
  int code = -1;
  std::thread worker;
  code = app.run([&] {
    // Started from the loop's ready callback, so the worker cannot ask for a window or a quit
    // before the loop runs.
    worker = std::thread([&] {
      shell->open_hub();
      // open_hub() may return before the main thread has made the window, so the worker polls for
      // it before it quits.
      EXPECT_TRUE(wait_until([&] { return app.has_window(kHubWindow); }, 10s));
      shell->quit_app();
    });
  });
  worker.join();
  EXPECT_EQ(code, 0);
}

TEST_F(ShellAppShell, ReloadEngineBuildsOrRestartsItAndWaitsWhileARestartIsPending) {
  desktop::testing::RunningHeadless running{desktop::AppConfig{}};
  auto& app = *running.app;
  auto shell = install_app_shell(app);
  app.manage<receiver::ReceiverState>(std::string(kReceiverStateKey), rx_);
  // The reload state is also published under its own key, and it is the same object as the
  // shell's, not a copy.
  EXPECT_EQ(app.state<EngineReload>(kEngineReloadState), shell->engine_reload);

  int built = 0;
  app.on_window_event(std::string(kEngineWindow), [&](desktop::WindowEvent& e) {
    if (e.kind == desktop::WindowEventKind::destroyed) ++built;  // counts destructions
  });
  shell->reload_engine();  // none yet: built at once
  EXPECT_TRUE(app.has_window(kEngineWindow));
  EXPECT_FALSE(shell->engine_reload->lock()->get().has_value());

  // Exists: destroyed with a request recorded, which its destroyed handler finishes.
  shell->reload_engine();
  // One destruction and a window that exists again together mean a restart. The recorded request
  // has been cleared, which leaves the next reload free to start.
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(app.has_window(kEngineWindow));
  EXPECT_FALSE(shell->engine_reload->lock()->get().has_value());

  // A restart still pending: the call changes nothing.
  shell->engine_reload->lock()->get() = EngineReloadRequest{.requested_at_ms = 1};
  shell->reload_engine();
  EXPECT_EQ(built, 1);
  // The old time is still there: the second request neither destroyed the window nor replaced the
  // pending one.
  EXPECT_EQ(shell->engine_reload->lock()->get()->requested_at_ms, 1);
}

TEST_F(ShellAppShell, SaveFolderGrantMovesTheAccessAndThePrintFolderStays) {
  desktop::testing::RunningHeadless running{desktop::AppConfig{}};
  auto shell = install_app_shell(*running.app);
  auto scope = running.app->state<desktop::AssetScope>(desktop::kAssetScopeState);
  ASSERT_EQ(scope, shell->asset_scope);
  // The print folder is not created with the other two, because allow_print_folder() is expected
  // to make it.
  const fs::path a = root_ / "A", b = root_ / "B", print = root_ / "data" / "pellacrest-print";
  fs::create_directories(a);
  fs::create_directories(b);
  receiver::testing::spit(a / "a.txt", "a");
  receiver::testing::spit(b / "b.txt", "b");
  // The scope resolves the part of the URL after scheme and host, so that prefix is cut off. A
  // value means that the page may read the file.
  auto readable = [&](const fs::path& file) {
    return scope->resolve(desktop::asset_url_for(file).substr(std::string("pellacrest-asset://localhost").size()))
        .has_value();
  };

  shell->allow_folder(a.string());
  EXPECT_FALSE(readable(a / "a.txt")) << "no print context before the print folder is granted";

  shell->allow_print_folder(print);
  ASSERT_TRUE(fs::is_directory(print));
  receiver::testing::spit(print / "job.pdf", "%PDF");
  EXPECT_TRUE(readable(print / "job.pdf"));

  // A folder to grant, then whether the files in A and in B must be readable afterwards. The steps
  // build on each other: the missing folder leaves A open because A was granted just before.
  // Choosing the print folder as save folder takes the access from A, and "B/../B" is resolved to
  // B.
  struct Step {
    fs::path folder;
    bool a, b;
  } steps[] = {
      {a, true, false},
      {b, false, true},
      {a, true, false},  // nothing is forbidden for ever
      {a, true, false},
      {root_ / "missing", true, false},  // cannot be made canonical: the grant stays
      {print, false, false},
      {b / ".." / "B", false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.folder.string());
    shell->allow_folder(s.folder.string());
    EXPECT_EQ(readable(a / "a.txt"), s.a);
    EXPECT_EQ(readable(b / "b.txt"), s.b);
    // Checked after each step, as moving the save folder must never cost the print folder its
    // access.
    EXPECT_TRUE(readable(print / "job.pdf"));
  }
  // The context keeps the canonical path, not the "B/../B" that was passed in.
  EXPECT_EQ(shell->print_context.lock()->get()->save_folder, fs::canonical(b));

  // With the context poisoned, a further grant is dropped: A, which lost its access when B was
  // granted, does not get it back.
  poison_slot(shell->print_context);
  shell->allow_folder(a.string());
  EXPECT_FALSE(readable(a / "a.txt"));
}

}  // namespace
}  // namespace pellacrest::app
