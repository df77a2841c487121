// The gtk backend: one GtkWindow with one WebKitWebView per label. Pages come from the
// application scheme (the asset table); calls are POSTs to the command scheme, whose caller is
// the webview the request arrived on. Only pages of the application scheme may call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::platform::desktop {

class GtkApp final : public App {
 public:
  // Call after gtk_init_check succeeded, on the thread that will run the loop.
  explicit GtkApp(AppConfig config);
  ~GtkApp() override;

  BackendKind backend() const override { return BackendKind::gtk; }

  std::optional<std::string> build_window(WindowDef window_def) override;
  bool has_window(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool destroy_window(std::string_view label) override;

  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  int run(std::function<void()> ready) override;
  void exit(int code) override;

  // Runs `body` as an async function in the page of `label` (it may await and return a
  // value) and calls done on the main thread with the JSON text of the result, or none on a
  // failure or a thrown error (error text in the second argument).
  void call_page_function(std::string_view label, std::string body,
                          std::function<void(std::optional<std::string> json, std::string error)> done);
  // True once the page of `label` finished loading.
  bool page_loaded(std::string_view label);
  // The WebKitWebView of `label`, or null; main thread only (for gtk_print and the like).
  void* native_webview(std::string_view label);
  // The pages' navigator.language(s), for every view of the app; main thread only. Pages
  // already open get a languagechange event.
  void set_preferred_languages(const std::vector<std::string>& tags);

#ifdef PELLACREST_AUTOMATION
  // Test builds only (the --automation flag): apps built after this call let a WebDriver
  // session drive their views and print their pages' console messages on standard output.
  static void allow_automation();
#endif

 protected:
  void deliver_channel(const std::string& label, std::uint64_t id, std::uint64_t index,
                       Json message) override;
  void deliver_event(const std::string& label, const std::string& event,
                     const Json& payload) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellacrest::platform::desktop
