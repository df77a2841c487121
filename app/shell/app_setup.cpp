#include <cstdlib>

#include "app/shell/identities.hpp"
#include "app/shell/process_entry.hpp"
#include "platform/folders/folders.hpp"

namespace pellacrest::app {

// The hub and the receiver side (windows, tasks, tray) plug in here; the device id is
// settled first, as it does not depend on them.
std::expected<void, std::string> app_setup(platform::desktop::App& app) {
  platform::folders::SystemFolders folders(app.config().identifier);
  (void)resolve_device_id(std::getenv("KESTO_DEVICE_ID"), folders.data_folder());
  return {};
}

}  // namespace pellacrest::app
