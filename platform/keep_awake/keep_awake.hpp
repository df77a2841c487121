// Keeping the machine from sleeping while the receiver has open sessions: a logind
// Inhibit("sleep:idle", ..., "block") lock held as a file descriptor while on (no logind:
// nothing), driven by the one "keep-awake" thread that takes on/off requests from a channel.
// The display is never kept awake.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellacrest::platform::keep_awake {

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Idempotent: on while on keeps the one lock, off while off does nothing.
  virtual void set(bool on) = 0;
};

// logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). A bus or logind that does not
// answer leaves the machine as it is.
class LogindInhibitor final : public SleepInhibitor {
 public:
  LogindInhibitor() = default;
  ~LogindInhibitor() override;
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;
  void set(bool on) override;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class FakeInhibitor final : public SleepInhibitor {
 public:
  void set(bool on) override {
    std::lock_guard lock(mutex);
    values.push_back(on);
  }
  std::mutex mutex;
  std::vector<bool> values;
};

// The "keep-awake" thread: the only caller of its inhibitor. Requests are applied in order;
// destroying it closes the channel and ends the thread after the last request.
class KeepAwakeThread {
 public:
  explicit KeepAwakeThread(std::unique_ptr<SleepInhibitor> inhibitor);
  ~KeepAwakeThread();
  KeepAwakeThread(const KeepAwakeThread&) = delete;
  KeepAwakeThread& operator=(const KeepAwakeThread&) = delete;
  void send(bool on);
  // Waits until every request sent so far was applied (for tests and shutdown).
  void drain();

 private:
  void run();
  std::unique_ptr<SleepInhibitor> inhibitor_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<bool> requests_;  // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_
  bool busy_ = false;          // guarded by mutex_
  std::thread thread_;
};

}  // namespace pellacrest::platform::keep_awake
