// The key-store retry: when the secrets could not be opened because the OS key store did not
// answer or the file could not be read, a dedicated thread reads them again a few times. The
// thread is a std::jthread: a stop request ends its pause at once, and it then ends without
// another attempt or report, so that it can be joined before the program's state goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "receiver/store/receiver_store.hpp"

namespace pellacrest::receiver {

// What the retry needs of the receiver state. with_receiver runs fn under the receiver lock with
// the store and the key-store retrying flag, and answers false (fn not run) when the lock is
// poisoned; the other operations are called with the lock released.
class KeystoreRetryHost {
 public:
  virtual ~KeystoreRetryHost() = default;
  virtual bool with_receiver(const std::function<void(ReceiverStore&, bool& retrying)>& fn) = 0;
  virtual void push_state() = 0;
  // "keys.opened", engine reload and state push.
  virtual void keys_opened() = 0;
  // Logs error "keys.locked" with an empty detail.
  virtual void log_keys_locked() = 0;
};

struct RetryPause {
  std::uint64_t seconds = 3;
  std::uint32_t nanoseconds = 0;
};

// Sets the retrying flag to whether the lock reason is keystore or io_error; when set, pushes
// the state and starts the thread, which it returns (empty when nothing started).
std::jthread receiver_keystore_retry(std::shared_ptr<KeystoreRetryHost> host, RetryPause pause,
                                     std::uint32_t attempts);
// Start-up's call: 3 s apart, at most 10 attempts.
std::jthread receiver_keystore_retry_start(std::shared_ptr<KeystoreRetryHost> host);
// The thread body.
void receiver_keystore_retry_run(std::stop_token stop, std::shared_ptr<KeystoreRetryHost> host, RetryPause pause,
                                 std::uint32_t attempts);

}  // namespace pellacrest::receiver
