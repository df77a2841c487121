// The headless backend: the whole framework interface with no windows and no display, so the
// program runs on a machine without a desktop. Tests use it to invoke commands as a given
// webview label and to read what was pushed to that webview through channels and events.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::platform::desktop {

class HeadlessApp final : public App {
 public:
  explicit HeadlessApp(AppConfig config);
  ~HeadlessApp() override;

  BackendKind backend() const override { return BackendKind::headless; }

  std::optional<std::string> build_window(WindowDef window_def) override;
  bool has_window(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool destroy_window(std::string_view label) override;
  // A close request as the user's close button makes it: handlers may keep the window.
  void request_close(std::string_view label);
  bool window_visible(std::string_view label);

  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  int run(std::function<void()> ready) override;
  void exit(int code) override;

  // What a page sees of one call.
  struct Outcome {
    bool resolved = false;
    Json value;
  };
  // Invokes as the page of `label` would; handled on the loop's thread. own_page false stands
  // for a page of some other origin in that webview.
  std::future<Outcome> invoke(std::string label, std::string command, Payload payload,
                              bool own_page = true);
  // The same with request headers (names lower-cased), as a page's fetch sends them with any
  // body; a raw payload without these uses its own.
  std::future<Outcome> invoke(std::string label, std::string command, Payload payload,
                              std::map<std::string, std::string> headers);
  // Messages that reached a channel of `label`, in send order (by the channel's index).
  std::vector<Json> channel_messages(std::string_view label, std::uint64_t id);
  // Events delivered to `label`, in delivery order: (name, payload).
  std::vector<std::pair<std::string, Json>> events(std::string_view label);

 protected:
  void deliver_channel(const std::string& label, std::uint64_t id, std::uint64_t index,
                       Json message) override;
  void deliver_event(const std::string& label, const std::string& event,
                     const Json& payload) override;

 private:
  std::future<Outcome> invoke_as(std::string label, std::string command, Payload payload,
                                 bool own_page, std::map<std::string, std::string> headers);

  struct Window {
    WindowDef window_def;
    bool visible = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::optional<int> exit_code_;             // guarded by mutex_
  std::thread::id main_thread_;              // guarded by mutex_
  std::map<std::string, Window, std::less<>> windows_;  // main thread only
  std::map<std::pair<std::string, std::uint64_t>, std::map<std::uint64_t, Json>> channels_;  // guarded by mutex_
  std::map<std::string, std::vector<std::pair<std::string, Json>>, std::less<>> events_;  // guarded by mutex_
};

}  // namespace pellacrest::platform::desktop
