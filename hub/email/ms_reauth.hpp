// The two Microsoft sign-in commands of mail accounts: a sign-in kept as a pending sign-in
// for a later connect, and the re-sign-in of an existing account, whose new tokens are
// checked against its mail servers and then put to work (vault, token cache, connector, sync).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectors/microsoft_oauth/ms_oauth.hpp"
#include "connectors/microsoft_oauth/ms_sign_in.hpp"
#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

// {"ok": false, "code": code}: the only failure form of both commands (no message).
nlohmann::ordered_json ms_sign_in_answer(std::string_view code);

// Runs the flow for `address` trimmed (the login hint and the answer's "username") and keeps
// the tokens as a pending sign-in: {"ok": true, "signInId", "username"}; "not_configured"
// without a client id, before anything is opened.
core::Task<nlohmann::ordered_json> ms_sign_in_run(HubStateHandle state, std::string address,
                                                  connectors::SignInHost& host);

// Runs the flow (login hint: the account's stored Microsoft user name, when it can be read) and
// then ms_reauth_apply: {"ok": true, "username"}; "not_configured" without a client id, with
// no look-up; a failure's code with "settings_invalid" answered as "refused".
core::Task<nlohmann::ordered_json> ms_reauth_run(HubStateHandle state, std::string channel_account_id,
                                                 connectors::SignInHost& host);

// The steps after a good re-sign-in, under the account's credential lock: hub usable, vault
// open, account and settings, its stored secret signed in with Microsoft, the connector built
// with the new tokens and its mail connection checked (a refused sign-in is "wrong_account"),
// then the new secret stored, the token cache, the connector installed, the channel state
// announced and the sync task started. Answers the stored user name. Nothing changes before
// the secret is stored.
core::Task<std::expected<std::string, core::AppError>> ms_reauth_apply(HubStateHandle state,
                                                                       std::string channel_account_id,
                                                                       connectors::MicrosoftTokens tokens);

}  // namespace pellacrest::hub
