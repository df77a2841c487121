/*
 * Holds print jobs in a bounded queue and feeds them to the backend one at a time on a worker
 * thread. A submit that finds no worker running starts one; the worker takes jobs until the queue
 * is empty or stopped, then leaves. The flag running_ changes under the same lock as waiting_,
 * which is what keeps a job from being stranded between a worker that leaves and a submit that
 * counts on it. Hooks are called with queue_mutex_ released, so they may call back into the queue.
 */
#include "receiver/print/print_queue.hpp"

#include <pthread.h>

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace pellacrest::receiver {

namespace {

template <class Fn, class... Args>
void call_hook(const Fn& fn, Args&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<Args>(args)...);
  } catch (...) {
    // A failing hook never stops the worker or a submitter.
  }
}

}  // namespace

std::shared_ptr<PrintQueue> PrintQueue::create(PrintHooks hooks, std::shared_ptr<PrintBackend> backend) {
  return std::shared_ptr<PrintQueue>(new PrintQueue(std::move(hooks), std::move(backend)));
}

PrintQueue::PrintQueue(PrintHooks hooks, std::shared_ptr<PrintBackend> backend)
    : hooks_(std::move(hooks)), backend_(std::move(backend)) {}

PrintQueue::~PrintQueue() { stop(); }

void PrintQueue::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    stopped_ = true;
    waiting_.clear();
  }
  // Must come before the join below, which would otherwise wait for the running print to reach its
  // own end.
  if (backend_) backend_->cancel();
  std::lock_guard lock(worker_mutex_);
  // A queue that never had a worker, or a second stop (the destructor calls it again), ends here.
  if (!worker_.joinable()) return;
  // A hook's last reference may end the queue on the worker itself; it is ending anyway.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

bool PrintQueue::print_job_prepare(const PrintRequest& request) {
  // Held through the submit, so one request is checked and queued before the next is looked at.
  std::lock_guard prepare(prepare_mutex_);
  std::optional<PrintConfig> config;
  try {
    if (hooks_.settings) config = hooks_.settings();
  } catch (...) {
  }
  // Settings that are missing, unreadable or made the hook throw all count as printing disabled.
  if (!config || !config->enabled) return false;
  std::optional<std::filesystem::path> folder;
  try {
    if (hooks_.save_folder) folder = hooks_.save_folder();
  } catch (...) {
  }
  if (!folder) return false;
  auto checked = print_check_file(request, *folder);
  if (auto* job = std::get_if<PrintJob>(&checked)) return print_queue_submit(std::move(*job));
  return false;
}

bool PrintQueue::print_queue_submit(PrintJob job) {
  // A job without a file is a test print. Both values are read now because the job is moved into
  // the queue below.
  bool test = !job.file;
  PrintKind kind = job.kind;
  bool was_running = false;
  {
    std::unique_lock lock(queue_mutex_);
    if (stopped_) return false;
    // The job being printed has already left waiting_, so 51 can be held at once: one printing and
    // 50 waiting.
    if (waiting_.size() >= kPrintQueueMaxWaiting) {
      // The hook may call the queue again, and queue_mutex_ cannot be locked twice by one thread.
      lock.unlock();
      call_hook(hooks_.failed, test, kind, std::string_view("queue_full"));
      return false;
    }
    waiting_.push_back(std::move(job));
    // Only the submit that turns running_ from false to true goes on to start a worker; the others
    // rely on the one that is running.
    was_running = std::exchange(running_, true);
  }
  state_changed();
  if (was_running) return true;
  try {
    // The old thread must be joined or detached first, since assigning to a joinable std::thread
    // ends the program. queue_mutex_ is free here because the old worker still needs it for its
    // final notices.
    std::lock_guard lock(worker_mutex_);
    // The last worker has left its loop; only its final notices may still run (and may be
    // what submits this job).
    if (worker_.joinable()) {
      if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
      } else {
        worker_.join();
      }
    }
    worker_ = std::thread([this] { worker_loop(); });
  } catch (const std::system_error&) {
    std::vector<PrintJob> dropped;
    {
      // With running_ reset, the next submit tries to start a worker again. The jobs are moved out
      // so that their failures are reported without the lock.
      std::lock_guard lock(queue_mutex_);
      running_ = false;
      dropped.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
      waiting_.clear();
    }
    for (const PrintJob& gone : dropped)
      call_hook(hooks_.failed, !gone.file, gone.kind, std::string_view("worker_unavailable"));
    state_changed();
    idle_.notify_all();
  }
  return true;
}

