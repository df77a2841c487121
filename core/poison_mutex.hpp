// Locks around one shared object each, that remember when a holder left by throwing.
// A later lock() then answers Poisoned, so callers can answer "… lock poisoned" instead of
// working on an object a failed holder may have left half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace pellacrest::core {

// The answer of a lock whose earlier holder threw while holding it.
struct Poisoned {};

template <class T>
class PoisonMutex {
 public:
  // Exclusive access; released when destroyed. Destroyed during stack unwinding (the holder
  // threw), it marks the mutex poisoned.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is free; Poisoned (with the lock released again) when poisoned.
  std::expected<Guard, Poisoned> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(Poisoned{});
    return guard;
  }

  // For owners whose rule is to take a poisoned object over and keep using it.
  Guard lock_ignoring_poison() { return Guard(*this); }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  void clear_poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = false;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;                // guarded by mutex_
};

// Many readers or one writer. Only a writer that throws poisons: a reader sees the object
// through a const reference and cannot have left it half-changed.
template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) = delete;
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    const T& get() const { return *value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock& owner) : value_(&owner.value_), lock_(owner.mutex_) {}
    const T* value_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          uncaught_(other.uncaught_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock& owner)
        : owner_(&owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {}
    RwLock* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int uncaught_;
  };

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  std::expected<ReadGuard, Poisoned> read() {
    ReadGuard guard(*this);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(Poisoned{});
    return guard;
  }

  std::expected<WriteGuard, Poisoned> write() {
    WriteGuard guard(*this);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(Poisoned{});
    return guard;
  }

  ReadGuard read_ignoring_poison() { return ReadGuard(*this); }
  WriteGuard write_ignoring_poison() { return WriteGuard(*this); }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() {
    std::unique_lock lock(mutex_);
    poisoned_.store(false, std::memory_order_release);
  }

 private:
  std::shared_mutex mutex_;
  // Written only under the exclusive lock, read under either lock, so atomic for the readers.
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace pellacrest::core
