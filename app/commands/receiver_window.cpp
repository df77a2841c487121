#include "app/commands/receiver_window.hpp"

#include "app/shell/app_shell.hpp"

namespace pellacrest::app {

core::Task<Answer> receiver_ui_subscribe_body(ReceiverCall call) {
  auto shell = call.app == nullptr ? nullptr : managed_app_shell(*call.app);
  if (!shell) co_return std::unexpected(Json("unavailable"));
  if (auto slot = shell->ui_channel.lock()) (*slot)->emplace(call.args.channel("events"));
  co_return Json(nullptr);
}

}  // namespace pellacrest::app
