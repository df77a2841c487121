/*
 * Passes four engine commands on to the receiver's leg runners. Each body looks up the receiver,
 * rejects with "unavailable" when there is none, and otherwise hands over the arguments and the
 * caller.
 */
#include "app/commands/onsite_legs.hpp"

#include <memory>
#include <string>

#include "receiver/runners.hpp"

namespace pellacrest::app {

namespace {

using receiver::ReceiverState;

// An error string becomes a rejection carrying that string as JSON. A void success has no value to
// convert, so it becomes null, chosen at compile time.
template <class T>
Answer answer_of(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(Json(result.error()));
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    return Json(*result);
  }
}

Answer unavailable() { return std::unexpected(Json("unavailable")); }

}  // namespace

Answer onsite_leg_open_body(ReceiverCall call) {
  auto rx = call.receiver<ReceiverState>();
  if (!rx) return unavailable();
  return answer_of(receiver::onsite_leg_open_run(*rx, call.caller));
}

Answer onsite_leg_send_body(ReceiverCall call) {
  auto rx = call.receiver<ReceiverState>();
  if (!rx) return unavailable();
  // Both arguments are dereferenced unchecked, so they must be present before this body runs.
  return answer_of(receiver::onsite_leg_send_run(*rx, *call.args.number("leg"), *call.args.text("text"), call.caller));
}

Answer onsite_leg_send_binary_body(ReceiverCall call) {
  auto rx = call.receiver<ReceiverState>();
  if (!rx) return unavailable();
  return answer_of(receiver::onsite_leg_send_binary_run(*rx, *call.args.number("leg"), call.caller));
}

Answer onsite_leg_close_body(ReceiverCall call) {
  auto rx = call.receiver<ReceiverState>();
  if (!rx) return unavailable();
  return answer_of(receiver::onsite_leg_close_run(*rx, *call.args.number("leg"), call.caller));
}

}  // namespace pellacrest::app
