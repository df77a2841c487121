/*
 * Runs the application's windows on GTK's main loop and answers the custom-scheme requests their
 * WebKit pages make. The views map, keyed by label, is the shared state: build_window fills it,
 * on_destroy empties it, and the callbacks find their window through view_of. A command request
 * goes through take_command to handle_invocation, and its answer comes back as an idle task that
 * finishes the request. The map has no lock, so the window methods reach it through run_and_wait.
 * The constructor registers the schemes before build_window can load a page from them.
 */
#include "platform/desktop/gtk_backend.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/ascii.hpp"
#include "platform/desktop/asset_scope.hpp"
#include "platform/desktop/bridge_script.hpp"
#include "platform/desktop/browser_args.hpp"

namespace pellacrest::platform::desktop {

namespace {

// Sends a complete in-memory response. WebKit may read the stream after this returns, so the body
// moves to the heap and lives exactly as long as the stream object.
void finish_with(WebKitURISchemeRequest* request, int status, std::string_view reason,
                 const std::string& content_type, std::vector<std::uint8_t> body,
                 const std::map<std::string, std::string>& headers) {
  auto* copy = new std::vector<std::uint8_t>(std::move(body));
  // The destroy callback does nothing because the vector, not the stream, owns these bytes;
  // deleting the vector frees them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      copy->data(), static_cast<gssize>(copy->size()),
      [](gpointer) {});
  // The stream borrows the vector; free both together.
  g_object_set_data_full(G_OBJECT(stream), "pellacrest-body", copy,
                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(copy->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        std::string(reason).c_str());
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only our own references; WebKit holds its own for as long as it still reads the
  // response.
  g_object_unref(response);
  g_object_unref(stream);
}

// Fails the request at network level, so the page sees a failed load and not a response with a
// status. The error stays ours and is freed here.
void finish_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(g_quark_from_static_string("pellacrest-desktop"), 404,
                                      text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

#ifdef PELLACREST_AUTOMATION
std::atomic<bool> g_automation{false};
#endif

// Without PELLACREST_AUTOMATION this is a constant false, so build_window can test it without an
// #ifdef of its own.
bool automation_on() {
#ifdef PELLACREST_AUTOMATION
  return g_automation.load();
#else
  return false;
#endif
}

// Heap box that carries a std::function through GLib's single gpointer. The destroy callback given
// to g_idle_add_full deletes it once the source is removed.
struct PostedWork {
  std::function<void()> fn;
};

// Runs one posted task on the main loop. Exceptions stop here because they must not unwind through
// GLib's C frames, and G_SOURCE_REMOVE keeps the task from running again.
gboolean run_posted(gpointer data) {
  auto* work = static_cast<PostedWork*>(data);
  try {
    work->fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[desktop] main-thread work failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[desktop] main-thread work failed\n");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// State behind GtkApp and the target of the GTK and WebKit callbacks. Those are static to fit the
// C signatures and get the Impl back through their data pointer.
struct GtkApp::Impl {
  GtkApp* app;
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  std::vector<std::string> preferred_languages;
  // Empty until a task posted by exit() sets it; run() then returns it, or 0 if it was never set.
  std::optional<int> exit_code;
  bool loop_running = false;

  struct View {
    std::string label;
    WindowDef window_def;
    // Both widget pointers are borrowed: GTK owns the window, and the window owns the webview as
    // its child. They must not be used once on_destroy has erased the View.
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    bool loaded = false;
  };
  // std::less<> lets the window methods look up a string_view label without building a string.
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;

  // Finds the view by widget pointer in a linear scan. Null means the webview has no entry in the
  // map, and the request handlers treat that as a refusal.
  View* view_of(WebKitWebView* webview) {
    for (auto& [label, view] : views) {
      if (view->webview == webview) return view.get();
    }
    return nullptr;
  }

  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
      self->serve_app(request);
    } catch (const std::exception& e) {
      finish_error(request, fmt::format("asset request failed: {}", e.what()));
    } catch (...) {
      finish_error(request, "asset request failed");
    }
  }

  // Answers a page request from the asset table. A missing view, table or path fails the request
  // before any lookup is made.
  void serve_app(WebKitURISchemeRequest* request) {
    View* view = view_of(webkit_uri_scheme_request_get_web_view(request));
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (view == nullptr || app->config_.assets == nullptr || path == nullptr) {
      finish_error(request, "asset not found");
      return;
    }
    auto served = serve_asset(*app->config_.assets, path, app->config_.main_csp);
    if (!served) {
      finish_error(request, fmt::format("asset not found: {}", path));
      return;
    }
    ServedResponse hooked{path, std::move(*served)};
    // The window's hook runs last, so it can still change the status, type, headers or body that
    // finish_with sends.
    if (view->window_def.on_response) view->window_def.on_response(hooked);
    finish_with(request, hooked.response.status, "OK", hooked.response.content_type,
                std::move(hooked.response.body), hooked.response.headers);
  }

  // Granted local files: streamed from disk, never read whole into memory.
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto scope = self->app->state<AssetScope>(kAssetScopeState);
    std::optional<std::filesystem::path> file;
    // A missing scope, an unknown webview and a path the scope does not resolve all leave `file`
    // empty, so they get the same answer as a file that cannot be opened.
    if (scope && path != nullptr && self->view_of(webkit_uri_scheme_request_get_web_view(request)) != nullptr) {
      file = scope->resolve(path);
    }
    GFile* gfile = file ? g_file_new_for_path(file->c_str()) : nullptr;
    GFileInputStream* stream = gfile ? g_file_read(gfile, nullptr, nullptr) : nullptr;
    // The open stream does not need the GFile, so it can go before the result is checked.
    if (gfile != nullptr) g_object_unref(gfile);
    if (stream == nullptr) {
      finish_error(request, "asset not found");
      return;
    }
    std::error_code ec;
    // The size only announces the length. If it cannot be read, -1 tells WebKit that the length is
    // unknown and the file is still streamed.
    auto size = std::filesystem::file_size(*file, ec);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), ec ? -1 : static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, content_type_for(file->string()).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The asset scheme is a different origin from the application's pages, so they need this
    // header to read the response from script.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin().c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void on_command_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
      self->take_command(request);
    } catch (const std::exception& e) {
      finish_error(request, fmt::format("command request failed: {}", e.what()));
    } catch (...) {
      finish_error(request, "command request failed");
    }
  }

