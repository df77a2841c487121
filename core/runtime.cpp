// The one translation unit that instantiates Asio's machinery for the runtime and the async
// semaphore; headers stay light so that callers do not pay for it.
#include "core/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/async_mutex.hpp"
#include "core/blocking_stop.hpp"
#include "core/retired_threads.hpp"

namespace pellacrest::core {

namespace asio = boost::asio;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// How long stop() lets aborted tasks unwind before it stops the io threads outright.
constexpr auto kDrainTimeout = std::chrono::seconds(2);

// One task, named or detached: cancellation is emitted on the task's own strand, so it never
// races the task's own resumptions.
struct TaskControl {
  TaskControl(Strand s, std::uint64_t i, std::string n) : strand(std::move(s)), id(i), name(std::move(n)) {}
  Strand strand;
  asio::cancellation_signal signal;
  std::uint64_t id;
  std::string name;
  std::atomic<bool> aborted{false};
};

void request_abort(const std::shared_ptr<TaskControl>& control) {
  control->aborted.store(true, std::memory_order_release);
  asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  // Declared after io so that it is destroyed first: its queued jobs hold task handlers that
  // refer to io.
  asio::thread_pool pool;

  std::mutex exit_mutex;
  std::condition_variable exit_cv;
  unsigned running_threads = 0;  // guarded by exit_mutex

  mutable std::mutex tasks_mutex;
  std::map<std::string, std::shared_ptr<TaskControl>, std::less<>> tasks;  // guarded by tasks_mutex
  // Every task started and not yet ended, named or detached, so that stop() can abort them all
  // and say which ones did not end.
  std::map<std::uint64_t, std::shared_ptr<TaskControl>> live;  // guarded by tasks_mutex
  std::uint64_t next_id = 1;                                   // guarded by tasks_mutex

  std::mutex hook_mutex;
  FailureHook hook;  // guarded by hook_mutex

  mutable std::mutex stop_mutex;
  bool stopped = false;  // guarded by stop_mutex
  // Set when stop() begins; blocking jobs see it through blocking_stop_flag().
  std::atomic<bool> stopping{false};

  Impl(unsigned io_threads, unsigned blocking_threads)
      : io(static_cast<int>(io_threads)), work(asio::make_work_guard(io)), pool(blocking_threads) {}

  void report(std::string_view name, std::string_view what) {
    FailureHook copy;
    {
      std::lock_guard lock(hook_mutex);
      copy = hook;
    }
    if (copy) {
      try {
        copy(name, what);
      } catch (...) {
      }
      return;
    }
    fmt::print(stderr, "pellacrest: task \"{}\" failed: {}\n", name, what);
  }

  void finished(const std::string& name, const std::shared_ptr<TaskControl>& control) {
    std::lock_guard lock(tasks_mutex);
    live.erase(control->id);
    auto it = tasks.find(name);
    if (it != tasks.end() && it->second == control) tasks.erase(it);
  }

  // Made and entered in `live` under the table lock; the caller starts it from its strand.
  std::shared_ptr<TaskControl> new_control(std::string name) {
    auto control = std::make_shared<TaskControl>(asio::make_strand(io), next_id++, std::move(name));
    live.emplace(control->id, control);
    return control;
  }

  // Posted under the table lock: an abort can only reach the table after this, so its emit is
  // queued behind the start and never misses the slot.
  void start(const std::shared_ptr<TaskControl>& control, Task<void> task);
};

namespace {

// The task boundary: nothing a task throws gets past here.
Task<void> guarded(Task<void> task, std::string name, Runtime::Impl* impl,
                   std::shared_ptr<TaskControl> control) {
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    const bool aborted = control && control->aborted.load(std::memory_order_acquire) &&
                         e.code() == asio::error::operation_aborted;
    if (!aborted) impl->report(name, e.what());
  } catch (const std::exception& e) {
    impl->report(name, e.what());
  } catch (...) {
    impl->report(name, "unknown exception");
  }
  if (control) impl->finished(name, control);
}

}  // namespace

void Runtime::Impl::start(const std::shared_ptr<TaskControl>& control, Task<void> task) {
  asio::post(control->strand, [control, impl = this, task = std::move(task)]() mutable {
    if (control->aborted.load(std::memory_order_acquire)) {
      impl->finished(control->name, control);
      return;
    }
    asio::co_spawn(control->strand, guarded(std::move(task), control->name, impl, control),
                   asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
  });
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  unsigned io_threads = options.io_threads;
  if (io_threads == 0) io_threads = std::max(2u, std::thread::hardware_concurrency());
  const unsigned blocking = options.blocking_threads == 0 ? 8u : options.blocking_threads;
  impl_ = std::make_unique<Impl>(io_threads, blocking);
  impl_->running_threads = io_threads;
  for (unsigned i = 0; i < io_threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] {
      for (;;) {
        try {
          impl->io.run();
          break;
        } catch (const std::exception& e) {
          // Only a handler outside any task can get here; keep the thread serving.
          impl->report("io thread", e.what());
        } catch (...) {
          impl->report("io thread", "unknown exception");
        }
      }
      std::lock_guard lock(impl->exit_mutex);
      --impl->running_threads;
      impl->exit_cv.notify_all();
    });
  }
}

