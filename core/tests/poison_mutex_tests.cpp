/*
 * Checks two locks that remember a failed holder. When an exception leaves the scope of a
 * PoisonMutex guard or an RwLock write guard, the lock is marked, and later lock, read and write
 * calls come back empty until clear_poison. The calls that ignore poison still reach the value, so
 * an owner can inspect it first. A successful call wraps a guard, so *g is the guard and **g the
 * value.
 */
#include "core/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellacrest::core {
namespace {

TEST(PoisonMutex, HolderThatThrowsPoisonsLaterLocks) {
  PoisonMutex<std::vector<int>> m;
  {
    // The inner block ends the guard before the next lock call, which would otherwise wait on its
    // own thread.
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    (*g)->push_back(1);
  }
  EXPECT_FALSE(m.is_poisoned());

  EXPECT_THROW(
      {
        auto g = m.lock();
        ASSERT_TRUE(g.has_value());
        (*g)->push_back(2);  // half-done change, then the holder fails
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);

  EXPECT_TRUE(m.is_poisoned());
  EXPECT_FALSE(m.lock().has_value());
  EXPECT_FALSE(m.lock().has_value());  // stays poisoned, and the refused lock was released

  // Owners that take the object over see the failed holder's change.
  EXPECT_EQ(m.lock_ignoring_poison()->size(), 2u);

  m.clear_poison();
  auto g = m.lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->size(), 2u);
}

TEST(PoisonMutex, LockTakenAndReleasedDuringUnwindingDoesNotPoison) {
  // A destructor that runs while another exception is in flight may use the lock normally.
  PoisonMutex<int> m(0);
  // The guard is created when the exception is already in flight, so a check for any active
  // exception would poison here by mistake. Only one that begins while the guard is held may
  // count. The final value 1 shows that the lock was granted.
  struct Cleanup {
    PoisonMutex<int>* m;
    ~Cleanup() {
      if (auto g = m->lock()) ++**g;
    }
  };
  try {
    Cleanup c{&m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  auto g = m.lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 1);
}

TEST(PoisonMutex, GuardMovedOutKeepsTheLockAndReleasesOnce) {
  PoisonMutex<std::string> m("a");
  // Returns the guard itself and leaves a moved-from one in g, which is destroyed on return. That
  // one must not unlock, or the lock would be free while the caller still uses the string.
  auto take = [&] {
    auto g = m.lock();
    if (!g) throw std::logic_error("poisoned");
    return std::move(*g);
  };
  {
    auto g = take();
    g->append("b");
  }
  EXPECT_FALSE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, "ab");
}

TEST(PoisonMutex, ExcludesConcurrentHolders) {
  // The increments are plain additions, so without exclusion some would be lost and the total
  // would fall short of 4 * 20000 = 80000.
  PoisonMutex<long> m(0);
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto g = m.lock();
        if (g) ++**g;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**m.lock(), long{kThreads} * kRounds);
}

TEST(RwLock, OnlyAWriterThatThrowsPoisons) {
  RwLock<int> lock(7);
  EXPECT_THROW(
      {
        auto r = lock.read();
        ASSERT_TRUE(r.has_value());
        throw std::runtime_error("reader failed");
      },
      std::runtime_error);
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_TRUE(lock.write().has_value());

  EXPECT_THROW(
      {
        auto w = lock.write();
        ASSERT_TRUE(w.has_value());
        **w = 8;
        throw std::runtime_error("writer failed");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_FALSE(lock.read().has_value());
  EXPECT_FALSE(lock.write().has_value());
  // The 8 stored before the throw stays in place, and clear_poison removes only the mark.
  EXPECT_EQ(*lock.read_ignoring_poison(), 8);
  lock.clear_poison();
  EXPECT_EQ(**lock.read(), 8);
}

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock<int> lock(0);
  // Two readers hold the lock at the same time; with an exclusive lock this would deadlock.
  std::latch both_reading(2);
  auto reader = [&] {
    auto r = lock.read();
    ASSERT_TRUE(r.has_value());
    both_reading.arrive_and_wait();
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();

  constexpr int kThreads = 4, kRounds = 10000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // A refused lock would skip its increment, so the total of 40000 also shows that no writer
        // was turned away.
        if (auto w = lock.write()) ++**w;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(**lock.read(), kThreads * kRounds);
}

}  // namespace
}  // namespace pellacrest::core
