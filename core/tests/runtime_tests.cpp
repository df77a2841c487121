/*
 * Drives the coroutine runtime from ordinary test threads. Work starts through block_on,
 * spawn_named or spawn_detached and is watched through shared flags, which eventually polls where
 * the moment of a change is not fixed. Sentinel flags and reference counts show when a coroutine
 * frame is gone, and Failures collects what the runtime reports through its hook. The tests go
 * from blocking calls, named tasks and failures to stopping and retiring a runtime, then to timers
 * and the clock, and end with AsyncMutex, whose waiters are queued, served and aborted on the same
 * runtime.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::core {
namespace {

using namespace std::chrono_literals;

// Looks every 2 ms, 5 s at most unless a test says otherwise.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  return pellacrest::testing::wait_until(pred, limit, 2ms);
}

// Sets its flag when destroyed. Passed as a task parameter it lives in the task's frame from
// creation, so the flag shows that the frame is gone, whether or not the task had started.
struct Sentinel {
  explicit Sentinel(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  // Moving leaves a null flag behind, so the temporaries that carry a Sentinel into a frame set
  // nothing when they die. Declaring the move also removes the copy, and a destroyed copy would
  // set the flag too early.
  Sentinel(Sentinel&&) noexcept = default;
  std::shared_ptr<std::atomic<bool>> flag;
  ~Sentinel() {
    if (flag) flag->store(true);
  }
};

// Reports can arrive on io threads while the test thread reads, so the hook and count take the
// same mutex. The hook copies both views into strings because a view does not keep its text alive.
// It also captures this, so reports must have ended before the object goes.
struct Failures {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> seen;
  void install(Runtime& rt) {
    rt.set_failure_hook([this](std::string_view task, std::string_view what) {
      std::lock_guard lock(m);
      seen.emplace_back(std::string(task), std::string(what));
    });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return seen.size();
  }
};

// The unnamed Sentinel does its work by being destroyed with the frame. finished is set only when
// the sleep ran to its end, so unwound without finished means that the task was aborted.
Task<void> sleep_then_impl(std::chrono::milliseconds d, Sentinel, std::shared_ptr<std::atomic<bool>> finished) {
  co_await sleep_for(d);
  finished->store(true);
}

// This is a plain function and not a coroutine, so the Sentinel is built at the call and handed
// straight to the frame. A null unwound is allowed and simply reports nothing.
Task<void> sleep_then(std::chrono::milliseconds d, std::shared_ptr<std::atomic<bool>> unwound,
                      std::shared_ptr<std::atomic<bool>> finished) {
  return sleep_then_impl(d, Sentinel(std::move(unwound)), std::move(finished));
}

TEST(RuntimeBlocking, RunsOffTheIoThreadsAndResumesOnThem) {
  Runtime rt({.io_threads = 2, .blocking_threads = 2});
  // The defaults are the wrong answers, so a field that is never written fails the test.
  struct Seen {
    bool fn_on_io = true;
    bool resumed_on_io = false;
    int value = 0;
  };
  // The lambda takes rt as a parameter and captures nothing. Captures live in the closure object,
  // which may be gone when the coroutine resumes, while parameters are kept in its frame. Other
  // task lambdas here follow the same rule.
  auto body = [](Runtime& rt) -> Task<Seen> {
    Seen seen;
    // The blocking function writes to seen from a pool thread. That works because the frame
    // holding seen stays suspended until the call has returned.
    seen.value = co_await rt.run_blocking([&rt, &seen] {
      seen.fn_on_io = rt.running_in_this_thread();
      return 41 + 1;
    });
    seen.resumed_on_io = rt.running_in_this_thread();
    co_return seen;
  };
  const Seen seen = rt.block_on(body(rt));
  EXPECT_EQ(seen.value, 42);
  EXPECT_FALSE(seen.fn_on_io);
  EXPECT_TRUE(seen.resumed_on_io);
}

TEST(RuntimeBlocking, ExceptionsAndMoveOnlyValuesReachTheAwaitingTask) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  auto body = [](Runtime& rt) -> Task<std::string> {
    std::string out;
    try {
      // The exception starts on a pool thread and has to come out of this co_await with its type
      // kept, or the catch below would miss it.
      co_await rt.run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
      out = "no exception";
    } catch (const std::runtime_error& e) {
      out = e.what();
    }
    auto owned = std::make_unique<int>(5);
    // Both the closure and its result are move-only, so this compiles only if run_blocking never
    // copies either. The lambda is mutable because moving out of p changes the closure.
    auto give_back = [p = std::move(owned)]() mutable { return std::move(p); };
    std::unique_ptr<int> back = co_await rt.run_blocking(std::move(give_back));
    out += ":" + std::to_string(*back);
    co_await rt.run_blocking([] {});  // void result
    co_return out;
  };
  EXPECT_EQ(rt.block_on(body(rt)), "disk gone:5");
}

TEST(RuntimeBlocking, PoolIsSeparateFromTheIoThreads) {
  // Four blocking calls that can only finish together, while a timer task still runs on the
  // two io threads.
  Runtime rt({.io_threads = 2, .blocking_threads = 4});
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // Waits until four callers have arrived. On a smaller pool the first ones would fill the
  // threads, time out after 5 s and return false, so met would stay below 4.
  auto rendezvous = [&] {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return arrived >= 4; });
  };
  std::atomic<int> met{0};
  for (int i = 0; i < 4; ++i) {
    rt.spawn_detached([](Runtime& rt, decltype(rendezvous)& r, std::atomic<int>& met) -> Task<void> {
      if (co_await rt.run_blocking([&r] { return r(); })) ++met;
    }(rt, rendezvous, met));
  }
  const auto t0 = std::chrono::steady_clock::now();
  rt.block_on(sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  EXPECT_TRUE(eventually([&] { return met.load() == 4; }));
}

TEST(RuntimeNamedTasks, AbortUnwindsTheTaskAtItsSuspensionPoint) {
  Runtime rt({.io_threads = 2});
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Ten minutes is far longer than the polling limit, so if the flag is set in time, the abort did
  // it and not the timer.
  rt.spawn_named("acct-1", sleep_then(10min, unwound, finished));
  rt.block_on(sleep_for(20ms));  // let it reach its timer
  EXPECT_TRUE(rt.is_running("acct-1"));
  // The name is dropped at once, while the frame unwinds later on an io thread. That is why
  // is_running is checked directly and unwound is polled. The result tells whether a task of that
  // name was listed, so the second abort gives false.
  EXPECT_TRUE(rt.abort("acct-1"));
  EXPECT_FALSE(rt.is_running("acct-1"));
  EXPECT_TRUE(eventually([&] { return unwound->load(); }));
  EXPECT_FALSE(finished->load());
  EXPECT_FALSE(rt.abort("acct-1"));
  EXPECT_FALSE(rt.abort("never-started"));
}

TEST(RuntimeNamedTasks, SameNameReplacesAndAbortsTheOlderTask) {
  Runtime rt({.io_threads = 2});
  auto old_unwound = std::make_shared<std::atomic<bool>>(false);
  auto old_finished = std::make_shared<std::atomic<bool>>(false);
  auto new_unwound = std::make_shared<std::atomic<bool>>(false);
  auto new_finished = std::make_shared<std::atomic<bool>>(false);
  rt.spawn_named("sync", sleep_then(10min, old_unwound, old_finished));
  // 50 ms leaves time to see the older task unwind while this one still runs. It then ends by
  // itself, and its own entry has to disappear with it.
  rt.spawn_named("sync", sleep_then(50ms, new_unwound, new_finished));
  EXPECT_TRUE(eventually([&] { return old_unwound->load(); }));
  EXPECT_FALSE(old_finished->load());
  // The older task's end must not remove the newer one's entry.
  EXPECT_TRUE(rt.is_running("sync"));
  EXPECT_TRUE(eventually([&] { return new_finished->load(); }));
  EXPECT_TRUE(eventually([&] { return !rt.is_running("sync"); }));
}

TEST(RuntimeNamedTasks, AbortAllStopsEveryTaskAndLeavesOthersRunning) {
  Runtime rt({.io_threads = 3});
  std::vector<std::shared_ptr<std::atomic<bool>>> unwound;
  // The five named tasks share this flag, so one check at the end covers them together.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 5; ++i) {
    unwound.push_back(std::make_shared<std::atomic<bool>>(false));
    rt.spawn_named("t" + std::to_string(i), sleep_then(10min, unwound.back(), finished));
  }
  auto detached_done = std::make_shared<std::atomic<bool>>(false);
  rt.spawn_detached(sleep_then(30ms, nullptr, detached_done));
  rt.abort_all();
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(rt.is_running("t" + std::to_string(i)));
    EXPECT_TRUE(eventually([&] { return unwound[i]->load(); })) << i;
  }
  EXPECT_FALSE(finished->load());
  EXPECT_TRUE(eventually([&] { return detached_done->load(); }));  // not a named task
}

TEST(RuntimeNamedTasks, AbortRightAfterSpawnIsNeverLost) {
  // Spawn and abort race from another thread; the frame (which holds `alive`) must go away
  // every time, whether the task had started or not.
  Runtime rt({.io_threads = 4});
  // Many rounds on four io threads vary the point where the abort lands, before the first step of
  // the task or at its timer.
  for (int round = 0; round < 200; ++round) {
    auto alive = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    rt.spawn_named("race", sleep_then(10min, alive, finished));
    std::thread aborter([&] { rt.abort("race"); });
    aborter.join();
    // The test holds one reference and the Sentinel in the frame holds the other, so a count of 1
    // means that the frame has been destroyed.
    ASSERT_TRUE(eventually([&] { return alive.use_count() == 1; })) << "round " << round;
    EXPECT_FALSE(finished->load());
    EXPECT_FALSE(rt.is_running("race"));
  }
}

TEST(RuntimeNamedTasks, AbortDuringBlockingWorkWaitsForItThenStops) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto blocking_done = std::make_shared<std::atomic<bool>>(false);
  auto continued = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> in_blocking{false};
  auto body = [](Runtime& rt, std::shared_ptr<std::atomic<bool>> unwound,
                 std::shared_ptr<std::atomic<bool>> blocking_done,
                 std::shared_ptr<std::atomic<bool>> continued, std::atomic<bool>& in_blocking) -> Task<void> {
    Sentinel s(unwound);
    int frame_local = 0;  // the blocking call writes into the task's frame
    // The captures point into the task's frame. If an abort destroyed the frame at once, the write
    // to frame_local would hit freed memory, so the runtime has to let this call return first.
    co_await rt.run_blocking([&] {
      in_blocking = true;
      std::this_thread::sleep_for(150ms);
      frame_local = 1;
      blocking_done->store(true);
    });
    co_await sleep_for(0ms);  // the abort takes effect here
    continued->store(frame_local == 1);
  };
  rt.spawn_named("blocking", body(rt, unwound, blocking_done, continued, in_blocking));
  // The abort must come after the blocking call has begun. An earlier one could end the task
  // before it reached the pool, and blocking_done would stay false.
  ASSERT_TRUE(eventually([&] { return in_blocking.load(); }));
  rt.abort("blocking");
  EXPECT_TRUE(eventually([&] { return unwound->load(); }));
  // No polling here: the frame may go only after the blocking call, so once unwound is seen this
  // flag must already be set.
  EXPECT_TRUE(blocking_done->load());  // the frame outlived the blocking call
  EXPECT_FALSE(continued->load());
}

TEST(RuntimeFailures, ExceptionsStopAtTheTaskBoundaryAndAreReported) {
  Runtime rt({.io_threads = 2});
  Failures failures;
  failures.install(rt);
  // The short sleep suspends the task first, so the exception is thrown on an io thread and not
  // inside the spawn call. what points to a string literal, which outlives the frame.
  auto thrower = [](const char* what) -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error(what);
  };
  // An int has no what(), so the hook receives the fixed text "unknown exception".
  auto non_std = []() -> Task<void> {
    co_await sleep_for(1ms);
    throw 7;
  };
  rt.spawn_named("named-fails", thrower("named boom"));
  rt.spawn_detached(thrower("detached boom"));
  rt.spawn_detached(non_std());
  ASSERT_TRUE(eventually([&] { return failures.count() == 3; }));
  // The failure is reported from inside the task, so its name may still be listed for a moment.
  EXPECT_TRUE(eventually([&] { return !rt.is_running("named-fails"); }));

  // An abort is not a failure.
  rt.spawn_named("aborted", sleep_then(10min, nullptr, std::make_shared<std::atomic<bool>>()));
  rt.abort("aborted");
  // A report that should not come cannot be polled for, so the test gives a wrong one 50 ms to
  // arrive.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(failures.count(), 3u);

  std::lock_guard lock(failures.m);
  // The three tasks fail in no fixed order, so both lists are sorted before they are compared. A
  // detached task spawned without a name is reported as "detached".
  std::vector<std::pair<std::string, std::string>> expected = {
      {"named-fails", "named boom"}, {"detached", "detached boom"}, {"detached", "unknown exception"}};
  std::sort(failures.seen.begin(), failures.seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(failures.seen, expected);
  // The runtime keeps serving after the failures.
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 3; }()), 3);
}

TEST(RuntimeLifecycle, BlockOnRethrowsAndRefusesIoThreads) {
  Runtime rt({.io_threads = 2});
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
                 co_await sleep_for(1ms);
                 throw std::invalid_argument("bad");
               }()),
               std::invalid_argument);
  // Waiting inside an io thread would hold a thread that the awaited work may need, so block_on
  // refuses with logic_error there. The task turns that refusal into true.
  auto nested = [](Runtime& rt) -> Task<bool> {
    try {
      rt.block_on(sleep_for(1ms));
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(rt.block_on(nested(rt)));
}

TEST(RuntimeLifecycle, StopCancelsTasksAndJoinsPromptly) {
  // Held by pointer so that the test can destroy the runtime at a chosen point, after two calls to
  // stop, and still look at the flags afterwards.
  auto rt = std::make_unique<Runtime>(Runtime::Options{.io_threads = 2, .blocking_threads = 2});
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  // Two detached tasks share this flag and the first to unwind sets it; the empty failure list
  // below is what covers the second.
  auto detached_unwound = std::make_shared<std::atomic<bool>>(false);
  auto never = std::make_shared<std::atomic<bool>>(false);
  Failures failures;
  failures.install(*rt);
  rt->spawn_named("long", sleep_then(1h, unwound, never));
  rt->spawn_detached("update loop", sleep_then(1h, detached_unwound, never));
  rt->spawn_detached(sleep_then(1h, detached_unwound, never));
  const auto t0 = std::chrono::steady_clock::now();
  rt->stop();
  // The limit lies far below the one-hour sleeps, so meeting it shows that they were cut short. It
  // is also above the 2 s drain, so it cannot show by itself that the drain was not used up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(unwound->load());
  // Detached tasks are aborted with the named ones: they unwind before the threads stop, and
  // the drain never has to cut anything.
  EXPECT_TRUE(detached_unwound->load());
  EXPECT_EQ(failures.count(), 0u);
  rt->stop();  // idempotent
  rt.reset();
  EXPECT_FALSE(never->load());
}

// An operation that never completes and does not listen to cancellation.
struct Stuck {
  std::mutex m;
  // The stored handler owns the suspended coroutine and cannot be copied, which rules out
  // std::function.
  std::vector<std::move_only_function<void()>> held;
  Task<void> wait() {
    // Receives the handler that would resume the coroutine and keeps it instead of calling it, so
    // the wait never ends. Nothing is installed in its cancellation slot, so an abort finds
    // nothing to call.
    auto init = [this](auto handler) {
      std::lock_guard lock(m);
      held.emplace_back([h = std::move(handler)]() mutable { std::move(h)(); });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(init, boost::asio::use_awaitable);
  }
};

Task<void> stuck_task(Stuck& stuck) { co_await stuck.wait(); }

TEST(RuntimeLifecycle, ADrainThatRunsOutSaysWhichTasksItCut) {
  // Declared outside the inner block because the task refers to it and it must outlive the
  // runtime.
  Stuck stuck;
  {
    Runtime rt({.io_threads = 2});
    Failures failures;
    failures.install(rt);
    rt.spawn_detached("key-store wait", stuck_task(stuck));
    // This task reacts to the abort and ends within the drain, so its name must not appear in the
    // report.
    rt.spawn_named("ends", sleep_for(1h));
    // Waits until the handler is stored. If stop came earlier, the task could be aborted before it
    // got stuck, and the report would stay empty.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(stuck.m);
      return stuck.held.size() == 1;
    }));
    rt.stop();
    ASSERT_EQ(failures.count(), 1u);
    EXPECT_EQ(failures.seen[0].first, "runtime stop");
    EXPECT_EQ(failures.seen[0].second, "tasks still running after the 2 s drain were cut: key-store wait");
    std::lock_guard lock(stuck.m);
    stuck.held.clear();  // the frame goes with its handler, before the runtime
  }
}

// A runtime ended on a thread of its own (the on-site server's, dropped under a lock) is joined
// before the program ends, threads and all.
TEST(RuntimeLifecycle, ARetiredRuntimeIsJoinedBeforeTheProgramEnds) {
  // Linux lists one entry in this directory for each thread of the process, so the number of
  // entries is the number of threads.
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  auto rt = std::make_unique<Runtime>(Runtime::Options{.io_threads = 3, .blocking_threads = 1});
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto never = std::make_shared<std::atomic<bool>>(false);
  rt->spawn_named("long", sleep_then(1h, unwound, never));
  EXPECT_GT(threads(), before);
  // Ownership goes with the call, and the runtime is ended on another thread. The join is what
  // lets the checks below run without polling, including the one that the thread count is back at
  // its old value.
  retire_runtime(std::move(rt));
  join_retired_runtimes();
  EXPECT_TRUE(unwound->load());
  EXPECT_EQ(threads(), before);
}

TEST(RuntimeLifecycle, TasksSpawnedAfterStopAreDroppedUnstarted) {
  Runtime rt({.io_threads = 2});
  rt.stop();
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  rt.spawn_named("late", sleep_then(1ms, held, finished));
  rt.spawn_detached(sleep_then(1ms, held, finished));
  EXPECT_EQ(held.use_count(), 1);  // both frames already destroyed
  EXPECT_FALSE(rt.is_running("late"));
  // No thread is left to run the task, so block_on throws instead of waiting for a result that
  // cannot come.
  EXPECT_THROW(rt.block_on(sleep_for(1ms)), std::logic_error);
}

TEST(RuntimeTimers, SleepWaitsAtLeastItsDuration) {
  Runtime rt({.io_threads = 2});
  // steady_clock never goes backwards, so a change to the system time cannot make the sleep look
  // shorter than it was.
  const auto t0 = std::chrono::steady_clock::now();
  rt.block_on(sleep_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

TEST(Clock, UnixMillisecondsAndTheTestSeam) {
  using namespace std::chrono;
  const auto system_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::int64_t now = now_unix_ms();
  EXPECT_LE(std::llabs(now - system_ms), 1000);  // milliseconds, not seconds or microseconds
  EXPECT_GT(now, 1'600'000'000'000);

  // The replacement stays in force until it is changed again, so the nullptr below is needed to
  // give later code the real clock back.
  set_clock_source_for_testing([]() -> std::int64_t { return 1'700'000'000'123; });
  EXPECT_EQ(now_unix_ms(), 1'700'000'000'123);
  set_clock_source_for_testing(nullptr);
  EXPECT_GE(now_unix_ms(), now);
}

// ---- AsyncMutex ----

TEST(AsyncMutexTest, ExcludesAcrossSuspensionPoints) {
  Runtime rt({.io_threads = 4});
  AsyncMutex mutex;
  int shared = 0;  // guarded by mutex
  std::atomic<int> done{0};
  constexpr int kTasks = 8, kRounds = 50;
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn_detached([](AsyncMutex& mutex, int& shared, std::atomic<int>& done) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        // The guard is held across the sleep, and the task may resume on another io thread. A
        // std::mutex could not be used this way, because the thread that locked it has to unlock
        // it.
        auto guard = co_await mutex.lock();
        const int seen = shared;
        co_await sleep_for(0ms);  // another task would interleave here without the lock
        shared = seen + 1;
      }
      ++done;
    }(mutex, shared, done));
  }
  // The lock makes the 8 * 50 = 400 rounds run one after another, each with a trip through the
  // timer, hence the longer limit.
  ASSERT_TRUE(eventually([&] { return done.load() == kTasks; }, 20s));
  // done is raised after a task's last guard has gone, so the lock must be free by now. Taking it
  // also orders this read of shared after the tasks' writes.
  auto g = mutex.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(shared, kTasks * kRounds);
}

TEST(AsyncMutexTest, WaitersAreServedInArrivalOrder) {
  Runtime rt({.io_threads = 2});
  AsyncMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  // Taken first so that the four tasks have to queue. Without it, task 0 would get the lock at
  // once and might finish before the others arrive, and the order would prove nothing.
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    rt.spawn_detached([](AsyncMutex& mutex, std::mutex& om, std::vector<int>& order, int i,
                         std::atomic<int>& done) -> Task<void> {
      auto guard = co_await mutex.lock();
      {
        std::lock_guard lock(om);
        order.push_back(i);
      }
      co_await sleep_for(1ms);
      ++done;
    }(mutex, order_mutex, order, i, done));
    std::this_thread::sleep_for(30ms);  // let waiter i queue before i + 1
  }
  holder.reset();
  ASSERT_TRUE(eventually([&] { return done.load() == 4; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(AsyncMutexTest, AbortedWaiterLeavesTheQueueAndTheLockIsNotLost) {
  Runtime rt({.io_threads = 2});
  Failures failures;
  failures.install(rt);
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  // Holds the id of the last task that got the lock; 0 means that none has.
  auto got = std::make_shared<std::atomic<int>>(0);
  auto waiter = [](AsyncMutex& mutex, std::shared_ptr<std::atomic<int>> got, int id) -> Task<void> {
    auto guard = co_await mutex.lock();
    got->store(id);
  };
  rt.spawn_named("first", waiter(mutex, got, 1));
  // The pauses fix the order of events: first queues ahead of second, and the abort lands before
  // the release. If the aborted waiter stayed in the queue, the lock would be handed to it and
  // second would wait forever.
  std::this_thread::sleep_for(30ms);
  rt.spawn_named("second", waiter(mutex, got, 2));
  std::this_thread::sleep_for(30ms);
  rt.abort("first");
  std::this_thread::sleep_for(30ms);
  holder.reset();
  ASSERT_TRUE(eventually([&] { return got->load() != 0; }));
  EXPECT_EQ(got->load(), 2);  // the aborted first waiter never held it
  // The second task may still hold its guard just after storing its id, so the attempt is
  // repeated.
  EXPECT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));
  EXPECT_EQ(failures.count(), 0u);  // an abort while waiting is not a task failure
}

TEST(AsyncMutexTest, WaiterAbortedAsTheLockIsHandedOverPassesItOn) {
  // Release and abort at the same moment many times; whichever wins, the lock must end free.
  Runtime rt({.io_threads = 4});
  for (int round = 0; round < 50; ++round) {
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());
    auto got = std::make_shared<std::atomic<int>>(0);
    rt.spawn_named("w", [](AsyncMutex& mutex, std::shared_ptr<std::atomic<int>> got) -> Task<void> {
      auto guard = co_await mutex.lock();
      got->store(1);
    }(mutex, got));
    std::this_thread::sleep_for(2ms);
    // Releasing on another thread lets the hand-over and the abort overlap. If the waiter has
    // already been chosen when the abort arrives, it must still give the lock up. got is not
    // checked, because either outcome is allowed.
    std::thread releaser([&] { holder.reset(); });
    rt.abort("w");
    releaser.join();
    ASSERT_TRUE(eventually([&] { return mutex.try_lock().has_value(); })) << "round " << round;
  }
}

}  // namespace
}  // namespace pellacrest::core
