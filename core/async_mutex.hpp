// A mutex for coroutines: lock() suspends the task instead of blocking an io thread.
// Waiters are served first come, first served; a waiter aborted while queued leaves the
// queue, and one aborted just as the lock was handed to it passes the lock on.
// The mutex must outlive every task waiting on it; a guard must not outlive the mutex.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime.hpp"

namespace pellacrest::core {

class AsyncMutex {
 public:
  // Holds the lock; released when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  struct Waiter;
  void unlock();
  // A waiter that leaves without the lock: out of the queue, or the lock passed on.
  void release_abandoned(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  bool locked_ = false;                         // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
};

}  // namespace pellacrest::core
