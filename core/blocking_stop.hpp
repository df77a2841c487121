// The stop flag of the runtime whose blocking pool runs the current job, so that a long blocking
// call (an HTTP request waiting on a slow network) ends when the program stops instead of
// holding up its exit.
#pragma once

#include <atomic>

namespace pellacrest::core {

// The flag of the runtime running this thread's blocking job; null outside such a job.
const std::atomic<bool>* blocking_stop_flag();

// Sets that flag for one job.
class BlockingStopScope {
 public:
  explicit BlockingStopScope(const std::atomic<bool>* flag);
  ~BlockingStopScope();
  BlockingStopScope(const BlockingStopScope&) = delete;
  BlockingStopScope& operator=(const BlockingStopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

}  // namespace pellacrest::core