bool PrintQueue::print_queue_busy() {
  std::lock_guard lock(queue_mutex_);
  return running_ || !waiting_.empty();
}

bool PrintQueue::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_mutex_);
  return idle_.wait_for(lock, limit, [this] { return !running_ && waiting_.empty(); });
}

void PrintQueue::state_changed() {
  std::size_t waiting = 0;
  bool running = false;
  {
    std::lock_guard lock(queue_mutex_);
    waiting = waiting_.size();
    running = running_;
  }
  call_hook(hooks_.queue_state_changed, waiting, running);
}

void PrintQueue::worker_loop() {
  pthread_setname_np(pthread_self(), kPrintWorkerThreadName);
  for (;;) {
    std::optional<PrintJob> job;
    {
      std::lock_guard lock(queue_mutex_);
      // Finding no job and clearing running_ are one step under the lock: a job pushed before it
      // is taken here, and one pushed after it starts a new worker.
      if (waiting_.empty() || stopped_) {
        running_ = false;
      } else {
        job = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    state_changed();
    if (!job) {
      idle_.notify_all();
      return;
    }
    try {
      run_job(*job);
    } catch (...) {
      // run_job reports its own failures; nothing may end the worker early.
    }
    idle_.notify_all();
  }
}

void PrintQueue::run_job(const PrintJob& job) {
  PrintConfig config;  // disabled, not silent, no printer when the settings cannot be read
  try {
    // Read again for each job, so a change made while the job waited still applies.
    if (hooks_.settings) config = hooks_.settings().value_or(PrintConfig{});
  } catch (...) {
  }
  bool test = !job.file;
  // A file job is dropped without any hook once printing is disabled; a test print goes ahead
  // regardless.
  if (!config.enabled && !test) return;
  call_hook(hooks_.started, test, job.kind);
  PrintTarget target{.printer = config.printer, .silent = config.silent && config.printer.has_value()};

  PrintOutcome outcome;
  try {
    bool gated = false;
    // No dialog appears in silent printing, so a PDF must first pass the scan; one that cannot be
    // read is held back too.
    if (target.silent && job.kind == PrintKind::pdf && job.file) {
      switch (pdf_file_has_active_content(*job.file)) {
        case PdfScan::read_failed:
          outcome = PrintOutcome::failed("load_failed");
          gated = true;
          break;
        case PdfScan::yes:
          outcome = PrintOutcome::failed("scripted_pdf");
          gated = true;
          break;
        case PdfScan::no:
          break;
      }
    }
    if (!gated) {
      if (!backend_) throw std::logic_error("no print backend");
      outcome = backend_->print(job, target);
    }
  } catch (...) {
    // Covers a throwing backend, a throwing scan and the missing backend above, so a started job
    // still reports an end.
    outcome = PrintOutcome::failed("panic");
  }
  switch (outcome.kind) {
    case PrintOutcome::Kind::printed: call_hook(hooks_.done, test, job.kind); break;
    case PrintOutcome::Kind::cancelled: call_hook(hooks_.cancelled, test, job.kind); break;
    case PrintOutcome::Kind::failed:
      call_hook(hooks_.failed, test, job.kind, std::string_view(outcome.code));
      break;
  }
}

std::expected<PrintConfig, std::string> print_settings_merge(const PrintConfig& stored,
                                                             const PrintSettingsChange& change) {
  PrintConfig merged = stored;
  if (change.enabled) merged.enabled = *change.enabled;
  if (change.silent) merged.silent = *change.silent;
  // The outer optional says whether the printer changes, the inner one holds the new value, so an
  // empty inner value removes the printer.
  if (change.printer) merged.printer = *change.printer;
  if (!merged.printer) {
    // With no printer, asking for silent is an error, but a stored silent is just turned off:
    // removing the printer from a silent setup succeeds and leaves silent false.
    if (change.silent == true) return std::unexpected(std::string("printer_required"));
    merged.silent = false;
  }
  return merged;
}

std::string print_test_ticket_text(std::string_view text) { return "Pellacrest\n" + std::string(text); }

}  // namespace pellacrest::receiver
