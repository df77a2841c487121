/*
 * Makes a limited number of attempts, on a thread of its own, to open secrets that are locked for
 * a passing reason. The starter sets the retrying flag under the host's lock; each attempt checks
 * the flag and the lock reason again and ends the loop when either no longer fits. Unless stopped
 * or successful, the thread clears the flag at the end and reports keys that are still locked.
 */
#include "receiver/store/passphrase/keystore_retry.hpp"

#include <condition_variable>
#include <mutex>

#include "receiver/store/passphrase/recovery.hpp"

namespace pellacrest::receiver {

namespace {

bool retryable(LockReason r) { return r == LockReason::keystore || r == LockReason::io_error; }

}  // namespace

std::jthread receiver_keystore_retry(std::shared_ptr<KeystoreRetryHost> host, RetryPause pause,
                                     std::uint32_t attempts) {
  bool start = false;
  if (!host->with_receiver([&](ReceiverStore& store, bool& retrying) {
        retrying = retryable(store.lock_reason);
        start = retrying;
      }))
    return {};
  if (!start) return {};
  host->push_state();
  return std::jthread(receiver_keystore_retry_run, std::move(host), pause, attempts);
}

std::jthread receiver_keystore_retry_start(std::shared_ptr<KeystoreRetryHost> host) {
  // The first attempt comes after the first pause, so ten failed attempts take at least 30 s.
  return receiver_keystore_retry(std::move(host), RetryPause{3, 0}, 10);
}

void receiver_keystore_retry_run(std::stop_token stop, std::shared_ptr<KeystoreRetryHost> host, RetryPause pause,
                                 std::uint32_t attempts) {
  const auto wait = std::chrono::seconds(pause.seconds) + std::chrono::nanoseconds(pause.nanoseconds);
  std::mutex pause_mutex;
  std::condition_variable_any pause_cv;
  for (std::uint32_t i = 0; i < attempts; ++i) {
    {
      std::unique_lock lock(pause_mutex);
      // The predicate stays false, so a spurious wake-up does not shorten the pause; only the time
      // running out or a stop request ends it.
      pause_cv.wait_for(lock, stop, wait, [] { return false; });
    }
    // The program is stopping: its state may go at any moment.
    if (stop.stop_requested()) return;
    // Starting at stop makes the early return below, and any error not named there, end the loop.
    enum class Step { stop, again, opened } step = Step::stop;
    const bool locked = host->with_receiver([&](ReceiverStore& store, bool& retrying) {
      if (!retrying || !retryable(store.lock_reason)) return;
      auto checked = receiver_secrets_check(store);
      if (checked) {
        retrying = false;
        step = Step::opened;
      } else if (checked.error() == "keystore_unavailable" || checked.error() == "io_error") {
        step = Step::again;
      }
    });
    if (!locked || step == Step::stop) break;
    if (step == Step::opened) {
      host->keys_opened();
      return;
    }
    host->push_state();
  }
  // Stays true if the callback cannot run, so a poisoned lock is reported as locked keys.
  bool still_locked = true;
  host->with_receiver([&](ReceiverStore& store, bool& retrying) {
    retrying = false;
    still_locked = store.lock_reason != LockReason::none && store.lock_reason != LockReason::unlock;
  });
  // Opened meanwhile by the person's own retry: nothing is locked, so nothing to report.
  if (still_locked) host->log_keys_locked();
  host->push_state();
}

}  // namespace pellacrest::receiver