Runtime::~Runtime() { stop(); }

bool Runtime::is_stopped() const {
  std::lock_guard lock(impl_->stop_mutex);
  return impl_->stopped;
}

asio::io_context& Runtime::io() { return impl_->io; }

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }

bool Runtime::running_in_this_thread() const { return impl_->io.get_executor().running_in_this_thread(); }

void Runtime::set_failure_hook(FailureHook hook) {
  std::lock_guard lock(impl_->hook_mutex);
  impl_->hook = std::move(hook);
}

void Runtime::spawn_named(std::string name, Task<void> task) {
  if (is_stopped()) return;
  std::shared_ptr<TaskControl> old;
  {
    std::lock_guard lock(impl_->tasks_mutex);
    // A stop that began since the check above has already aborted what it found.
    if (impl_->stopping) return;
    auto control = impl_->new_control(name);
    old = std::exchange(impl_->tasks[name], control);
    impl_->start(control, std::move(task));
  }
  if (old) request_abort(old);
}

bool Runtime::abort(std::string_view name) {
  std::shared_ptr<TaskControl> control;
  {
    std::lock_guard lock(impl_->tasks_mutex);
    auto it = impl_->tasks.find(name);
    if (it == impl_->tasks.end()) return false;
    control = std::move(it->second);
    impl_->tasks.erase(it);
  }
  request_abort(control);
  return true;
}

void Runtime::abort_all() {
  std::map<std::string, std::shared_ptr<TaskControl>, std::less<>> all;
  {
    std::lock_guard lock(impl_->tasks_mutex);
    all.swap(impl_->tasks);
  }
  for (auto& [name, control] : all) request_abort(control);
}

bool Runtime::is_running(std::string_view name) const {
  std::lock_guard lock(impl_->tasks_mutex);
  return impl_->tasks.find(name) != impl_->tasks.end();
}

void Runtime::spawn_detached(Task<void> task) { spawn_detached("detached", std::move(task)); }

void Runtime::spawn_detached(std::string name, Task<void> task) {
  if (is_stopped()) return;
  // Each task on a strand of its own, as named tasks are: the branches of an awaitable "||"
  // run on the task's executor, and on the bare io threads they would race its cancellation.
  // Not in the table of names, but stop() aborts it with the others.
  std::lock_guard lock(impl_->tasks_mutex);
  if (impl_->stopping) return;
  impl_->start(impl_->new_control(std::move(name)), std::move(task));
}

Task<void> Runtime::run_blocking_erased(std::function<void()> fn) {
  auto& pool = impl_->pool;
  const std::atomic<bool>* stopping = &impl_->stopping;
  // Named, not a temporary inside the co_await: see the g++ 12 note in the header.
  auto initiation = [&pool, stopping, fn = std::move(fn)](auto handler) mutable {
        // The tracked executor keeps the io threads alive until the task has resumed.
        auto resume_on = asio::prefer(asio::get_associated_executor(handler),
                                      asio::execution::outstanding_work.tracked);
        asio::post(pool, [stopping, fn = std::move(fn), handler = std::move(handler), resume_on]() mutable {
          {
            BlockingStopScope scope(stopping);
            fn();  // never throws: the caller's wrapper catches
          }
          asio::post(resume_on, std::move(handler));
        });
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
}

void Runtime::block_on_erased(Task<void> task) {
  if (running_in_this_thread()) throw std::logic_error("block_on called on an io thread");
  if (is_stopped()) throw std::logic_error("block_on called on a stopped runtime");
  // The promise lives in the completion handler: if the runtime is torn down before the task
  // ends, destroying the handler breaks the promise instead of leaving the caller waiting.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  asio::co_spawn(asio::make_strand(impl_->io), std::move(task), [done = std::move(done)](std::exception_ptr error) {
    if (error) {
      done->set_exception(error);
    } else {
      done->set_value();
    }
  });
  result.get();
}

