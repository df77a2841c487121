/*
 * Implements the parts of the application object that do not depend on a window system: command
 * calls from pages, event fan-out, ordered channel messages, managed state and restart. A call
 * passes the access table first, then goes to the built-in event commands or to the installed
 * handler, and its answer returns through a Resolver. Messages to pages go the other way, posted
 * to the main thread and handed to the backend's deliver functions. The state lives in a shared
 * block that can outlive the App, so a channel kept by other code finds a null app pointer instead
 * of a dead object. Backends must call detach_senders before their own members are destroyed.
 */
#include "platform/desktop/desktop_app.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>

#include <unistd.h>

#include <fmt/format.h>

#include "core/json_read.hpp"

namespace pellacrest::platform::desktop {

// ---------------------------------------------------------------------------------------------
// Resolver

struct Resolver::State {
  // Shared by all copies of a Resolver. exchange(true) returns the old value, so of several racing
  // answers just one sees false and reaches the sink.
  std::atomic<bool> answered{false};
  Sink sink;
};

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

bool Resolver::resolve(Json value) const {
  if (state_->answered.exchange(true)) return false;
  // An empty sink still uses up the answer: the call returns true and nothing is delivered.
  if (state_->sink) state_->sink(true, std::move(value));
  return true;
}

bool Resolver::reject(Json value) const {
  if (state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(false, std::move(value));
  return true;
}

bool Resolver::answered() const { return state_->answered.load(); }

// ---------------------------------------------------------------------------------------------
// Channel

struct Channel::State {
  // Copies of a Channel share this counter, so their messages form one sequence starting at 0.
  std::atomic<std::uint64_t> next_index{0};
  Sender sender;
};

Channel::Channel(std::uint64_t id, Sender sender) : id_(id), state_(std::make_shared<State>()) {
  state_->sender = std::move(sender);
}

bool Channel::send(Json message) const {
  // A default-constructed Channel has no state, so it stops here and uses up no index. True means
  // that the sender was called, not that the page received the message.
  if (!state_ || !state_->sender) return false;
  // The index lets the page put messages back in send order whatever the delivery order.
  std::uint64_t index = state_->next_index.fetch_add(1);
  state_->sender(id_, index, std::move(message));
  return true;
}

// ---------------------------------------------------------------------------------------------
// App

std::string access_refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::expected<Payload, std::string> request_payload(std::string_view command, std::vector<std::uint8_t> body,
                                                    std::map<std::string, std::string> headers) {
  // The limit applies to JSON and raw bodies alike and is checked before any parsing. A body of
  // exactly 64 MiB (67108864 bytes) still passes.
  if (body.size() > kInvokeBodyLimit)
    return std::unexpected(fmt::format("request body over {} bytes for command `{}`", kInvokeBodyLimit, command));
  auto type = headers.find("content-type");
  // A prefix test, so "application/json; charset=utf-8" counts as JSON too. The lookup expects
  // lower-case header names. A missing or different type makes the body raw, which is not an
  // error.
  if (type == headers.end() || !type->second.starts_with("application/json"))
    return RawBody{std::move(body), std::move(headers)};
  auto parsed = core::parse_json_text(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed) return std::unexpected(fmt::format("invalid JSON body for command `{}`", command));
  return Payload(std::move(*parsed));
}

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
constexpr std::string_view kEventListen = "plugin:event|listen";
constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";

// Reads the id from a channel argument: "__CHANNEL__:7" gives 7. The bare 12-character prefix, a
// sign, trailing characters as in "__CHANNEL__:7x" and a number too large for 64 bits all give
// none, so the argument stays ordinary text.
std::optional<std::uint64_t> channel_id_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() <= kChannelPrefix.size() || text.compare(0, kChannelPrefix.size(), kChannelPrefix) != 0) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  const char* first = text.data() + kChannelPrefix.size();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, id);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return id;
}

}  // namespace

struct App::Shared {
  // Lets senders held beyond the app's life stop quietly.
  std::recursive_mutex alive_mutex;
  // Deliveries run with alive_mutex held, so the app cannot be detached in the middle of one. The
  // mutex is recursive because a delivery may come back to post on the same thread.
  App* app = nullptr;  // guarded by alive_mutex

  // Guards the tables below. Handlers are copied out and run after it is released, because it is
  // not recursive and a handler that calls listen, manage or state would otherwise block on
  // itself. No code here takes alive_mutex while holding it.
  mutable std::mutex mutex;
  InvokeHandler handler;                                           // guarded by mutex
  // The type is stored beside the erased pointer so that a lookup can check it before the cast.
  std::map<std::string, std::pair<std::type_index, std::shared_ptr<void>>, std::less<>> states;
  std::map<std::string, std::vector<std::function<void(WindowEvent&)>>, std::less<>> window_handlers;
  // label -> event name -> listener ids
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> listeners;
  std::map<std::string, std::vector<std::function<void(const Json&)>>, std::less<>> native_listeners;
  std::atomic<unsigned> restart_requests{0};