  // Turns a POST into a call of handle_invocation: the path names the command, and the body and
  // headers become its payload. The answer may come long after this returns, through the resolver.
  void take_command(WebKitURISchemeRequest* request) {
    WebKitWebView* webview = webkit_uri_scheme_request_get_web_view(request);
    View* view = view_of(webview);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (view == nullptr || method == nullptr || std::string_view(method) != "POST") {
      finish_error(request, "not a command call");
      return;
    }
    // The caller is the webview; the call counts as our own page only when the webview shows
    // one of our pages and the request says it comes from our origin (when it says at all).
    const char* page_uri = webkit_web_view_get_uri(webview);
    bool own_page = page_uri != nullptr && is_app_url(page_uri);
    std::map<std::string, std::string> headers;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, h);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&iter, &name, &value)) {
        // Lower-case keys make the "origin" lookup below work however the header was written. A
        // name that occurs twice keeps its last value.
        headers[core::ascii_lower(name)] = value;
      }
    }
    // A foreign origin can only withdraw own_page, never grant it: a matching or absent header
    // leaves the result of the page address check as it was.
    if (auto origin = headers.find("origin"); origin != headers.end() && origin->second != app_origin()) {
      own_page = false;
    }
    std::vector<std::uint8_t> body;
    if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
      std::array<char, 65536> buffer{};
      for (;;) {
        gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, nullptr);
        if (n <= 0) break;
        // Past the limit one byte more is kept, for request_payload to refuse; the rest is read
        // and dropped.
        const std::size_t room = kInvokeBodyLimit + 1 - std::min(body.size(), kInvokeBodyLimit + 1);
        // Example: with 10 bytes left below the limit, a full 65536-byte read has room for 11, and
        // later reads have room for 0. The std::min in `room` keeps the unsigned subtraction from
        // wrapping.
        body.insert(body.end(), buffer.data(), buffer.data() + std::min(static_cast<std::size_t>(n), room));
      }
      g_object_unref(stream);
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view raw_name = path == nullptr ? "" : path;
    // The path "/save" gives the command "save". A name that cannot be percent-decoded becomes an
    // empty string and goes on as such.
    if (!raw_name.empty() && raw_name.front() == '/') raw_name.remove_prefix(1);
    auto command = core::percent_decode(raw_name, kRequestPathRules).value_or(std::string());

    // Keeps the request alive after this handler returns. The finishing task drops this reference,
    // so the pairing relies on one answer for each call.
    g_object_ref(request);
    Resolver resolver([this_app = app, request](bool resolved, Json value) {
      // With the replace handler, invalid UTF-8 in an answer becomes replacement characters; the
      // default handler would throw and the page would get no answer.
      std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
      // Answers may come from any thread; the request is finished on the main thread.
      auto finish = [request, resolved, text = std::move(text)] {
        // The status tells the page how the call ended: 200 carries the result and 400 the
        // rejection value, both as JSON.
        finish_with(request, resolved ? 200 : 400, resolved ? "OK" : "Rejected",
                    "application/json", std::vector<std::uint8_t>(text.begin(), text.end()),
                    {{"Access-Control-Allow-Origin", app_origin()}});
        g_object_unref(request);
      };
      auto* work = new PostedWork{std::move(finish)};
      // g_idle_add_full may be called from any thread. The default priority ranks the answer with
      // ordinary events, ahead of GTK's redraws.
      g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, work,
                      [](gpointer p) { delete static_cast<PostedWork*>(p); });
      (void)this_app;
    });

    // The origin has already been turned into own_page, so neither the payload nor the handler
    // gets it as a header.
    headers.erase("origin");
    // Copied before the next line moves `headers` away, because handle_invocation needs them as
    // well.
    std::map<std::string, std::string> request_headers = headers;
    auto payload = request_payload(command, std::move(body), std::move(headers));
    if (!payload) {
      resolver.reject(payload.error());
      return;
    }
    app->handle_invocation(std::move(command), std::move(*payload), view->label, own_page,
                           std::move(resolver), std::move(request_headers));
  }

  // Decides where a view may go. TRUE means the decision was made here; FALSE leaves it to
  // WebKit's default, as for allowed navigations and for response decisions.
  static gboolean on_decide_policy(WebKitWebView* webview, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    View* view = self->view_of(webview);
    try {
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
          type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        std::string uri = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          // The handler is only told the address. The request is then refused whatever the handler
          // does, so WebKit opens no window of its own.
          if (view != nullptr && view->window_def.on_new_window) view->window_def.on_new_window(uri);
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        // A window's own navigation_allowed replaces the default rule completely; without one,
        // only application pages may load. An unknown view may go nowhere.
        bool allowed = view != nullptr && (view->window_def.navigation_allowed
                                               ? view->window_def.navigation_allowed(uri)
                                               : is_app_url(uri));
        if (!allowed) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
    } catch (...) {
      // If a check throws, the navigation is refused, since returning FALSE here would let it
      // through.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // window.open comes here without a new-window policy decision first; links with a target do
  // not (their decision above is refused), so each request reaches the handler once.
  static GtkWidget* on_create(WebKitWebView* webview, WebKitNavigationAction* action, gpointer data) {
    View* view = static_cast<Impl*>(data)->view_of(webview);
    WebKitURIRequest* req = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = req != nullptr ? webkit_uri_request_get_uri(req) : nullptr;
    try {
      if (view != nullptr && uri != nullptr && view->window_def.on_new_window) view->window_def.on_new_window(uri);
    } catch (...) {
      // A failing handler still opens nothing.
    }
    return nullptr;
  }

  // Tracks the flag that page_loaded reports. WebKit also sends the finished event after a failed
  // load, so `loaded` means that loading has ended, not that it succeeded.
  static void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (View* view = self->view_of(webview)) {
      if (event == WEBKIT_LOAD_STARTED) view->loaded = false;
      if (event == WEBKIT_LOAD_FINISHED) view->loaded = true;
    }
  }

  // Handles a request to close the window, such as its close button. TRUE keeps the window open;
  // FALSE lets GTK destroy it, which then leads to on_destroy.
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto& [label, view] : self->views) {
      if (view->window != window) continue;
      WindowEvent event{WindowEventKind::close_requested, label};
      self->app->dispatch_window_event(event);
      return event.prevent_close ? TRUE : FALSE;
    }
    return FALSE;
  }

  // Forgets a window however it was destroyed: by the user, by destroy_window or by the
  // destructor.
  static void on_destroy(GtkWidget* window, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (auto it = self->views.begin(); it != self->views.end(); ++it) {
      if (it->second->window != window) continue;
      // The label is copied because erasing frees the key. The entry goes before the event is
      // sent, so a handler already finds the window gone and can build another under the same
      // label. The loop must then end, as its iterator is no longer valid.
      std::string label = it->first;
      self->views.erase(it);
      WindowEvent event{WindowEventKind::destroyed, label};
      self->app->dispatch_window_event(event);
      return;
    }
  }

