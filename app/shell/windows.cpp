/*
 * Describes the program's windows and builds, shows, hides and rebuilds them by label. A
 * description carries its page, navigation and new-window handlers, while window events are
 * registered separately after a build that succeeded. Closing the receiver window just hides it,
 * the hub is built again when it is missing, and the engine window is replaced when its
 * destruction meets a pending reload. That request sits in the cell shared with the watchdog.
 */
#include "app/shell/windows.hpp"

#include <cstdio>

#include "app/shell/receiver_pages.hpp"
#include "app/shell/receiver_seams.hpp"
#include "core/url.hpp"
#include "platform/desktop/external_link.hpp"
#include "platform/desktop/gtk_backend.hpp"
#include "receiver/shell/i18n/i18n.hpp"

namespace pellacrest::app {

namespace {

using platform::desktop::App;
using platform::desktop::WindowDef;
using platform::desktop::WindowEvent;
using platform::desktop::WindowEventKind;

// The web-resource handler of both receiver webviews. It runs while the App is alive (the
// framework owns the windows), so holding a reference is safe.
std::function<void(platform::desktop::ServedResponse&)> receiver_pages_handler(App& app) {
  return [&app](platform::desktop::ServedResponse& served) {
    // Only the engine page's policy reads the receiver state.
    std::optional<ReceiverEndpoints> endpoints;
    // Looked up for each request instead of being captured, so an engine page loaded later gets
    // the endpoints of that time.
    if (served.path == kEnginePagePath) endpoints = managed_receiver_endpoints(app);
    receiver_page_response(endpoints, served);
  };
}

bool guard(std::string_view url) { return navigation_allowed(url, std::nullopt); }

void show_focused(App& app, std::string_view label) {
  app.show_window(label);
  app.unminimize_window(label);
  // Focus comes last, once the window has been shown and is no longer minimised.
  app.focus_window(label);
}

}  // namespace

// Built hidden, so build_main_window alone puts nothing on screen; show_main_window brings it up.
WindowDef main_window_def(App& app) {
  return WindowDef{
      .label = std::string(kMainWindow),
      .page = "receiver/index.html",
      .title = "Pellacrest",
      .inner_size = platform::desktop::WindowSize{1060, 740},
      .min_size = platform::desktop::WindowSize{760, 560},
      .visible = false,
      .skip_taskbar = false,
      .on_response = receiver_pages_handler(app),
      .navigation_allowed = guard,
      .on_new_window = [](std::string_view url) { open_external_link(url); },
      .browser_args = std::string(webview_browser_args),
  };
}

// Visible from the start, and without the response and new-window handlers that the receiver
// window has.
WindowDef hub_window_def() {
  return WindowDef{
      .label = std::string(kHubWindow),
      .page = "index.html",
      .title = "Pellacrest Hub",
      .inner_size = platform::desktop::WindowSize{1180, 760},
      .min_size = platform::desktop::WindowSize{820, 580},
      .visible = true,
      .navigation_allowed = guard,
      .browser_args = std::string(webview_browser_args),
  };
}

// Built hidden, kept off the taskbar and given no sizes, since the window exists for the page that
// runs in it.
WindowDef engine_window_def(App& app) {
  return WindowDef{
      .label = std::string(kEngineWindow),
      .page = "receiver/engine.html",
      .title = "pellacrest-receiver-engine",
      .visible = false,
      .skip_taskbar = true,
      .on_response = receiver_pages_handler(app),
      .navigation_allowed = guard,
      .browser_args = std::string(webview_browser_args),
  };
}

std::optional<std::string> build_main_window(App& app) {
  auto error = app.build_window(main_window_def(app));
  // Registered only when the build succeeded; from then on a close request is turned into a hide.
  if (!error) app.on_window_event(std::string(kMainWindow), [&app](WindowEvent& e) { main_window_event(app, e); });
  return error;
}

void show_main_window(App& app) {
  if (!app.has_window(kMainWindow)) (void)build_main_window(app);
  // Asked again because the build above may have failed, and then there is nothing to show.
  if (app.has_window(kMainWindow)) show_focused(app, kMainWindow);
}

void set_pages_language(App& app, const std::string& code) {
  // On an App that is not the GTK one the cast gives null and the call does nothing.
  if (auto* gtk = dynamic_cast<platform::desktop::GtkApp*>(&app)) gtk->set_preferred_languages({code});
}

void open_hub_window(App& app) {
  // The hub page takes its language from navigator.language: the receiver's resolved one.
  set_pages_language(app, receiver::i18n_current_locale());
  // Built after the language is set, so that a new page starts with it. A hub window that is
  // already open is not rebuilt, just brought forward.
  if (!app.has_window(kHubWindow)) (void)app.build_window(hub_window_def());
  if (app.has_window(kHubWindow)) show_focused(app, kHubWindow);
}

std::optional<std::string> create_receiver_engine_window(App& app) {
  auto error = app.build_window(engine_window_def(app));
  if (!error) {
    app.on_window_event(std::string(kEngineWindow), [&app](WindowEvent& e) { engine_window_event(app, e); });
  }
  return error;
}

void ensure_receiver_engine_window(App& app, EngineWindowAction action) {
  switch (action) {
    case EngineWindowAction::destroy:
      (void)app.destroy_window(kEngineWindow);
      return;
    case EngineWindowAction::create:
      // A failure is printed and not passed on: if the window is still missing, the watchdog's
      // next tick finds that and starts its back-off.
      if (auto error = create_receiver_engine_window(app)) {
        std::fprintf(stderr, "[receiver] create_receiver_engine_window failed: %s\n", error->c_str());
      }
      return;
    case EngineWindowAction::nothing:
      return;
  }
}

void main_window_event(App& app, WindowEvent& event) {
  if (event.kind != WindowEventKind::close_requested || event.label != kMainWindow) return;
  // Without this answer the close would go through, and the next show would have to build a new
  // window.
  event.prevent_close = true;
  app.hide_window(kMainWindow);
}

void engine_window_event(App& app, const WindowEvent& event) {
  // A close request is too early to rebuild: the label is still taken then and the build would
  // fail.
  if (event.kind != WindowEventKind::destroyed || event.label != kEngineWindow) return;
  auto cell = app.state<EngineReload>(kEngineReloadState);
  if (!cell) return;
  bool rebuild = false;
  {
    auto guard = cell->lock();
    if (!guard) return;
    // Checked and cleared in one hold of the lock, so the watchdog can't take the same request and
    // build as well.
    if (guard->get()) {
      guard->get().reset();
      rebuild = true;
    }
  }
  // The lock is never held while a window is built.
  ensure_receiver_engine_window(app, rebuild ? EngineWindowAction::create : EngineWindowAction::nothing);
}

void open_external_link(std::string_view url) {
  // A refused address and one that can't be parsed both end quietly, with nothing opened.
  if (!check_external_link(url)) return;
  auto parsed = core::parse_url(url);
  if (!parsed) return;
  // The handler gets our serialisation, so it reads the address the check judged.
  (void)platform::desktop::launch_default_for_uri(parsed->href());
}

}  // namespace pellacrest::app
