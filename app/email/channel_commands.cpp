/*
 * Runs the hub's email account commands: connecting, testing and listing. Each resolves the hub
 * state, awaits the work and folds success or failure into one JSON value.
 */
#include "app/email/channel_commands.hpp"

#include <stdexcept>
#include <utility>

#include "app/email/channel_accounts.hpp"
#include "app/email/connect_account.hpp"

namespace pellacrest::app {

namespace {

HubStateHandle hub_of(const HubCall& call) {
  auto state = call.hub<HubState>();
  if (!state) throw std::logic_error("the managed hub state is not a HubState");
  return state;
}

// Failures are answered as JSON, not thrown, so the caller must look inside the answer.
Json answer_of(CommandResult result) {
  return result ? std::move(*result) : core::command_failure_json(result.error());
}

}  // namespace

core::Task<Json> vadu_connect_email(HubCall call) {
  HubStateHandle state = hub_of(call);
  // Missing arguments are passed on as JSON null.
  auto task = connect_email_account(state, call.args.json("settings").value_or(nullptr),
                                    call.args.json("secret").value_or(nullptr));
  co_return answer_of(co_await std::move(task));
}

core::Task<Json> vadu_test_email(HubCall call) {
  HubStateHandle state = hub_of(call);
  auto task = email_test(state, call.args.json("settings").value_or(nullptr), call.args.json("secret").value_or(nullptr));
  co_return answer_of(co_await std::move(task));
}

core::Task<Json> vadu_list_channels(HubCall call) {
  HubStateHandle state = hub_of(call);
  // Capturing by reference works because this coroutine's frame, which holds state, stays alive
  // while the blocking run is awaited.
  auto list = [&]() { return channel_list_view(*state); };
  co_return answer_of(co_await state->runtime->run_blocking(list));
}

}  // namespace pellacrest::app