  void post(std::function<void()> fn) {
    std::lock_guard lock(alive_mutex);
    if (app != nullptr) app->post(std::move(fn));
  }
};

App::App(AppConfig config) : config_(std::move(config)), shared_(std::make_shared<Shared>()) {
  shared_->app = this;
}

App::~App() { detach_senders(); }

// Waits for a delivery running on another thread, then clears the pointer. Closures already queued
// find null and do nothing.
void App::detach_senders() {
  std::lock_guard lock(shared_->alive_mutex);
  shared_->app = nullptr;
}

void App::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->handler = std::move(handler);
}

void App::manage_erased(std::string key, std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(shared_->mutex);
  shared_->states.insert_or_assign(std::move(key), std::make_pair(type, std::move(value)));
}

std::shared_ptr<void> App::state_erased(std::string_view key, std::type_index type) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->states.find(key);
  // The type must match exactly: a value stored as a derived class is not found when asked for as
  // its base, and the caller gets null.
  if (it == shared_->states.end() || it->second.first != type) return nullptr;
  return it->second.second;
}

std::shared_ptr<void> App::state_any(std::string_view key) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->states.find(key);
  return it == shared_->states.end() ? nullptr : it->second.second;
}

bool App::has_state(std::string_view key) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->states.contains(key);
}

void App::on_window_event(std::string label, std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->window_handlers[std::move(label)].push_back(std::move(handler));
}

// Runs the window's handlers in the order they were added, all on the same event object, so a
// prevent_close set by one is visible to the next and to the caller.
void App::dispatch_window_event(WindowEvent& event) {
  std::vector<std::function<void(WindowEvent&)>> handlers;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->window_handlers.find(event.label);
    if (it != shared_->window_handlers.end()) handlers = it->second;
    // The handlers were copied just above, so they still see the destroyed event, while a later
    // window with the same label does not inherit them.
    if (event.kind == WindowEventKind::destroyed) shared_->window_handlers.erase(event.label);
  }
  for (auto& h : handlers) {
    // Caught for each handler separately, so one that throws does not keep the rest from running.
    try {
      h(event);
    } catch (const std::exception& e) {
      log_line(fmt::format("window event handler of `{}` failed: {}", event.label, e.what()));
    } catch (...) {
      log_line(fmt::format("window event handler of `{}` failed", event.label));
    }
  }
  if (event.kind == WindowEventKind::destroyed) forget_listeners(event.label);
}

// Native listeners run first, on the calling thread. Then one task is posted for each label
// listening at that moment, each with its own copy of the payload. A page gets the event once,
// however many listener ids it registered.
void App::emit(std::string_view event, Json payload) {
  std::vector<std::function<void(const Json&)>> native;
  {
    std::lock_guard lock(shared_->mutex);
    if (auto it = shared_->native_listeners.find(event); it != shared_->native_listeners.end()) native = it->second;
  }
  for (auto& handler : native) {
    try {
      handler(payload);
    } catch (const std::exception& e) {
      log_line(fmt::format("listener of `{}` failed: {}", event, e.what()));
    } catch (...) {
      log_line(fmt::format("listener of `{}` failed", event));
    }
  }
  auto labels = listeners_of(event);
  for (auto& label : labels) {
    shared_->post([shared = shared_, label, name = std::string(event), payload] {
      // The app is checked again when the task runs, since it may have been detached after the
      // task was queued.
      std::lock_guard lock(shared->alive_mutex);
      if (shared->app != nullptr) shared->app->deliver_event(label, name, payload);
    });
  }
}

std::vector<std::string> App::listeners_of(std::string_view event) const {
  std::vector<std::string> out;
  std::lock_guard lock(shared_->mutex);
  for (const auto& [label, events] : shared_->listeners) {
    auto it = events.find(event);
    // Unlisten leaves an empty set behind, so a label counts only while an id remains.
    if (it != events.end() && !it->second.empty()) out.push_back(label);
  }
  return out;
}

void App::forget_listeners(std::string_view label) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->listeners.find(label);
  if (it != shared_->listeners.end()) shared_->listeners.erase(it);
}

void App::run_and_wait(std::function<void()> fn) {
  // Posting and then waiting on the main thread would block the very thread that has to run the
  // task, so the work runs directly here.
  if (on_main_thread()) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_line(fmt::format("main-thread work failed: {}", e.what()));
    } catch (...) {
      log_line("main-thread work failed");
    }
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  post([fn = std::move(fn), done] {
    try {
      fn();
    } catch (const std::exception& e) {
      log_line(fmt::format("main-thread work failed: {}", e.what()));
    } catch (...) {
      log_line("main-thread work failed");
    }
    // Reached even when fn throws, because both catch branches fall through to it; otherwise the
    // waiting thread would never wake.
    done->set_value();
  });
  future.wait();
}

void App::log_line(std::string_view text) {
  std::fprintf(stderr, "[desktop] %.*s\n", static_cast<int>(text.size()), text.data());
}