void Runtime::stop() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    if (impl_->stopped) return;
    if (running_in_this_thread()) throw std::logic_error("Runtime::stop called on an io thread");
    impl_->stopped = true;
  }
  impl_->stopping = true;
  std::vector<std::shared_ptr<TaskControl>> all;
  {
    std::lock_guard lock(impl_->tasks_mutex);
    impl_->tasks.clear();
    for (auto& [id, control] : impl_->live) all.push_back(control);
  }
  for (auto& control : all) request_abort(control);
  impl_->work.reset();
  bool drained;
  {
    std::unique_lock lock(impl_->exit_mutex);
    drained = impl_->exit_cv.wait_for(lock, kDrainTimeout, [&] { return impl_->running_threads == 0; });
  }
  if (!drained) {
    // The last resort: something did not end on its abort. Say what, so it can be mended.
    std::string cut;
    {
      std::lock_guard lock(impl_->tasks_mutex);
      for (auto& [id, control] : impl_->live) cut += (cut.empty() ? "" : ", ") + control->name;
    }
    impl_->report("runtime stop",
                  fmt::format("tasks still running after the {} s drain were cut: {}", kDrainTimeout.count(),
                              cut.empty() ? "none of ours (an operation outside any task)" : cut));
    impl_->io.stop();
  }
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->pool.stop();
  impl_->pool.join();
}

Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {
struct Retired {
  std::mutex mutex;
  std::vector<std::thread> threads;  // guarded by mutex
  ~Retired() { join(); }
  void join() {
    for (;;) {
      std::vector<std::thread> now;
      {
        std::lock_guard lock(mutex);
        if (threads.empty()) return;
        now.swap(threads);
      }
      for (auto& t : now) t.join();
    }
  }
};
Retired& retired() {
  static Retired r;
  return r;
}
}  // namespace

void retire_runtime(std::unique_ptr<Runtime> runtime) {
  if (!runtime) return;
  retire_thread(std::thread([rt = std::move(runtime)]() mutable { rt.reset(); }));
}

void retire_thread(std::thread thread) {
  if (!thread.joinable()) return;
  std::lock_guard lock(retired().mutex);
  retired().threads.push_back(std::move(thread));
}

void join_retired_runtimes() { retired().join(); }

namespace {
// The waiter's completion handler is kept under the mutex; the task's end takes it out once.
struct AwaitOn {
  explicit AwaitOn(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // emitted on `executor` only
  std::mutex mutex;
  asio::any_io_executor resume_on;                             // guarded by mutex
  std::move_only_function<void(std::exception_ptr)> complete;  // guarded by mutex
};
}  // namespace

Task<void> await_on_erased(asio::any_io_executor executor, Task<void> task) {
  auto waiting_on = co_await asio::this_coro::executor;
  auto state = std::make_shared<AwaitOn>(std::move(executor));
  auto initiation = [state, waiting_on, task = std::move(task)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lock(state->mutex);
      state->resume_on = asio::get_associated_executor(handler, waiting_on);
      state->complete = [h = std::move(handler)](std::exception_ptr e) mutable { std::move(h)(e); };
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<AwaitOn>(state)](asio::cancellation_type type) {
        if (auto s = weak.lock()) asio::post(s->executor, [s, type] { s->signal.emit(type); });
      });
    }
    asio::co_spawn(state->executor, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                     std::move_only_function<void(std::exception_ptr)> done;
                     asio::any_io_executor on;
                     {
                       std::lock_guard lock(state->mutex);
                       done = std::move(state->complete);
                       on = state->resume_on;
                     }
                     if (done) asio::post(on, [done = std::move(done), error]() mutable { done(error); });
                   }));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(initiation),
                                                                                         asio::use_awaitable);
}

// ---- AsyncSemaphore ----

struct AsyncSemaphore::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  bool granted = false;  // guarded by the semaphore's mutex_
};

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() {
  if (owner_ != nullptr) owner_->release();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : available_(permits) {}

AsyncSemaphore::~AsyncSemaphore() = default;

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (closed_ || available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(this);
}

Task<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      closed = true;
    } else if (available_ > 0 && waiters_.empty()) {
      --available_;
    } else {
      waiter = std::make_shared<Waiter>(ex);
      waiters_.push_back(waiter);
    }
  }
  if (closed) co_return std::nullopt;
  if (!waiter) co_return Permit(this);
  std::exception_ptr failure;
  try {
    co_await waiter->channel.async_receive(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // A cancelled receive reports the channel's own code; callers see a plain abort.
    failure = e.code() == asio::experimental::error::channel_cancelled
                  ? std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))
                  : std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    release_abandoned(waiter);
    std::rethrow_exception(failure);
  }
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
  }
  if (!granted) co_return std::nullopt;  // woken by close()
  co_return Permit(this);
}

void AsyncSemaphore::close() {
  std::deque<std::shared_ptr<Waiter>> failed;  // each wakes without a grant
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    failed.swap(waiters_);
  }
  for (auto& w : failed) w->channel.try_send(boost::system::error_code{});
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void AsyncSemaphore::release_abandoned(const std::shared_ptr<Waiter>& waiter) {
  bool owns = false;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
      owns = true;
    } else {
      std::erase(waiters_, waiter);
    }
  }
  // Handed a permit just as it was cancelled: pass it on rather than keep it forever.
  if (owns) release();
}

void AsyncSemaphore::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;  // the permit passes straight to it; available_ stays as it is
  }
  next->channel.try_send(boost::system::error_code{});
}

// ---- AsyncMutex ----

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  std::optional<Guard> guard = co_await permit_.acquire();
  // The mutex's semaphore is never closed, so a permit always comes.
  if (!guard) throw std::logic_error("async mutex closed");
  co_return std::move(*guard);
}

}  // namespace pellacrest::core
