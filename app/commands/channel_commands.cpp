/*
 * Connects the channel commands to the hub: each body takes the hub state from the call, awaits
 * one hub operation and passes its result through command_answer. Missing settings or secret reach
 * the hub as null.
 */
#include "app/commands/channel_commands.hpp"

#include <utility>

#include "app/commands/hub_body.hpp"
#include "hub/email/channel_accounts.hpp"
#include "hub/email/connect_account.hpp"

namespace pellacrest::app {

core::Task<Json> vadu_connect_email(HubCall call) {
  hub::HubStateHandle state = hub_state_of(call);
  auto task = hub::connect_email_account(state, call.args.json("settings").value_or(nullptr),
                                    call.args.json("secret").value_or(nullptr));
  co_return command_answer(co_await std::move(task));
}

core::Task<Json> vadu_test_email(HubCall call) {
  hub::HubStateHandle state = hub_state_of(call);
  auto task = hub::email_test(state, call.args.json("settings").value_or(nullptr), call.args.json("secret").value_or(nullptr));
  co_return command_answer(co_await std::move(task));
}

core::Task<Json> vadu_list_channels(HubCall call) {
  hub::HubStateHandle state = hub_state_of(call);
  // Capturing by reference works because state lives in the coroutine frame, which outlasts the
  // awaited call.
  auto list = [&]() { return hub::channel_list_view(*state); };
  co_return command_answer(co_await state->runtime->run_blocking(list));
}

}  // namespace pellacrest::app