// Records or removes a page's listener id under the webview's label and the event name. Every path
// answers the resolver and returns true. Listen takes the id from "handler" and answers with it;
// unlisten takes it from "eventId" and answers null, even when that id was not registered.
bool App::handle_event_command(std::string_view command, const Payload& payload,
                               const std::string& label, const Resolver& resolver) {
  const Json* args = std::get_if<Json>(&payload);
  if (args == nullptr || !args->is_object()) {
    resolver.reject(fmt::format("invalid args for command `{}`", command));
    return true;
  }
  auto event = args->find("event");
  if (event == args->end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
    resolver.reject(fmt::format("invalid args `event` for command `{}`", command));
    return true;
  }
  const std::string& name = event->get_ref<const std::string&>();
  const char* id_key = command == kEventListen ? "handler" : "eventId";
  auto id = args->find(id_key);
  // Fractions and negative numbers are refused. Values from 2^63 up turn negative in the signed
  // read and are refused as well.
  if (id == args->end() || !id->is_number_integer() || id->get<std::int64_t>() < 0) {
    resolver.reject(fmt::format("invalid args `{}` for command `{}`", id_key, command));
    return true;
  }
  std::uint64_t listener = id->get<std::uint64_t>();
  {
    std::lock_guard lock(shared_->mutex);
    auto& set = shared_->listeners[label][name];
    if (command == kEventListen) set.insert(listener);
    else set.erase(listener);
  }
  resolver.resolve(command == kEventListen ? Json(listener) : Json(nullptr));
  return true;
}

void App::handle_invocation(std::string command, Payload payload, std::string label,
                            bool own_page, Resolver resolver, std::map<std::string, std::string> headers) {
  // Every grant is for our own pages only; anything else can call nothing.
  auto& grants = config_.access.grants;
  auto grant = grants.find(command);
  // A command is granted to one exact label. The event commands need a grant too, since this check
  // comes before them.
  if (!own_page || grant == grants.end() || grant->second != label) {
    resolver.reject(access_refusal_text(command));
    return;
  }
  if (command == kEventListen || command == kEventUnlisten) {
    handle_event_command(command, payload, label, resolver);
    return;
  }
  if (command.starts_with("plugin:")) {
    resolver.reject(not_found_text(command));
    return;
  }

  // Has to happen before the payload is moved into the invocation below.
  if (const auto* raw = std::get_if<RawBody>(&payload); raw != nullptr && headers.empty()) headers = raw->headers;
  Invocation invocation{command, std::move(payload), label, resolver, {}, std::move(headers)};
  if (const Json* args = std::get_if<Json>(&invocation.payload); args != nullptr && args->is_object()) {
    // Looks at the top-level arguments only; a channel text nested in an inner object or array
    // gets no sender.
    for (const auto& [key, value] : args->items()) {
      auto id = channel_id_of(value);
      if (!id) continue;
      // Weak, because a channel may end up in managed state, which Shared owns; a strong reference
      // would then keep both alive for good.
      std::weak_ptr<Shared> weak = shared_;
      // When two arguments carry the same id, emplace keeps the first channel.
      invocation.channels.emplace(
          *id, Channel(*id, [weak, label](std::uint64_t cid, std::uint64_t index, Json message) {
            auto shared = weak.lock();
            if (!shared) return;
            shared->post([shared, label, cid, index, message = std::move(message)]() mutable {
              std::lock_guard lock(shared->alive_mutex);
              if (shared->app != nullptr) shared->app->deliver_channel(label, cid, index, std::move(message));
            });
          }));
    }
  }

  InvokeHandler handler;
  {
    std::lock_guard lock(shared_->mutex);
    handler = shared_->handler;
  }
  try {
    // The invocation holds a copy of the resolver that shares its answer, so this rejection has no
    // effect if the handler already answered.
    if (!handler || !handler(std::move(invocation))) resolver.reject(not_found_text(command));
  } catch (const std::exception& e) {
    log_line(fmt::format("invoke handler failed for `{}`: {}", command, e.what()));
    resolver.reject(fmt::format("Command {} failed: {}", command, e.what()));
  } catch (...) {
    resolver.reject(fmt::format("Command {} failed", command));
  }
}

void App::listen(std::string event, std::function<void(const Json& payload)> handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->native_listeners[std::move(event)].push_back(std::move(handler));
}

void App::restart() {
  // Counted before exit, so the owner of the loop sees the request once run has returned.
  shared_->restart_requests.fetch_add(1, std::memory_order_acq_rel);
  exit(0);
}

unsigned App::restart_requests() const { return shared_->restart_requests.load(std::memory_order_acquire); }

std::string restart_exec(const std::vector<std::string>& args) {
  static const std::string kSelf = "/proc/self/exe";
  std::vector<char*> argv;
  // The pointers refer to strings in args or to kSelf, which stay alive until execv replaces the
  // process. args[0] is only the name the new run sees; the program file is always kSelf.
  argv.push_back(const_cast<char*>(args.empty() ? kSelf.c_str() : args[0].c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(kSelf.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace pellacrest::platform::desktop
