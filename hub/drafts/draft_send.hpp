// Sending a reply draft: the checks that come before anything is stored (lock, draft, resend
// confirmation, channel, translation, recipient), the composed mail with its threading headers,
// the queued attempt written in one transaction, then dispatch and its answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"
#include "core/app_error.hpp"

namespace pellacrest::hub {

// What a failed send adds after "dispatch_lock" and "lockKept".
struct SendFailureFacts {
  bool lock_kept = false;
  std::optional<std::string> message_id;       // "messageId"
  bool dispatch_failed = false;                // "sendState": "failed"
  bool needs_confirmation = false;             // "lastErrorCode" follows "messageId"
  std::optional<std::string> last_error_code;  // left out when none
};

// The failure answer of a send: the error's own members, then "dispatch_lock" (the lock as
// read, "" when missing), "lockKept", and the members of the facts.
core::AppError draft_dispatch_lock_answer(core::AppError error, std::string_view lock_id,
                                          const SendFailureFacts& facts = {});

// Body of vadu_draft_send. Arguments "draftId", "dispatchLock", "signatureLine",
// "useTranslation", "confirmResend". Answers {"ok", "dispatch_lock", "external_message_id",
// "sentCopy", "message"} or the failure above.
core::Task<CommandResult> draft_send(HubStateHandle state, nlohmann::ordered_json args);

}  // namespace pellacrest::hub
