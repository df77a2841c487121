#include "app/shell/process_entry.hpp"

namespace pellacrest::app {

// The setup steps (data folders, the hub, the receiver and its windows) plug in here.
std::expected<void, std::string> app_setup(platform::desktop::App& app) {
  (void)app;
  return {};
}

}  // namespace pellacrest::app
