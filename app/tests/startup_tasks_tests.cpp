// The engine watchdog on the headless backend: its back-off on a fake clock, the reset once the
// engine was heard from, pending reloads, and a real loss coming back on the real clock.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/receiver/engine.hpp"
#include "app/shell/startup_tasks.hpp"
#include "app/shell/windows.hpp"
#include "app/tests/receiver_rig.hpp"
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

}  // namespace
}  // namespace pellacrest::app
