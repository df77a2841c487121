/*
 * Runs the framework on a window table and a queue of closures instead of a display. run() makes
 * its caller the main thread and takes closures off the queue one by one; window methods pass
 * their work to run_and_wait and read the result from locals the closure filled. The window table
 * has no lock and relies on main-thread use, while the mutex covers the queue, the exit code, the
 * thread id and the recorded deliveries. An invocation is queued like other work and answers
 * through a future.
 */
#include "platform/desktop/headless_backend.hpp"

#include <fmt/format.h>

namespace pellacrest::platform::desktop {

HeadlessApp::HeadlessApp(AppConfig config) : App(std::move(config)) {
  // The constructing thread counts as the main thread until run() names its own caller.
  main_thread_ = std::this_thread::get_id();
}

HeadlessApp::~HeadlessApp() { detach_senders(); }

std::optional<std::string> HeadlessApp::build_window(WindowDef window_def) {
  std::optional<std::string> error;
  run_and_wait([&] {
    if (windows_.contains(window_def.label)) {
      error = fmt::format("a window with label `{}` exists", window_def.label);
      return;
    }
    // Both values are read before `window_def` is moved: the arguments of emplace have no fixed
    // order, and a moved-from label can't serve as the key.
    std::string label = window_def.label;
    bool visible = window_def.visible;
    windows_.emplace(std::move(label), Window{std::move(window_def), visible});
  });
  return error;
}

bool HeadlessApp::has_window(std::string_view label) {
  bool found = false;
  run_and_wait([&] { found = windows_.contains(label); });
  return found;
}

bool HeadlessApp::show_window(std::string_view label) {
  bool found = false;
  run_and_wait([&] {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    it->second.visible = true;
    found = true;
  });
  return found;
}

bool HeadlessApp::hide_window(std::string_view label) {
  bool found = false;
  run_and_wait([&] {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    it->second.visible = false;
    found = true;
  });
  return found;
}

// With no real window there is nothing to restore or focus, so both just report whether the label
// exists and leave the visible flag alone.
bool HeadlessApp::unminimize_window(std::string_view label) { return has_window(label); }
bool HeadlessApp::focus_window(std::string_view label) { return has_window(label); }

// False stands for a hidden window and for an unknown label alike.
bool HeadlessApp::window_visible(std::string_view label) {
  bool visible = false;
  run_and_wait([&] {
    auto it = windows_.find(label);
    visible = it != windows_.end() && it->second.visible;
  });
  return visible;
}

bool HeadlessApp::destroy_window(std::string_view label) {
  bool found = false;
  run_and_wait([&] {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Erased before the event goes out, so a handler that asks for this label finds it gone.
    windows_.erase(it);
    found = true;
    WindowEvent event{WindowEventKind::destroyed, std::string(label)};
    dispatch_window_event(event);
  });
  return found;
}

// Unlike destroy_window, this asks first: a handler that sets `prevent_close` on the event keeps
// the window, and no destroyed event follows.
void HeadlessApp::request_close(std::string_view label) {
  run_and_wait([&] {
    if (!windows_.contains(label)) return;
    WindowEvent event{WindowEventKind::close_requested, std::string(label)};
    dispatch_window_event(event);
    if (event.prevent_close) return;
    windows_.erase(windows_.find(label));
    WindowEvent gone{WindowEventKind::destroyed, std::string(label)};
    dispatch_window_event(gone);
  });
}

void HeadlessApp::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  wake_.notify_all();
}

// Takes the mutex because run() may change the id, so it must not be called with `mutex_` already
// held.
bool HeadlessApp::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

int HeadlessApp::run(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
  }
  // `ready` joins the end of the queue, so work posted before run() goes first.
  if (ready) {
    post(std::move(ready));
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wakeups, and also work or an exit code that arrived before
      // the wait began.
      wake_.wait(lock, [&] { return exit_code_.has_value() || !queue_.empty(); });
      // An exit code wins over queued work. If exit(3) is called with two closures waiting, run()
      // returns 3 and both stay queued for a later run(). The reset is what lets that later run()
      // work instead of returning 3 again.
      if (exit_code_) {
        int code = *exit_code_;
        exit_code_.reset();
        return code;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released, so the closure can itself call post() or exit(). An exception
    // is logged and the loop goes on to the next closure.
    try {
      fn();
    } catch (const std::exception& e) {
      log_line(fmt::format("main-thread work failed: {}", e.what()));
    } catch (...) {
      log_line("main-thread work failed");
    }
  }
}

void HeadlessApp::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  wake_.notify_all();
}

std::future<HeadlessApp::Outcome> HeadlessApp::invoke(std::string label, std::string command,
                                                      Payload payload, bool own_page) {
  return invoke_as(std::move(label), std::move(command), std::move(payload), own_page, {});
}

std::future<HeadlessApp::Outcome> HeadlessApp::invoke(std::string label, std::string command,
                                                      Payload payload,
                                                      std::map<std::string, std::string> headers) {
  return invoke_as(std::move(label), std::move(command), std::move(payload), true, std::move(headers));
}

std::future<HeadlessApp::Outcome> HeadlessApp::invoke_as(std::string label, std::string command,
                                                         Payload payload, bool own_page,
                                                         std::map<std::string, std::string> headers) {
  // A promise can be moved but not copied, while the std::function given to post() needs a
  // copyable closure, so the promise is shared. It takes one answer; a second set_value would
  // throw. Waiting on the future from the main thread would block the loop that has to produce the
  // answer.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  Resolver resolver([promise](bool resolved, Json value) {
    promise->set_value(Outcome{resolved, std::move(value)});
  });
  post([this, label = std::move(label), command = std::move(command),
        payload = std::move(payload), own_page, resolver, headers = std::move(headers)]() mutable {
    handle_invocation(std::move(command), std::move(payload), std::move(label), own_page, resolver,
                      std::move(headers));
  });
  return future;
}

void HeadlessApp::deliver_channel(const std::string& label, std::uint64_t id, std::uint64_t index,
                                  Json message) {
  std::lock_guard lock(mutex_);
  // Keyed by index, so messages arriving as 1, 0 are read back as 0, 1. A repeated index replaces
  // the earlier message.
  channels_[{label, id}][index] = std::move(message);
}

void HeadlessApp::deliver_event(const std::string& label, const std::string& event,
                                const Json& payload) {
  std::lock_guard lock(mutex_);
  events_[label].emplace_back(event, payload);
}

std::vector<Json> HeadlessApp::channel_messages(std::string_view label, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  // find() rather than operator[], so asking about an unknown channel adds no empty entry.
  auto it = channels_.find({std::string(label), id});
  if (it == channels_.end()) return out;
  for (auto& [index, message] : it->second) out.push_back(message);
  return out;
}

std::vector<std::pair<std::string, Json>> HeadlessApp::events(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = events_.find(label);
  if (it == events_.end()) return {};
  // Copied while the lock is held, so the caller's list doesn't change with later deliveries.
  return it->second;
}

}  // namespace pellacrest::platform::desktop
