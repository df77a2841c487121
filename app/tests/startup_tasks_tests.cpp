// The start-up tasks on the headless backend. The engine watchdog: its back-off on a fake clock,
// the reset once the engine was heard from, pending reloads, and a real loss coming back on the
// real clock. The on-site restore and the deep-link handler.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "receiver/engine.hpp"
#include "receiver/snapshot.hpp"
#include "app/shell/startup_tasks.hpp"
#include "app/shell/windows.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "platform/tests/desktop_test_support.hpp"

namespace pellacrest::app {
namespace {

using namespace std::chrono_literals;
using platform::desktop::AppConfig;
using platform::desktop::testing::RunningHeadless;

class Watchdog : public receiver::testing::ReceiverRig {
 protected:
  // Runs the watchdog on a fake clock starting at 10 s. After each sleep, `step` sees the new
  // time and answers whether the watchdog goes on. Returns once the watchdog ended.
  void run_fake(const std::function<bool(std::int64_t)>& step) {
    std::int64_t now = 10000;
    WatchdogTiming timing;
    timing.now_ms = [&] { return now; };
    timing.sleep = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, kWatchdogTick);
      now += d.count();
      return step(now);
    };
    receiver_engine_window_task(app(), rx_, timing);
  }
  platform::desktop::App& app() { return *running_.app; }
  bool engine() { return app().has_window(kEngineWindow); }

  RunningHeadless running_{AppConfig{}};
};

TEST_F(Watchdog, LostEngineComesBackAfterGrowingDelaysAndAfter2sOnceHeardFrom) {
  auto rx = start();
  ASSERT_FALSE(create_receiver_engine_window(app()));
  std::vector<std::int64_t> waits;  // from each loss to the rebuild
  std::int64_t lost_at = -1;
  int losses = 0;
  run_fake([&](std::int64_t now) {
    if (lost_at < 0) {
      if (losses == 6) rx->engine_alive.store(true);  // heard from before the next loss
      app().destroy_window(kEngineWindow);
      lost_at = now;
      ++losses;
    } else if (engine()) {
      // The watchdog built it at the previous pass, one tick ago.
      waits.push_back(now - 500 - lost_at);
      lost_at = -1;
    }
    return waits.size() < 7;
  });
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 30000, 30000, 2000}));
  receiver::receiver_log_flush(*rx, log_dir());
  std::vector<std::int64_t> counts;
  for (const auto& line : log_lines())
    if (line["event"] == "engine.gone") counts.push_back(line["count"].get<std::int64_t>());
  EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 0}));
}

