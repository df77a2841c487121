// The desktop facilities the receiver window's operations use: the autostart entry, the folder
// picker, the file manager, the printer list and the default browser. The shell hands the real
// ones in; tests hand fakes.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "receiver/print/printers.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/folder_picker/folder_picker.hpp"
#include "platform/reveal/reveal.hpp"

namespace pellacrest::receiver {

struct ReceiverDesktop {
  std::shared_ptr<platform::autostart::Autostart> autostart;
  // None: no picker can be shown and every choice counts as cancelled.
  std::shared_ptr<platform::folder_picker::FolderPicker> folder_picker;
  std::shared_ptr<platform::reveal::FileReveal> reveal;
  // Blocks; called on the blocking pool.
  std::function<std::vector<PrinterInfo>()> list_printers;
  // Opens an https address in the default browser; the failure text otherwise.
  std::function<std::expected<void, std::string>(const std::string& url)> open_url;
  // The web-view framework's name and version, for the diagnostics text.
  std::string runtime_name;
};

// The desktop the program installed, else the XDG autostart entry, no folder picker (headless),
// the desktop's file manager, CUPS and GIO's default handler.
std::shared_ptr<const ReceiverDesktop> receiver_desktop_default();
// The default's layers with this folder picker (the shell's, once its framework runs), from now on.
void receiver_desktop_use_picker(std::shared_ptr<platform::folder_picker::FolderPicker> picker);

}  // namespace pellacrest::receiver
