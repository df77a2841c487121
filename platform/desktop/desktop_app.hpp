// Our web-view application framework: one application object with managed state, windows and
// webviews by label, named command invocation from pages (checked against an access table),
// events to listening pages, ordered channels, a main-thread dispatcher and exit with a code.
// Two backends sit behind this interface: gtk (GTK 3 + WebKitGTK) and headless (no windows).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/asset_protocol.hpp"
#include "platform/desktop/origins.hpp"

namespace pellacrest::platform::desktop {

using Json = nlohmann::ordered_json;

// A raw request body with the request's headers (header names lower-cased).
struct RawBody {
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::string> headers;
};

// What a page sent: a JSON value of named arguments (usually an object) or a raw byte body.
using Payload = std::variant<Json, RawBody>;

// Carries the answer of one invocation back to its page. Copies share one answer: the first
// resolve or reject wins and every later one is ignored (returns false). Thread-safe.
class Resolver {
 public:
  using Sink = std::function<void(bool resolved, Json value)>;
  explicit Resolver(Sink sink);
  bool resolve(Json value) const;
  bool reject(Json value) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The sending end of a channel that a page created and handed over in its arguments.
// Messages reach the page in the order they were sent. Copyable; a default one sends nowhere.
class Channel {
 public:
  using Sender = std::function<void(std::uint64_t id, std::uint64_t index, Json message)>;
  Channel() = default;
  Channel(std::uint64_t id, Sender sender);
  // False when the channel has no page behind it.
  bool send(Json message) const;
  std::uint64_t id() const { return id_; }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  struct State;
  std::uint64_t id_ = 0;
  std::shared_ptr<State> state_;
};

// One call from a page. The label is that of the webview the call arrived on, never a value
// taken from the call itself.
struct Invocation {
  std::string command;
  Payload payload;
  std::string webview_label;
  Resolver resolver;
  // Channel arguments found in the payload ("__CHANNEL__:<id>" texts), turned into senders.
  std::map<std::uint64_t, Channel> channels;
  // The request's headers (names lower-cased), for JSON and raw payloads alike.
  std::map<std::string, std::string> headers;
};

// The invoke handler: true when it took the invocation (it then answers through the resolver
// on its own); false makes the framework answer "Command {name} not found".
using InvokeHandler = std::function<bool(Invocation)>;

// Which webview label may call each command key ("plugin:event|listen" style keys for the
// framework's own facility commands). Keys not present are refused.
struct AccessTable {
  std::map<std::string, std::string, std::less<>> grants;  // key -> exact window label
};

// Framework refusal texts.
std::string access_refusal_text(std::string_view command);  // "Command {name} not allowed by ACL"
std::string not_found_text(std::string_view command);       // "Command {name} not found"

// The most a command request's body may hold. The largest calls are the engine's file chunks
// and the hub's draft texts, far below it; a page cannot make the core hold more.
inline constexpr std::size_t kInvokeBodyLimit = std::size_t{64} << 20;

// The payload of a command request's body: JSON (content type application/json) read by the
// JSON reading rules within their depth budget, else the raw bytes with the headers. A JSON
// body that does not read, or a body over kInvokeBodyLimit, gives the page's refusal text.
std::expected<Payload, std::string> request_payload(std::string_view command, std::vector<std::uint8_t> body,
                                                    std::map<std::string, std::string> headers);

// A request served by the application protocol, as a web-resource handler sees it.
struct ServedResponse {
  std::string path;  // the request URI's path, without query
  AssetResponse response;
};

struct WindowSize {
  int width = 0;
  int height = 0;
};

struct WindowDef {
  std::string label;
  std::string page;  // an application path inside the asset table, e.g. "index.html"
  // Members after `page` have defaults, so a definition names only what it sets.
  std::string title{};
  std::optional<WindowSize> inner_size{};
  std::optional<WindowSize> min_size{};
  bool visible = true;
  bool skip_taskbar = false;
  // May change a response served from the asset table to this webview before delivery.
  std::function<void(ServedResponse&)> on_response{};
  // Asked for every top-level navigation; a refused navigation does not happen. Without a
  // guard only the application protocol's own pages are admitted.
  std::function<bool(std::string_view url)> navigation_allowed{};
  // A page asked for a new window; no new window is ever opened by the framework.
  std::function<void(std::string_view url)> on_new_window{};
  // Browser arguments in the WebView2 form; "--disable-background-timer-throttling" keeps a
  // hidden page's timers at full rate.
  std::string browser_args{};
};

enum class WindowEventKind { close_requested, destroyed };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  bool prevent_close = false;  // set by a close_requested handler to keep the window
};

struct AppConfig {
  std::string identifier;                 // e.g. "com.example.app"
  const AssetTable* assets = nullptr;     // served by the application protocol
  std::optional<std::string> main_csp;    // header policy for served HTML pages
  AccessTable access;
  std::vector<std::string> global_scripts;  // extra scripts after the framework's API object
};

enum class BackendKind { gtk, headless };

class App {
 public:
  virtual ~App();