#ifdef PELLACREST_AUTOMATION
  // A session asks for a browsing context of its own; it gets the receiver window, and every
  // other view is already under its control.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto it = self->views.find("main");
    // Without a "main" view the first label in sorted order is used: of "about" and "log" it is
    // "about".
    if (it == self->views.end() && !self->views.empty()) it = self->views.begin();
    return it == self->views.end() ? nullptr : it->second->webview;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "pellacrest");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view), data);
  }
#endif

  // Fire and forget: no callback is passed, so script errors are not reported, and an unknown
  // label is silently ignored because the window may have closed meanwhile.
  void evaluate(const std::string& label, const std::string& script) {
    auto it = views.find(label);
    if (it == views.end()) return;
    webkit_web_view_evaluate_javascript(it->second->webview, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
};

// The schemes and signals keep impl_.get() as their data, which is why the Impl sits on the heap
// at a fixed address. The thread is recorded here so that on_main_thread already answers before
// run().
GtkApp::GtkApp(AppConfig config) : App(std::move(config)), impl_(std::make_unique<Impl>()) {
  impl_->app = this;
  impl_->main_thread = std::this_thread::get_id();
  impl_->context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  for (std::string_view scheme : {kAppScheme, kCommandScheme, kAssetScheme}) {
    std::string name(scheme);
    // Secure keeps WebKit from treating these addresses as insecure content; CORS-enabled lets a
    // page of one scheme make cross-origin requests to another.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(impl_->context, std::string(kAppScheme).c_str(),
                                         &Impl::on_app_request, impl_.get(), nullptr);
  webkit_web_context_register_uri_scheme(impl_->context, std::string(kCommandScheme).c_str(),
                                         &Impl::on_command_request, impl_.get(), nullptr);
  webkit_web_context_register_uri_scheme(impl_->context, std::string(kAssetScheme).c_str(),
                                         &Impl::on_asset_request, impl_.get(), nullptr);
#ifdef PELLACREST_AUTOMATION
  if (automation_on()) {
    webkit_web_context_set_automation_allowed(impl_->context, TRUE);
    g_signal_connect(impl_->context, "automation-started", G_CALLBACK(&Impl::on_automation_started), impl_.get());
  }
#endif
}

void GtkApp::set_preferred_languages(const std::vector<std::string>& tags) {
  // An unchanged list stops here, so open pages are not sent a needless languagechange event.
  if (tags == impl_->preferred_languages) return;
  impl_->preferred_languages = tags;
  std::vector<const gchar*> list;
  for (const std::string& tag : tags) list.push_back(tag.c_str());
  // WebKit expects a null-terminated array: "de" and "en" are passed as "de", "en", nullptr. The
  // pointers borrow from `tags`, which outlives the call.
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(impl_->context, list.data());
}

#ifdef PELLACREST_AUTOMATION
void GtkApp::allow_automation() { g_automation = true; }
#endif

// Destroys the remaining windows while the Impl still exists, since each one calls back into
// on_destroy. The context goes last, after the views that use it.
GtkApp::~GtkApp() {
  detach_senders();
  // The pointers are collected first because each gtk_widget_destroy makes on_destroy erase a map
  // entry, which would break a loop over the map itself.
  std::vector<GtkWidget*> windows;
  for (auto& [label, view] : impl_->views) windows.push_back(view->window);
  for (auto* w : windows) gtk_widget_destroy(w);
  impl_->views.clear();
  if (impl_->context != nullptr) g_object_unref(impl_->context);
}

// Builds the window and webview in one main-thread task, then starts loading the page. The lambda
// captures locals by reference, so run_and_wait must not return before it is done. A label already
// in use gives an error and leaves the existing window alone.
std::optional<std::string> GtkApp::build_window(WindowDef window_def) {
  std::optional<std::string> error;
  run_and_wait([&] {
    if (impl_->views.contains(window_def.label)) {
      error = fmt::format("a window with label `{}` exists", window_def.label);
      return;
    }
    auto view = std::make_unique<Impl::View>();
    view->label = window_def.label;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge script comes first so that the global scripts can rely on it. All of them run in
    // the top frame only, before the page's own scripts, so embedded frames get no bridge.
    std::vector<std::string> scripts{bridge_script()};
    scripts.insert(scripts.end(), config_.global_scripts.begin(), config_.global_scripts.end());
    for (const auto& source : scripts) {
      WebKitUserScript* script = webkit_user_script_new(
          source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    const gboolean automated = automation_on() ? TRUE : FALSE;
    // These properties can only be set at construction, hence g_object_new. The new webview has a
    // floating reference, which gtk_container_add below takes over for the window.
    auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                 impl_->context, "user-content-manager",
                                                 content, "is-controlled-by-automation", automated,
                                                 nullptr));
    g_object_unref(content);
    apply_browser_args(webkit_web_view_get_settings(webview), window_def.browser_args);
    // The pages are plain forms and lists: the GPU compositor's start-up cost more than a second
    // before the first paint, with nothing on them that needs it. WebKitWebDriver's screenshots
    // come only from the compositor, so a driven view keeps it.
    if (!automated) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(webview),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Under automation the pages' console (policy refusals included) goes to standard output.
    if (automated) webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(webview), TRUE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), window_def.title.c_str());
    if (window_def.inner_size) {
      gtk_window_set_default_size(GTK_WINDOW(window), window_def.inner_size->width, window_def.inner_size->height);
    }
    if (window_def.min_size) {
      GdkGeometry geometry{};
      geometry.min_width = window_def.min_size->width;
      geometry.min_height = window_def.min_size->height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), window_def.skip_taskbar ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));
    // Connected before the load starts, so that even the first navigation goes through
    // on_decide_policy and its load events are seen.
    g_signal_connect(webview, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl_.get());
    g_signal_connect(webview, "create", G_CALLBACK(&Impl::on_create), impl_.get());
    g_signal_connect(webview, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl_.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), impl_.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), impl_.get());
    view->window = window;
    view->webview = webview;
    // The address and the visibility are read here because window_def is moved into the view two
    // lines below.
    std::string url = app_url(window_def.page);
    bool visible = window_def.visible;
    view->window_def = std::move(window_def);
    // The entry must exist before the load: on_decide_policy and serve_app refuse a webview that
    // view_of cannot find. The key is copied from the label before the pointer moves, as a pair
    // builds its first member first.
    impl_->views.emplace(view->label, std::move(view));
    gtk_widget_show(GTK_WIDGET(webview));
    // A hidden window is realized instead, which creates its native window without showing it; its
    // page loads all the same.
    if (visible) gtk_widget_show(window);
    else gtk_widget_realize(window);
    webkit_web_view_load_uri(webview, url.c_str());
  });
  return error;
}

