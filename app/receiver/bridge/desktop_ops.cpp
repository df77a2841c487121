/*
 * Assembles the desktop services the receiver uses: autostart, file reveal, printer list, link
 * opening and HTTP sending. Callers share one read-only instance.
 */
#include "app/receiver/bridge/desktop_ops.hpp"

#include "platform/desktop/external_link.hpp"
#include "platform/folders/folders.hpp"

namespace pellacrest::app::receiver {

std::shared_ptr<const ReceiverDesktop> receiver_desktop_default() {
  // Built on the first call; the language makes this initialisation run once even with concurrent
  // callers.
  static const std::shared_ptr<const ReceiverDesktop> desktop = [] {
    auto d = std::make_shared<ReceiverDesktop>();
    d->autostart = std::make_shared<platform::autostart::XdgAutostart>(platform::folders::xdg_config_home());
    d->reveal = std::make_shared<platform::reveal::DesktopFileReveal>();
    d->list_printers = [] { return list_printers(); };
    d->open_url = [](const std::string& url) -> std::expected<void, std::string> {
      // The launcher returns a value on failure, so the test is inverted here.
      if (auto failed = platform::desktop::launch_default_for_uri(url)) return std::unexpected(*failed);
      return {};
    };
    d->http_send = [](const core::HttpRequest& request) { return core::http_send(request); };
    return std::shared_ptr<const ReceiverDesktop>(std::move(d));
  }();
  return desktop;
}

}  // namespace pellacrest::app::receiver
