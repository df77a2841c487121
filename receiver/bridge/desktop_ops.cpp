/*
 * Keeps the one set of desktop services that the receiver uses: autostart, file reveal, printer
 * listing, link opening and an optional folder picker. The set is built on first use and is not
 * edited once installed; choosing a picker swaps in a new one under the mutex.
 */
#include "receiver/bridge/desktop_ops.hpp"

#include "platform/desktop/external_link.hpp"
#include "core/poison_mutex.hpp"
#include "platform/folders/folders.hpp"

namespace pellacrest::receiver {

namespace {

std::shared_ptr<ReceiverDesktop> system_desktop() {
  auto d = std::make_shared<ReceiverDesktop>();
  d->autostart = std::make_shared<platform::autostart::XdgAutostart>(platform::folders::xdg_config_home());
  d->reveal = std::make_shared<platform::reveal::DesktopFileReveal>();
  d->list_printers = [] { return list_printers(); };
  d->open_url = [](const std::string& url) -> std::expected<void, std::string> {
    // The launcher returns a value on failure and nothing on success, the reverse of
    // std::expected.
    if (auto failed = platform::desktop::launch_default_for_uri(url)) return std::unexpected(*failed);
    return {};
  };
  return d;
}

core::PoisonMutex<std::shared_ptr<const ReceiverDesktop>>& installed_desktop() {
  static core::PoisonMutex<std::shared_ptr<const ReceiverDesktop>> desktop{std::shared_ptr<const ReceiverDesktop>(system_desktop())};
  return desktop;
}

}  // namespace

// Returns a copy of the shared pointer, so a caller keeps its set alive even if another is
// installed meanwhile.
std::shared_ptr<const ReceiverDesktop> receiver_desktop_default() { return *installed_desktop().lock_ignoring_poison(); }

void receiver_desktop_use_picker(std::shared_ptr<platform::folder_picker::FolderPicker> picker) {
  auto desktop = system_desktop();
  desktop->folder_picker = std::move(picker);
  *installed_desktop().lock_ignoring_poison() = std::move(desktop);
}

}  // namespace pellacrest::receiver
