/*
 * Picks the wording of a refusal from the requested kind and wraps it as failure JSON; no hub
 * state is touched.
 */
#include "app/commands/connect_channel.hpp"

#include "app/commands/command_failure.hpp"
#include "core/app_error.hpp"

namespace pellacrest::app {

Json connect_channel_answer(const std::optional<std::string>& kind) {
  // Also covers an empty string, since only an absent kind counts as missing.
  std::string_view subject = "connecting a channel of this kind";
  if (!kind) subject = "connecting a channel without a kind";
  else if (*kind == "email_imap") subject = "vadu_connect_channel for e-mail (use vadu_connect_email)";
  return core::command_failure_json(not_supported_error(subject));
}

core::Task<Answer> vadu_connect_channel(HubCall call) { co_return connect_channel_answer(call.args.text("kind")); }

}  // namespace pellacrest::app