TEST_F(Watchdog, PendingReloadSkipsTheBackOffAndWaitsOutTheGraceOfALiveWindow) {
  auto rx = start();
  auto reload = std::make_shared<EngineReload>();
  app().manage(std::string(kEngineReloadState), reload);
  ASSERT_FALSE(create_receiver_engine_window(app()));

  // Gone with a reload pending (set after the destroy, so the window event left it): rebuilt at
  // the next pass, with no loss reported.
  app().destroy_window(kEngineWindow);
  (*reload->lock())->emplace(EngineReloadRequest{0, 5000});
  int passes = 0;
  run_fake([&](std::int64_t) { return ++passes <= 1; });
  EXPECT_TRUE(engine());
  EXPECT_FALSE(reload->lock()->get().has_value());

  // A live window with a request: kept through the grace, then the create fails on the taken
  // label, the request goes and the window stays.
  (*reload->lock())->emplace(EngineReloadRequest{10000, 5000});
  std::vector<std::int64_t> pending_until;
  ::testing::internal::CaptureStderr();
  run_fake([&](std::int64_t now) {
    if (reload->lock()->get().has_value()) pending_until.push_back(now);
    return now < 17000;
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[receiver] create_receiver_engine_window failed: a window with label `receiver-engine` exists\n");
  ASSERT_FALSE(pending_until.empty());
  EXPECT_EQ(pending_until.back(), 15000);  // cleared by the pass at 15 s
  EXPECT_TRUE(engine());
  receiver::receiver_log_flush(*rx, log_dir());
  for (const auto& line : log_lines()) EXPECT_NE(line["event"], "engine.gone");
}

TEST_F(Watchdog, RealLossComesBackAfterAbout2s) {
  auto rx = start();
  ASSERT_FALSE(create_receiver_engine_window(app()));
  std::atomic<bool> stop{false};
  WatchdogTiming timing;
  timing.sleep = [&](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return !stop.load();
  };
  std::thread watchdog([&] { receiver_engine_window_task(app(), rx, timing); });
  std::this_thread::sleep_for(700ms);
  const auto lost = std::chrono::steady_clock::now();
  app().destroy_window(kEngineWindow);
  while (!engine() && std::chrono::steady_clock::now() - lost < 10s) std::this_thread::sleep_for(20ms);
  const auto back = std::chrono::steady_clock::now() - lost;
  stop = true;
  watchdog.join();
  EXPECT_TRUE(engine());
  EXPECT_GE(back, 1500ms);
  EXPECT_LE(back, 6000ms);  // a loaded machine may add a tick or two
}

TEST_F(Watchdog, WindDownJoinsAThreadWaitingForTheEndedLoop) {
  auto rx = start();
  platform::desktop::HeadlessApp app(AppConfig{});
  std::shared_ptr<EngineWatchdog> watchdog;
  // A key-store retry in its pause, which would otherwise go on for an hour.
  auto retry = std::make_shared<KeystoreRetryThread>(std::jthread([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
  }));
  std::thread stopper;
  const int code = app.run([&] {
    watchdog = std::make_shared<EngineWatchdog>(app, rx);
    app.manage(std::string(kEngineWatchdogState), watchdog);
    app.manage(std::string(kKeystoreRetryState), retry);
    stopper = std::thread([&app] {
      std::this_thread::sleep_for(700ms);
      app.exit(5);
    });
  });
  stopper.join();
  EXPECT_EQ(code, 5);
  // By now its next window look-up waits for a main thread that no longer runs.
  std::this_thread::sleep_for(700ms);
  // What runs after them (the runtime's stop) may wait for the main thread as well.
  std::atomic<bool> answered{false};
  auto then = [&] { app.run_and_wait([&] { answered = true; }); };
  auto done = std::async(std::launch::async, [&] { background_threads_wind_down(app, 0, then); });
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the threads were not joined";
    std::abort();  // the app cannot go while its threads run
  }
  EXPECT_NO_THROW(watchdog->join());
  EXPECT_FALSE(retry->thread.joinable());
  EXPECT_TRUE(answered);
}

using StartupTasks = Watchdog;

TEST_F(StartupTasks, OnsiteRestoreLogsAFailedStartAndShowsItsText) {
  auto rx = start();
  int starts = 0;
  core::Runtime runtime(core::Runtime::Options{1, 1});
  OnsiteStartFn failing = [&](receiver::ReceiverHandle) -> core::Task<std::expected<std::string, std::string>> {
    ++starts;
    co_return std::unexpected(std::string("port_in_use:0.0.0.0:8443"));
  };
  runtime.block_on(onsite_restore_task(rx, failing));  // on-site mode is off in a fresh configuration
  EXPECT_EQ(starts, 0);
  {
    auto inner = rx->inner.lock();
    receiver::DesktopConfig config = (*inner)->store.config;
    config.onsite.enabled = true;
    ASSERT_TRUE(receiver::receiver_config_write((*inner)->store, config));
  }
  runtime.block_on(onsite_restore_task(rx, failing));
  EXPECT_EQ(starts, 1);
  receiver::receiver_log_flush(*rx, log_dir());
  int restores = 0;
  for (const auto& line : log_lines()) {
    if (line["event"] != "onsite.restore_failed") continue;
    ++restores;
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["code"], "port_in_use");
  }
  EXPECT_EQ(restores, 1);
  const auto shown = receiver::receiver_desktop_state(*rx)->onsite.error;
  EXPECT_EQ(shown, receiver::onsite_status_text(*rx, "port_in_use:0.0.0.0:8443"));
  EXPECT_TRUE(shown && !shown->empty());

  // Locked secrets: no start and nothing logged.
  {
    auto inner = rx->inner.lock();
    (*inner)->store.lock_reason = receiver::LockReason::unlock;
  }
  runtime.block_on(onsite_restore_task(rx, failing));
  EXPECT_EQ(starts, 1);
}

TEST_F(StartupTasks, DeepLinksOfOurSchemeReachTheReceiverAndShowItsWindow) {
  auto rx = start();
  ASSERT_FALSE(build_main_window(app()));
  auto pending = [&] {
    auto inner = rx->inner.lock();
    return (*inner)->pending_link ? std::optional<std::string>((*inner)->pending_link->link) : std::nullopt;
  };
  using Json = nlohmann::ordered_json;
  const std::string pair =
      "pellacrest://pair?v=1&s=1&m=n&k=q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4k&h=pair-id-1&d=device-01";
  for (const Json& ignored : {Json::parse(R"(["https://example.org/", "PELLACREST://pair"])"), Json::parse(R"({"url": 1})"),
                              Json::array({pair, 7})}) {
    deep_link_handler(app(), *rx, ignored);
  }
  app().run_and_wait([] {});
  EXPECT_FALSE(pending());
  EXPECT_FALSE(running_.app->window_visible(kMainWindow));

  deep_link_handler(app(), *rx, Json::array({"mailto:a@example.org", pair}));
  app().run_and_wait([] {});
  EXPECT_TRUE(running_.app->window_visible(kMainWindow));
  EXPECT_EQ(pending(), pair);
}

}  // namespace
}  // namespace pellacrest::app
