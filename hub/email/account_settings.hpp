// An e-mail account's settings and secret as the connect and test commands receive them: read,
// validated and turned into the connector configuration of an account, with the failure
// "settings_invalid" listing every issue. A secret {"oauthSignIn": id} names a pending
// Microsoft sign-in instead of holding a password.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/runtime/hub_state.hpp"
#include "connectors/connector_config.hpp"
#include "connectors/email_settings.hpp"
#include "core/app_error.hpp"

namespace pellacrest::hub {

// The pending Microsoft sign-in a prepared account was made from.
struct SignInRef {
  std::string id;
  std::string address;  // the signed-in address
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at_ms = 0;  // of the access token
};

struct PreparedAccount {
  connectors::EmailAccountSettings settings;
  connectors::EmailSecret secret;
  nlohmann::ordered_json secret_json;  // what the vault keeps for the account
  std::optional<SignInRef> sign_in;
};

// settings_invalid of {"oauthSignIn", "oauth_sign_in_expired"}.
core::AppError oauth_sign_in_expired_error();

// Both documents read and validated together; settings_invalid with every issue found (the
// reading or else validation issues of each document when either cannot be read).
std::expected<std::pair<connectors::EmailAccountSettings, connectors::EmailSecret>, core::AppError>
email_account_connector_settings(const nlohmann::ordered_json& settings, const nlohmann::ordered_json& secret);

// The connector configuration of the account, with the sign-in's access token for a Microsoft
// account; settings_invalid with the issues.
std::expected<connectors::ConnectorConfig, core::AppError> email_account_settings_check(
    std::string_view channel_account_id, const connectors::EmailAccountSettings& settings,
    const connectors::EmailSecret& secret, const std::optional<SignInRef>& sign_in);

// The texts an error message of this account must never show: the IMAP password, the SMTP
// password (the IMAP one when SMTP reuses it), and an OAuth refresh token.
std::vector<std::string> collect_account_strings(const connectors::EmailSecret& secret);

// What a secret document says about a sign-in: none when it has no "oauthSignIn" member, else
// the id it names, or settings_invalid "malformed" when it has other members or a blank id.
std::expected<std::optional<std::string>, core::AppError> secret_sign_in_id(const nlohmann::ordered_json& secret);

// An account made from a found sign-in: the settings read and validated with the OAuth secret,
// and the signed-in address matched against senderAddress, imap.username and smtp.username.
std::expected<PreparedAccount, core::AppError> email_account_prepare_signed_in(const nlohmann::ordered_json& settings,
                                                                             SignInRef sign_in);

// The settings and secret of a connect or test. A named sign-in is looked up without being
// taken; one that is gone or expired fails with oauth_sign_in_expired_error.
std::expected<PreparedAccount, core::AppError> email_account_prepare(HubState& state,
                                                                    const nlohmann::ordered_json& settings,
                                                                    const nlohmann::ordered_json& secret);

}  // namespace pellacrest::hub