// Looks in the map on the main thread, where on_destroy changes it; the answer can be out of date
// by the time another thread reads it.
bool GtkApp::has_window(std::string_view label) {
  bool found = false;
  run_and_wait([&] { found = impl_->views.contains(label); });
  return found;
}

// Like the similar methods below, returns false when no window has the label and leaves everything
// as it was.
bool GtkApp::show_window(std::string_view label) {
  bool found = false;
  run_and_wait([&] {
    auto it = impl_->views.find(label);
    if (it == impl_->views.end()) return;
    gtk_widget_show(it->second->window);
    found = true;
  });
  return found;
}

// Only hides the window: its view, page and label remain, and show_window brings it back.
bool GtkApp::hide_window(std::string_view label) {
  bool found = false;
  run_and_wait([&] {
    auto it = impl_->views.find(label);
    if (it == impl_->views.end()) return;
    gtk_widget_hide(it->second->window);
    found = true;
  });
  return found;
}

bool GtkApp::unminimize_window(std::string_view label) {
  bool found = false;
  run_and_wait([&] {
    auto it = impl_->views.find(label);
    if (it == impl_->views.end()) return;
    gtk_window_deiconify(GTK_WINDOW(it->second->window));
    found = true;
  });
  return found;
}

bool GtkApp::focus_window(std::string_view label) {
  bool found = false;
  run_and_wait([&] {
    auto it = impl_->views.find(label);
    if (it == impl_->views.end()) return;
    // Presenting also shows a hidden window, so a separate show_window call is not needed first.
    gtk_window_present(GTK_WINDOW(it->second->window));
    found = true;
  });
  return found;
}

