/*
 * Turns WebKit and GTK signals into plain callbacks for loading a page, printing it without a
 * dialog, and printing a file through a dialog. A closure posted to the app builds the object,
 * puts the caller's callback in a small heap struct and connects handlers that receive the struct
 * as their data pointer. The struct has to outlive the closure, so for loads and silent prints it
 * is stored on the object, while the dialog's struct passes from handler to handler in a
 * unique_ptr.
 */
#include "platform/desktop/gtk_print.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace pellacrest::platform::desktop {

namespace {

struct LoadWatch {
  std::function<void(LoadEvent, std::string)> on_event;
};

// WebKit also sends redirected and committed stages, which go unreported here. It sends a finished
// stage after a failed load too, so a listener can get `failed` and then `finished` for one load.
void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  const char* uri = webkit_web_view_get_uri(webview);
  // The URI is null until the webview has one, and a std::string must not be built from null.
  std::string text = uri != nullptr ? uri : "";
  if (event == WEBKIT_LOAD_STARTED) watch->on_event(LoadEvent::started, text);
  if (event == WEBKIT_LOAD_FINISHED) watch->on_event(LoadEvent::finished, text);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  watch->on_event(LoadEvent::failed, failing_uri != nullptr ? failing_uri : "");
  // FALSE leaves the signal unhandled, so WebKit goes on to show its own error page.
  return FALSE;
}

struct SilentPrint {
  std::function<void(SilentPrintResult)> done;
  bool answered = false;
  // The flag is set before the callback runs, so a nested answer made from inside `done` is
  // dropped as well.
  void answer(SilentPrintResult r) {
    if (answered) return;
    answered = true;
    done(r);
  }
};

struct DialogPrint {
  std::filesystem::path file;
  std::string title;
  std::function<void(DialogPrintResult)> done;
};

}  // namespace

void gtk_load_watched(GtkApp& app, std::string label, std::string uri,
                      std::function<void(LoadEvent, std::string)> on_event) {
  app.post([&app, label = std::move(label), uri = std::move(uri), on_event = std::move(on_event)]() mutable {
    auto* webview = static_cast<WebKitWebView*>(app.native_webview(label));
    if (webview == nullptr) {
      on_event(LoadEvent::failed, "");
      return;
    }
    auto* watch = new LoadWatch{std::move(on_event)};
    // Both handlers share the watch; it goes with the webview.
    g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), watch);
    g_signal_connect(webview, "load-failed", G_CALLBACK(on_load_failed), watch);
    g_object_set_data_full(G_OBJECT(webview), "pellacrest-load-watch", watch,
                           [](gpointer p) { delete static_cast<LoadWatch*>(p); });
    // Loading begins after the handlers are connected, so the started event isn't missed.
    webkit_web_view_load_uri(webview, uri.c_str());
  });
}

void gtk_print_page_silent(GtkApp& app, std::string label, std::string printer,
                           std::function<void(SilentPrintResult)> done) {
  app.post([&app, label = std::move(label), printer = std::move(printer), done = std::move(done)]() mutable {
    auto* webview = static_cast<WebKitWebView*>(app.native_webview(label));
    if (webview == nullptr) {
      done(SilentPrintResult::failed);
      return;
    }
    WebKitPrintOperation* op = webkit_print_operation_new(webview);
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, printer.c_str());
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    auto* state = new SilentPrint{std::move(done)};
    g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                       auto* s = static_cast<SilentPrint*>(data);
                       // Error codes are unique within one domain alone, so the domain is compared
                       // first.
                       bool missing = error != nullptr && error->domain == WEBKIT_PRINT_ERROR &&
                                      error->code == WEBKIT_PRINT_ERROR_PRINTER_NOT_FOUND;
                       s->answer(missing ? SilentPrintResult::printer_not_found : SilentPrintResult::failed);
                     }),
                     state);
    // "finished" follows "failed" too, so the first answer stands.
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* self, gpointer data) {
                       auto* s = static_cast<SilentPrint*>(data);
                       s->answer(SilentPrintResult::printed);
                       // Drops the reference from creation, which kept the operation alive while
                       // it printed. It comes last because the final release also deletes `s`.
                       g_object_unref(self);
                     }),
                     state);
    g_object_set_data_full(G_OBJECT(op), "pellacrest-silent-print", state,
                           [](gpointer p) { delete static_cast<SilentPrint*>(p); });
    webkit_print_operation_print(op);
  });
}

void gtk_print_file_with_dialog(GtkApp& app, std::filesystem::path file, std::string title,
                                std::function<void()> opened, std::function<void(DialogPrintResult)> done) {
  app.post([file = std::move(file), title = std::move(title), opened = std::move(opened),
            done = std::move(done)]() mutable {
    GtkWidget* dialog = gtk_print_unix_dialog_new(title.c_str(), nullptr);
    gtk_print_unix_dialog_set_manual_capabilities(GTK_PRINT_UNIX_DIALOG(dialog),
                                                  static_cast<GtkPrintCapabilities>(0));
    auto* state = new DialogPrint{std::move(file), std::move(title), std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                       // Takes ownership, so the early returns below free the struct. That allows
                       // one response per dialog, and each path destroys the dialog.
                       std::unique_ptr<DialogPrint> s(static_cast<DialogPrint*>(data));
                       auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(self);
                       GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog);
                       // Closing the window arrives as a response other than OK, and OK can come
                       // with no printer selected; both report `closed`.
                       if (response != GTK_RESPONSE_OK || printer == nullptr) {
                         gtk_widget_destroy(GTK_WIDGET(self));
                         s->done(DialogPrintResult::closed);
                         return;
                       }
                       GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(unix_dialog);
                       GtkPageSetup* page = gtk_print_unix_dialog_get_page_setup(unix_dialog);
                       // The job must be made before the dialog is destroyed: printer and page
                       // setup are borrowed from the dialog, and the job takes its own references.
                       // The settings are a new object, hence the unref.
                       GtkPrintJob* job = gtk_print_job_new(s->title.c_str(), printer, settings, page);
                       g_object_unref(settings);
                       gtk_widget_destroy(GTK_WIDGET(self));
                       GError* error = nullptr;
                       if (!gtk_print_job_set_source_file(job, s->file.c_str(), &error)) {
                         if (error != nullptr) g_error_free(error);
                         g_object_unref(job);
                         s->done(DialogPrintResult::failed);
                         return;
                       }
                       // From here the send callback owns the struct, so the destroy notify passed
                       // below is null; a second owner would free it twice.
                       auto* pending = s.release();
                       gtk_print_job_send(
                           job,
                           +[](GtkPrintJob*, gpointer data, const GError* err) {
                             std::unique_ptr<DialogPrint> p(static_cast<DialogPrint*>(data));
                             // `sent` means the job was handed on for printing, not that the pages
                             // came out.
                             p->done(err == nullptr ? DialogPrintResult::sent : DialogPrintResult::failed);
                           },
                           pending, nullptr);
                       g_object_unref(job);
                     }),
                     state);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    opened();
  });
}

}  // namespace pellacrest::platform::desktop
