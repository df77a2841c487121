/*
 * Boots the engine page and passes its requests to the receiver. Both bodies reject with
 * "unavailable" when no receiver state is found.
 */
#include "app/commands/receiver_engine.hpp"

#include <fmt/format.h>

#include "receiver/engine.hpp"
#include "app/shell/app_shell.hpp"

namespace pellacrest::app {

Answer receiver_engine_boot_body(ReceiverCall call) {
  auto rx = call.receiver<receiver::ReceiverState>();
  if (!rx) return std::unexpected(Json("unavailable"));
  // Without a shell the channel goes with this call: nothing can be pushed to this page.
  if (auto shell = managed_app_shell(*call.app)) {
    // If the slot cannot be locked, the boot still goes on without a stored channel.
    if (auto slot = shell->engine_channel.lock()) (*slot)->emplace(call.args.channel("push"));
  }
  auto boot = receiver::receiver_engine_boot_data(*rx);
  if (!boot) return std::unexpected(Json(std::string(boot.error())));
  // Two levels are unpacked: a failed outer result was rejected above, and an empty inner one
  // answers null.
  if (!*boot) return Json(nullptr);
  try {
    return receiver::engine_boot_to_json(**boot);
  } catch (const std::exception& e) {
    return std::unexpected(Json(fmt::format("boot serialize: {}", e.what())));
  }
}

Answer receiver_engine_call_body(ReceiverCall call) {
  auto rx = call.receiver<receiver::ReceiverState>();
  if (!rx) return std::unexpected(Json("unavailable"));
  return receiver::receiver_engine_request(*rx, *call.args.json("req"));
}

}  // namespace pellacrest::app
