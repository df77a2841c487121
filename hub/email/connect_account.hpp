// Connecting an e-mail account (vadu_connect_email) and testing one without keeping it
// (vadu_test_email). An account exists once its secret is in the vault and its record in the
// registry and "channels.json"; a failed save undoes both, so no account is ever half-made.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/email/account_settings.hpp"
#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

// The mailbox has a record already: a password account by its IMAP host (trimmed, ASCII case
// ignored, not empty) and exact IMAP user name; a Microsoft one by the signed-in address
// against each record's IMAP user name, or its sender address when it has none.
bool mailbox_already_connected(const nlohmann::ordered_json& registry, const PreparedAccount& account);
// The password-account half of the test above, for callers that hold no secret.
bool mailbox_password_account_connected(const nlohmann::ordered_json& registry, std::string_view imap_host,
                                        std::string_view imap_username);

// {"ok": true, "channel": the new account's view, null if it vanished meanwhile}.
core::Task<CommandResult> connect_email_account(HubStateHandle state, nlohmann::ordered_json settings,
                                                nlohmann::ordered_json secret);

// Both sides checked with the account id "ch_test": {"ok": true, "imap": "ok", "smtp": "ok"}.
// Stores nothing; a pending sign-in is only looked at.
core::Task<CommandResult> email_test(HubStateHandle state, nlohmann::ordered_json settings,
                                     nlohmann::ordered_json secret);

}  // namespace pellacrest::hub
