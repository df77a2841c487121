// The receiver's print service: at most 50 waiting jobs, printed one at a time by a worker
// thread that exists only while there is work, with the receiver told of each job's start and
// end through hooks. The printing itself is a replaceable backend.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "receiver/print/rules/print_rules.hpp"
#include "receiver/store/desktop_config.hpp"

namespace pellacrest::receiver {

inline constexpr std::size_t kPrintQueueMaxWaiting = 50;
// "pellacrest-print" cut to the 15 bytes a Linux thread name holds.
inline constexpr const char* kPrintWorkerThreadName = "pellacrest-prin";

// What the worker hands the backend with each job.
struct PrintTarget {
  std::optional<std::string> printer{};
  bool silent = false;
};

struct PrintOutcome {
  enum class Kind { printed, cancelled, failed };
  Kind kind = Kind::printed;
  std::string code;  // for failed: a snake_case failure code

  static PrintOutcome printed() { return {Kind::printed, {}}; }
  static PrintOutcome cancelled() { return {Kind::cancelled, {}}; }
  static PrintOutcome failed(std::string code) { return {Kind::failed, std::move(code)}; }
  bool operator==(const PrintOutcome&) const = default;
};

// Prints one job; blocks until it ends. Called on the worker thread only.
class PrintBackend {
 public:
  virtual ~PrintBackend() = default;
  virtual PrintOutcome print(const PrintJob& job, const PrintTarget& target) = 0;
  // For the quit: a running print() ends soon, and later ones end at once (cancelled).
  virtual void cancel() {}
};

// The receiver's side. Every hook may be called from any thread and may be empty; a hook that
// throws is ignored.
struct PrintHooks {
  std::function<std::optional<std::filesystem::path>()> save_folder{};
  // None when the receiver's settings cannot be read: treated as printing disabled.
  std::function<std::optional<PrintConfig>()> settings{};
  std::function<void(std::size_t waiting, bool running)> queue_state_changed{};
  std::function<void(bool test, PrintKind kind)> started{};
  std::function<void(bool test, PrintKind kind)> done{};
  std::function<void(bool test, PrintKind kind, std::string_view code)> failed{};
  std::function<void(bool test, PrintKind kind)> cancelled{};
};

class PrintQueue : public std::enable_shared_from_this<PrintQueue> {
 public:
  static std::shared_ptr<PrintQueue> create(PrintHooks hooks, std::shared_ptr<PrintBackend> backend);
  PrintQueue(const PrintQueue&) = delete;
  PrintQueue& operator=(const PrintQueue&) = delete;
  ~PrintQueue();

  // Checks a finished file and queues it when printing is enabled and the check accepts it;
  // refused files are dropped silently. Requests are checked one at a time.
  bool print_job_prepare(const PrintRequest& request);
  // Queues a job (test prints come here directly); false with "queue_full" reported when 50
  // jobs already wait.
  bool print_queue_submit(PrintJob job);
  // While the worker runs or a job waits.
  bool print_queue_busy();
  // Waits until the queue is not busy; false when the time ran out first.
  bool wait_idle(std::chrono::milliseconds limit);
  // For the quit: waiting jobs are dropped, the running one is cancelled, new ones are refused,
  // and the worker is joined.
  void stop();

 private:
  PrintQueue(PrintHooks hooks, std::shared_ptr<PrintBackend> backend);
  void state_changed();
  void worker_loop();
  void run_job(const PrintJob& job);

  const PrintHooks hooks_;
  const std::shared_ptr<PrintBackend> backend_;

  std::mutex queue_mutex_;
  std::deque<PrintJob> waiting_;  // guarded by queue_mutex_
  bool running_ = false;          // guarded by queue_mutex_
  bool stopped_ = false;          // guarded by queue_mutex_
  std::condition_variable idle_;

  std::mutex worker_mutex_;
  std::thread worker_;  // guarded by worker_mutex_; the last worker, ended or running

  std::mutex prepare_mutex_;  // serialises print_job_prepare
};

// A new `enabled`, a new `silent`, and a printer set (a text) or removed (none inside).
struct PrintSettingsChange {
  std::optional<bool> enabled{};
  std::optional<bool> silent{};
  std::optional<std::optional<std::string>> printer{};
};

// Keeps `silent` true only while a printer is set: "printer_required" when the change asks for
// silent printing without one.
std::expected<PrintConfig, std::string> print_settings_merge(const PrintConfig& stored,
                                                             const PrintSettingsChange& change);

// "Pellacrest", a line feed and the text.
std::string print_test_ticket_text(std::string_view text);

}  // namespace pellacrest::receiver
