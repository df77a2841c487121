// The counting semaphore under tasks: arrival order, waiters and holders aborted by their
// task, and close() failing whoever waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/runtime.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::core {
namespace {

using namespace std::chrono_literals;

// Looks every 2 ms, 5 s at most unless a test says otherwise.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  return pellacrest::testing::wait_until(pred, limit, 2ms);
}

// What the waiting tasks saw, in the order they saw it.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::size_t size() { return get().size(); }
};

// Takes a permit, logs "<id>" (or "<id> closed"), holds it for `hold`, gives it back.
Task<void> take(AsyncSemaphore& sem, std::shared_ptr<Log> log, std::string id, std::chrono::milliseconds hold) {
  std::optional<AsyncSemaphore::Permit> permit = co_await sem.acquire();
  log->add(permit ? id : id + " closed");
  if (permit) co_await sleep_for(hold);
}

TEST(AsyncSemaphoreTest, PermitsAreCountedAndWaitersServedInArrivalOrder) {
  Runtime rt({.io_threads = 2});
  AsyncSemaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire().has_value());
  EXPECT_EQ(sem.available(), 0u);
  auto log = std::make_shared<Log>();
  for (int i = 0; i < 4; ++i) {
    rt.spawn_detached(take(sem, log, std::to_string(i), 1ms));
    std::this_thread::sleep_for(30ms);  // waiter i queues before i + 1
  }
  EXPECT_EQ(log->size(), 0u);
  a.reset();
  ASSERT_TRUE(eventually([&] { return log->size() == 4; }));
  EXPECT_EQ(log->get(), (std::vector<std::string>{"0", "1", "2", "3"}));
  // One permit is still held; the other came home after the four.
  ASSERT_TRUE(eventually([&] { return sem.available() == 1; }));
  b.reset();
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphoreTest, AWaiterAbortedInTheQueueLeavesIt) {
  Runtime rt({.io_threads = 2});
  AsyncSemaphore sem(1);
  auto holder = sem.try_acquire();
  ASSERT_TRUE(holder);
  auto log = std::make_shared<Log>();
  rt.spawn_named("first", take(sem, log, "first", 1ms));
  std::this_thread::sleep_for(30ms);
  rt.spawn_named("second", take(sem, log, "second", 1ms));
  std::this_thread::sleep_for(30ms);
  rt.abort("first");
  std::this_thread::sleep_for(30ms);
  holder.reset();
  ASSERT_TRUE(eventually([&] { return log->size() == 1; }));
  EXPECT_EQ(log->get(), std::vector<std::string>{"second"});
  EXPECT_TRUE(eventually([&] { return sem.available() == 1; }));
}

TEST(AsyncSemaphoreTest, AnAbortedHolderGivesItsPermitBack) {
  Runtime rt({.io_threads = 2});
  AsyncSemaphore sem(2);
  auto log = std::make_shared<Log>();
  rt.spawn_named("holder", take(sem, log, "holder", 10min));
  ASSERT_TRUE(eventually([&] { return log->size() == 1; }));
  EXPECT_EQ(sem.available(), 1u);
  auto other = sem.try_acquire();
  ASSERT_TRUE(other);
  rt.spawn_detached(take(sem, log, "waiter", 1ms));
  std::this_thread::sleep_for(30ms);
  rt.abort("holder");  // its permit passes to the waiter
  ASSERT_TRUE(eventually([&] { return log->size() == 2; }));
  EXPECT_EQ(log->get().back(), "waiter");
  EXPECT_TRUE(eventually([&] { return sem.available() == 1; }));
}

TEST(AsyncSemaphoreTest, CloseFailsEveryWaiterAndEveryLaterAcquire) {
  Runtime rt({.io_threads = 2});
  AsyncSemaphore sem(1);
  auto holder = sem.try_acquire();
  ASSERT_TRUE(holder);
  auto log = std::make_shared<Log>();
  for (const char* id : {"a", "b", "c"}) rt.spawn_detached(take(sem, log, id, 1ms));
  std::this_thread::sleep_for(50ms);
  sem.close();
  ASSERT_TRUE(eventually([&] { return log->size() == 3; }));
  std::vector<std::string> woken = log->get();
  std::sort(woken.begin(), woken.end());  // woken together, on two threads
  EXPECT_EQ(woken, (std::vector<std::string>{"a closed", "b closed", "c closed"}));
  EXPECT_TRUE(sem.is_closed());
  rt.block_on(take(sem, log, "late", 1ms));
  EXPECT_EQ(log->get().back(), "late closed");
  // The permit held through close() stays usable and comes back, yet nobody takes it again.
  holder.reset();
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(sem.try_acquire().has_value());
}

TEST(AsyncSemaphoreTest, NeverMoreHoldersThanPermits) {
  Runtime rt({.io_threads = 4});
  AsyncSemaphore sem(2);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  for (int t = 0; t < 8; ++t) {
    rt.spawn_detached([](AsyncSemaphore& sem, std::atomic<int>& inside, std::atomic<int>& most,
                         std::atomic<int>& done) -> Task<void> {
      for (int i = 0; i < 20; ++i) {
        auto permit = co_await sem.acquire();
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await sleep_for(0ms);
        --inside;
      }
      ++done;
    }(sem, inside, most, done));
  }
  ASSERT_TRUE(eventually([&] { return done.load() == 8; }, 20s));
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
}

}  // namespace
}  // namespace pellacrest::core
