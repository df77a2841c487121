/*
 * Serves the receiver window: one command stores its events channel in the shell, the other awaits
 * the receiver's UI bridge.
 */
#include "app/commands/receiver_window.hpp"

#include "receiver/bridge/ui_bridge.hpp"
#include "app/shell/app_shell.hpp"

namespace pellacrest::app {

core::Task<Answer> receiver_ui_subscribe_body(ReceiverCall call) {
  auto shell = call.app == nullptr ? nullptr : managed_app_shell(*call.app);
  if (!shell) co_return std::unexpected(Json("unavailable"));
  if (auto slot = shell->ui_channel.lock()) (*slot)->emplace(call.args.channel("events"));
  co_return Json(nullptr);
}

core::Task<Answer> receiver_ui_call_body(ReceiverCall call) {
  auto rx = call.receiver<receiver::ReceiverState>();
  // This is a resolved answer holding an error object, whereas the subscription above reports the
  // same condition as a rejection.
  if (!rx) co_return Json{{"error", {{"code", "unavailable"}}}};
  // Named, not a temporary inside the co_await (g++ 12).
  auto answer = receiver::receiver_ui_bridge(std::move(rx), *call.args.json("req"));
  co_return co_await std::move(answer);
}

}  // namespace pellacrest::app