  virtual BackendKind backend() const = 0;
  const AppConfig& config() const { return config_; }

  void set_invoke_handler(InvokeHandler handler);

  // Managed state, one value per key, kept for the whole run.
  template <class T>
  void manage(std::string key, std::shared_ptr<T> value) {
    manage_erased(std::move(key), std::type_index(typeid(T)), std::move(value));
  }
  // The value under key when it exists and has type T; otherwise null.
  template <class T>
  std::shared_ptr<T> state(std::string_view key) const {
    return std::static_pointer_cast<T>(state_erased(key, std::type_index(typeid(T))));
  }
  bool has_state(std::string_view key) const;
  // The value under key whatever its type, to keep it alive; null when absent.
  std::shared_ptr<void> state_any(std::string_view key) const;

  // Windows. Built, looked up and changed on the main thread; calls from other threads wait
  // for the main thread (run_and_wait), so never call them from a task the main thread awaits.
  // A label that already exists fails the build with "a window with label `{label}` exists".
  virtual std::optional<std::string> build_window(WindowDef window_def) = 0;  // error text or none
  virtual bool has_window(std::string_view label) = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool destroy_window(std::string_view label) = 0;
  // Handlers for a window's close requests and destruction (main thread).
  void on_window_event(std::string label, std::function<void(WindowEvent&)> handler);

  // Application events: delivered to every page that listens to the name (any thread).
  void emit(std::string_view event, Json payload);

  // Main-thread dispatcher. post runs fn later on the main thread; run_and_wait runs it there
  // and returns once it ran (directly when already on the main thread). An exception from fn
  // is caught and logged, never thrown into the event loop.
  virtual void post(std::function<void()> fn) = 0;
  void run_and_wait(std::function<void()> fn);
  virtual bool on_main_thread() const = 0;

  // Runs the event loop on the calling (main) thread; ready runs once when the loop is ready.
  // Returns the code given to exit.
  virtual int run(std::function<void()> ready) = 0;
  // Asks the loop to end with this code; callable from any thread.
  virtual void exit(int code) = 0;

  // A listener inside the program for an application event; it runs on the thread that emits,
  // before the event is posted to the pages. Kept for the whole run.
  void listen(std::string event, std::function<void(const Json& payload)> handler);

  // Ends the loop like exit(0) and marks the run as one to start again: the owner of the loop
  // calls restart_exec once run() returned and its own shutdown is done. Any thread.
  void restart();
  // How often restart() was asked for in this run.
  unsigned restart_requests() const;

 protected:
  explicit App(AppConfig config);
  // Stops channels and events from reaching this app; backends call it first in their
  // destructor, before their own members go.
  void detach_senders();

  // Everything after the webview is known: framework commands, the access check, channel
  // arguments, then the invoke handler. Call on the main thread.
  void handle_invocation(std::string command, Payload payload, std::string label, bool own_page,
                         Resolver resolver, std::map<std::string, std::string> headers = {});
  // Pushes to one webview, on the main thread: a channel message or an event.
  virtual void deliver_channel(const std::string& label, std::uint64_t id, std::uint64_t index,
                               Json message) = 0;
  virtual void deliver_event(const std::string& label, const std::string& event,
                             const Json& payload) = 0;
  // Webview labels listening to an event name.
  std::vector<std::string> listeners_of(std::string_view event) const;
  void forget_listeners(std::string_view label);
  void dispatch_window_event(WindowEvent& event);
  static void log_line(std::string_view text);

  AppConfig config_;

 private:
  void manage_erased(std::string key, std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_erased(std::string_view key, std::type_index type) const;
  bool handle_event_command(std::string_view command, const Payload& payload,
                            const std::string& label, const Resolver& resolver);

  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Replaces the process by a new run of its own program file (/proc/self/exe) with `args`,
// args[0] first. Descriptors without close-on-exec stay open in the new run. Answers only when
// the exec failed, with the system's error text.
std::string restart_exec(const std::vector<std::string>& args);

// Picks the backend: gtk when a display can be opened, else headless with one log line.
std::unique_ptr<App> make_app(AppConfig config, int& argc, char**& argv);

}  // namespace pellacrest::platform::desktop
