// Locks for coroutines: acquiring suspends the task instead of blocking an io thread.
// AsyncSemaphore counts permits; AsyncMutex is its one-permit form. Waiters are served first
// come, first served; a waiter aborted while queued leaves the queue, one aborted just as a
// permit was handed to it passes the permit on, and a holder's permit comes back when its
// guard goes (also when its task is aborted and unwinds).
// The lock must outlive every task waiting on it; a guard must not outlive the lock.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime.hpp"

namespace pellacrest::core {

class AsyncSemaphore {
 public:
  // Holds one permit; gives it back when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    ~Permit();

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_;
  };

  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore();

  // Waits as long as it takes for a permit; none once the semaphore is closed (also for a
  // waiter queued when close() ran). An abort while waiting throws operation_aborted.
  Task<std::optional<Permit>> acquire();
  // A permit when one is free now and nobody waits; none otherwise or when closed.
  std::optional<Permit> try_acquire();

  // Fails every waiter and every later acquire; permits held stay valid until released.
  void close();
  bool is_closed() const;
  // Permits free right now (for tests and status).
  std::size_t available() const;

 private:
  struct Waiter;
  void release();
  // A waiter that leaves without taking its permit: out of the queue, or the permit passed on.
  void release_abandoned(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  std::size_t available_;                        // guarded by mutex_
  bool closed_ = false;                          // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
};

class AsyncMutex {
 public:
  // Holds the lock; released when destroyed.
  using Guard = AsyncSemaphore::Permit;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock() { return permit_.try_acquire(); }

 private:
  AsyncSemaphore permit_{1};  // never closed
};

}  // namespace pellacrest::core
