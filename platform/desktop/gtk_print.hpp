// Printing from the gtk backend: a webview's load events with their URL, silent printing of a
// webview's page to a named printer (WebKitPrintOperation), and a file sent to a printer the
// person picks in GTK's print dialog. Every function posts its work to the main thread and
// calls back there.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/desktop/gtk_backend.hpp"

namespace pellacrest::platform::desktop {

enum class LoadEvent { started, finished, failed };

// Loads `uri` in the webview of `label` and reports each of its load events with the URL the
// webview shows (or the failing URL) until the window goes; failed with "" when there is no
// such window.
void gtk_load_watched(GtkApp& app, std::string label, std::string uri,
                      std::function<void(LoadEvent event, std::string uri)> on_event);

enum class SilentPrintResult { printed, printer_not_found, failed };

// Prints the webview's page to `printer` without a dialog.
void gtk_print_page_silent(GtkApp& app, std::string label, std::string printer,
                           std::function<void(SilentPrintResult)> done);

enum class DialogPrintResult { sent, closed, failed };

// Shows GTK's print dialog; on "Print" sends `file` (a PDF) to the chosen printer as it is.
// `opened` runs once the dialog is shown.
void gtk_print_file_with_dialog(GtkApp& app, std::filesystem::path file, std::string title,
                                std::function<void()> opened, std::function<void(DialogPrintResult)> done);

}  // namespace pellacrest::platform::desktop
