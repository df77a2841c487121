/*
 * Runs the two Microsoft sign-in commands: each takes the hub and one text argument, an empty
 * string if absent, and awaits the hub's flow with a host built on the app.
 */
#include "app/commands/hub_microsoft.hpp"

#include "app/commands/desktop_sign_in.hpp"
#include "hub/email/ms_reauth.hpp"

namespace pellacrest::app {

core::Task<Answer> vadu_microsoft_sign_in(HubCall call) {
  auto state = call.hub<hub::HubState>();
  // A missing hub is answered in the sign-in's own format, where hub_state_of would throw.
  if (!state) co_return hub::ms_sign_in_answer("internal_error");
  std::string address = call.args.text("address").value_or("");
  // Lives in this coroutine's frame, so the reference passed on stays valid until the flow ends.
  AppSignInHost host(call.app);
  Json answer = co_await hub::ms_sign_in_run(std::move(state), std::move(address), host);
  co_return answer;
}

core::Task<Answer> vadu_microsoft_reauth(HubCall call) {
  auto state = call.hub<hub::HubState>();
  if (!state) co_return hub::ms_sign_in_answer("internal_error");
  std::string id = call.args.text("channelAccountId").value_or("");
  AppSignInHost host(call.app);
  Json answer = co_await hub::ms_reauth_run(std::move(state), std::move(id), host);
  co_return answer;
}

}  // namespace pellacrest::app
