// The async runtime every subsystem runs on: one io_context on several threads for tasks,
// sockets and timers, a separate pool for blocking work (disk, locks, libcurl), and a table of
// named background tasks that can be replaced or aborted one by one or all at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace pellacrest::core {

template <class T = void>
using Task = boost::asio::awaitable<T>;

namespace detail {
template <class R>
struct BlockingResult {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingResult<void> {
  std::exception_ptr error;
};
}  // namespace detail

class Runtime {
 public:
  struct Options {
    unsigned io_threads = 0;        // 0: one per hardware thread, at least 2
    unsigned blocking_threads = 0;  // 0: 8
  };
  // Called with the task name and the exception text when a task ends by throwing.
  // The default writes one line to standard error.
  using FailureHook = std::function<void(std::string_view task, std::string_view what)>;

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  boost::asio::any_io_executor executor();
  // True on one of the io threads (inside a task or handler of this runtime).
  bool running_in_this_thread() const;

  // g++ 12 destroys a brace-initialised temporary twice when it appears inside a co_await
  // expression: a lambda with captures, or an aggregate such as Request{url, body}. When it
  // holds anything with a destructor (strings, shared_ptr, requests), name it first:
  //                auto job = [req] { return http_send(req); };
  //                auto reply = co_await rt.run_blocking(std::move(job));
  // Lambdas capturing only references or plain numbers, and constructor calls, are safe inline.
  //
  // Runs fn on the blocking pool and resumes the awaiting task on its own executor with fn's
  // result; an exception thrown by fn is rethrown to the awaiting task. Waits for fn even when
  // the task is aborted meanwhile (fn may hold references into the task's frame); the abort
  // takes effect at the task's next suspension.
  template <class F>
  auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>>;

  // Starts `task` under `name`. A task already running under that name is aborted and replaced.
  // After stop() the task is dropped unstarted (as is a detached one).
  void spawn_named(std::string name, Task<void> task);
  // Aborts the task of that name; false when none was running. The task is cancelled at its
  // current or next suspension point; its locals are destroyed as it unwinds.
  bool abort(std::string_view name);
  void abort_all();
  bool is_running(std::string_view name) const;

  // Starts a task owned by nobody; it runs until it ends or the runtime stops, which aborts it.
  // The name is only for the report of a stop that had to cut it.
  void spawn_detached(Task<void> task);
  void spawn_detached(std::string name, Task<void> task);

  // Blocks the calling thread (never an io thread) until `task` ends on the runtime, and answers
  // its result or rethrows its exception. For the main thread and for tests.
  template <class R>
  R block_on(Task<R> task);

  // Aborts every task (named and detached), lets them unwind for at most 2 s, stops the io
  // threads and the blocking pool and joins them. Blocking work already running is waited for.
  // A drain that runs out is reported through the failure hook with the names of the tasks it
  // cut. Idempotent.
  void stop();

  void set_failure_hook(FailureHook hook);

  struct Impl;  // opaque; defined in runtime.cpp

 private:
  bool is_stopped() const;
  Task<void> run_blocking_erased(std::function<void()> fn);
  void block_on_erased(Task<void> task);

  template <class R>
  static Task<void> store_result(Task<R> task, detail::BlockingResult<R>* out);

  std::unique_ptr<Impl> impl_;
};

// Waits on a timer of the current task's executor; cancelled (throws) when the task is aborted.
Task<void> sleep_for(std::chrono::milliseconds duration);

// Stops and destroys `runtime` on a thread of its own, for an owner that runs on one of its
// threads or must not wait for it. join_retired_runtimes() waits for every such thread; the
// program calls it before main returns, so none of them outlives main.
void retire_runtime(std::unique_ptr<Runtime> runtime);
void join_retired_runtimes();

// Runs `task` on `executor` (a strand of its own, say) and waits for it. A cancellation of the
// waiting task is passed on to it, and the wait still lasts until it has ended, so it may hold
// references into the waiting frame. A plain async operation: awaiting a co_spawn across
// executors can read its freed cancellation handler (Boost 1.81).
template <class R>
Task<R> await_on(boost::asio::any_io_executor executor, Task<R> task);
Task<void> await_on_erased(boost::asio::any_io_executor executor, Task<void> task);

namespace detail {
template <class R>
Task<void> store_into(Task<R> task, BlockingResult<R>* out) {
  if constexpr (std::is_void_v<R>) {
    co_await std::move(task);
  } else {
    out->value.emplace(co_await std::move(task));
  }
}
}  // namespace detail

template <class R>
Task<R> await_on(boost::asio::any_io_executor executor, Task<R> task) {
  detail::BlockingResult<R> out;
  co_await await_on_erased(std::move(executor), detail::store_into<R>(std::move(task), &out));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

template <class F>
auto Runtime::run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::BlockingResult<R>>();
  // The shared function object is copyable even when fn is move-only.
  auto shared_fn = std::make_shared<F>(std::move(fn));
  std::function<void()> job = [state, shared_fn]() {
    try {
      if constexpr (std::is_void_v<R>) {
        (*shared_fn)();
      } else {
        state->value.emplace((*shared_fn)());
      }
    } catch (...) {
      state->error = std::current_exception();
    }
  };
  co_await run_blocking_erased(std::move(job));
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*state->value);
}

template <class R>
Task<void> Runtime::store_result(Task<R> task, detail::BlockingResult<R>* out) {
  if constexpr (std::is_void_v<R>) {
    co_await std::move(task);
  } else {
    out->value.emplace(co_await std::move(task));
  }
}

template <class R>
R Runtime::block_on(Task<R> task) {
  detail::BlockingResult<R> out;
  block_on_erased(store_result<R>(std::move(task), &out));
  if constexpr (!std::is_void_v<R>) return std::move(*out.value);
}

}  // namespace pellacrest::core