// Destroys the window without asking: gtk_widget_destroy sends no delete-event, so no
// close_requested event is dispatched and prevent_close has no say.
bool GtkApp::destroy_window(std::string_view label) {
  bool found = false;
  run_and_wait([&] {
    auto it = impl_->views.find(label);
    if (it == impl_->views.end()) return;
    // Set before the destroy call, during which on_destroy erases the entry; `it` must not be used
    // after that.
    found = true;
    gtk_widget_destroy(it->second->window);  // "destroy" removes the view and reports it
  });
  return found;
}

// Queues the task and returns at once, also when called on the main thread. The task runs only
// when the loop gets to it.
void GtkApp::post(std::function<void()> fn) {
  auto* work = new PostedWork{std::move(fn)};
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, work,
                  [](gpointer p) { delete static_cast<PostedWork*>(p); });
}

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// Takes the calling thread as the main thread and blocks until the loop ends. `ready` is posted,
// not called, so it runs inside the loop and may itself call exit().
int GtkApp::run(std::function<void()> ready) {
  impl_->main_thread = std::this_thread::get_id();
  if (ready) post(std::move(ready));
  impl_->exit_code.reset();
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  return impl_->exit_code.value_or(0);
}

void GtkApp::exit(int code) {
  // Posting makes the call usable from any thread. It also works before run(), which clears
  // exit_code before the loop starts: after exit(3) the task sets 3 inside the loop and run()
  // returns 3.
  post([this, code] {
    impl_->exit_code = code;
    // GTK allows quitting only while a main loop is running, hence the check.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkApp::deliver_channel(const std::string& label, std::uint64_t id, std::uint64_t index,
                             Json message) {
  // The leading test makes this a no-op on a page without the bridge object. With id 7, index 2
  // and the message "hi", the page runs __channel(7,2,"hi").
  impl_->evaluate(label, fmt::format("window.__PELLACREST__&&window.__PELLACREST__.__channel({},{},{});", id,
                                     index, message.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void GtkApp::deliver_event(const std::string& label, const std::string& event,
                           const Json& payload) {
  // Dumping the name as JSON puts it in quotes and escapes it, so no character in it can end the
  // string literal early.
  impl_->evaluate(label, fmt::format("window.__PELLACREST__&&window.__PELLACREST__.__event({},{});",
                                     Json(event).dump(),
                                     payload.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// An unknown label gives false, the same as a page that is still loading.
bool GtkApp::page_loaded(std::string_view label) {
  bool loaded = false;
  run_and_wait([&] {
    auto it = impl_->views.find(label);
    loaded = it != impl_->views.end() && it->second->loaded;
  });
  return loaded;
}

void GtkApp::call_page_function(std::string_view label, std::string body,
                                std::function<void(std::optional<std::string>, std::string)> done) {
  // The task owns its copies of the label, body and callback, because the caller's may be gone
  // before it runs.
  post([this, label = std::string(label), body = std::move(body), done = std::move(done)]() mutable {
    auto it = impl_->views.find(label);
    if (it == impl_->views.end()) {
      done(std::nullopt, "no such window");
      return;
    }
    // WebKit's C callback carries a single pointer and fires later, so `done` moves to the heap
    // and the callback deletes it.
    auto* callback = new std::function<void(std::optional<std::string>, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        it->second->webview, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Taking ownership first frees the function on both the failure and the success path.
          std::unique_ptr<std::function<void(std::optional<std::string>, std::string)>> cb(
              static_cast<std::function<void(std::optional<std::string>, std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            std::string text = error != nullptr ? error->message : "script failed";
            if (error != nullptr) g_error_free(error);
            (*cb)(std::nullopt, text);
            return;
          }
          char* json = jsc_value_to_json(value, 0);
          std::optional<std::string> out;
          // A result with no JSON form, such as undefined, is reported as "null": `return 1 + 2`
          // gives "3", and a body without a return gives "null". An empty optional therefore means
          // failure only.
          if (json != nullptr) out = json;
          else out = "null";
          g_free(json);
          g_object_unref(value);
          (*cb)(out, "");
        },
        callback);
  });
}

void* GtkApp::native_webview(std::string_view label) {
  auto it = impl_->views.find(label);
  return it == impl_->views.end() ? nullptr : it->second->webview;
}

}  // namespace pellacrest::platform::desktop
