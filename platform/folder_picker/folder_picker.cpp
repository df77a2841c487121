/*
 * Shows a modal GTK folder chooser on the main thread while the caller waits, and hands the result
 * back through a local that the task fills by reference.
 */
#include "platform/folder_picker/folder_picker.hpp"

#include <gtk/gtk.h>

#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::platform::folder_picker {

std::optional<std::filesystem::path> GtkFolderPicker::pick(std::string_view title, const std::filesystem::path& start) {
  if (app_.backend() != desktop::BackendKind::gtk) return std::nullopt;
  std::optional<std::filesystem::path> chosen;
  // A string_view need not end in a NUL, which GTK expects, so the title is copied.
  const std::string title_text(title);
  app_.run_and_wait([&] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title_text.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    // Limits the choice to local files, which have a file system path to return.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        if (*name != '\0') chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    // gtk_dialog_run leaves the dialog alive, so it is destroyed here after accept and cancel
    // alike.
    gtk_widget_destroy(dialog);
  });
  return chosen;
}

}  // namespace pellacrest::platform::folder_picker
