/*
 * Turns the JSON settings and secret of an e-mail account into typed, validated values and then
 * into a connector configuration. email_account_prepare is where the two routes part: a secret
 * with credentials is read as it stands, while one naming a sign-in has its tokens looked up and
 * wrapped in an OAuth secret. Both routes end in a PreparedAccount, whose parts
 * email_account_settings_check accepts. Reading and validation failures alike leave as
 * settings_invalid errors. Nothing is kept here; pending sign-ins are looked up through HubState.
 */
#include "hub/email/account_settings.hpp"

#include "hub/email/email_text.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "core/json_write.hpp"
#include "hub/store/sealing.hpp"
#include "hub/vault/vault.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;
using connectors::ConfigIssues;
using connectors::EmailAccountSettings;
using connectors::EmailSecret;

std::expected<EmailAccountSettings, ConfigIssues> read_settings(const Json& settings) {
  return connectors::email_settings_from_json(core::json_write_compact(settings));
}

// The serialised text holds the credentials in clear, so it is wiped once parsed, whether or not
// parsing succeeded. The result is held in a local so that the wipe comes before the return.
std::expected<EmailSecret, ConfigIssues> read_secret(const Json& secret) {
  std::string text = core::json_write_compact(secret);
  auto read = connectors::email_secret_from_json(text);
  hub::wipe_string(text);
  return read;
}

void append(ConfigIssues& to, const ConfigIssues& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

core::AppError oauth_sign_in_expired_error() {
  return core::settings_invalid_error({core::ConfigIssue{"oauthSignIn", "oauth_sign_in_expired"}});
}

std::expected<std::pair<EmailAccountSettings, EmailSecret>, core::AppError> email_account_connector_settings(
    const Json& settings, const Json& secret) {
  auto s = read_settings(settings);
  auto k = read_secret(secret);
  // When one document cannot be read, the other is still validated alone, so the caller sees the
  // problems of both at once. For example, unreadable settings and a readable but invalid secret
  // give the issues of each.
  if (!s || !k) {
    ConfigIssues issues;
    append(issues, s ? connectors::validate_email_account_settings(*s) : s.error());
    append(issues, k ? connectors::validate_email_secret(*k) : k.error());
    return std::unexpected(core::settings_invalid_error(issues));
  }
  // This check takes both values together, so it can run only after both have been read.
  if (auto valid = connectors::validate_email_account(*s, *k); !valid) {
    return std::unexpected(core::settings_invalid_error(valid.error()));
  }
  return std::pair{std::move(*s), std::move(*k)};
}

std::expected<connectors::ConnectorConfig, core::AppError> email_account_settings_check(
    std::string_view channel_account_id, const EmailAccountSettings& settings, const EmailSecret& secret,
    const std::optional<SignInRef>& sign_in) {
  std::optional<std::string> token;
  if (sign_in) token = sign_in->access_token;
  auto config = connectors::email_connector_config(channel_account_id, settings, secret, std::move(token));
  if (!config) return std::unexpected(core::settings_invalid_error(config.error()));
  return std::move(*config);
}

// Nothing is filtered: when SMTP reuses the IMAP password the list holds it twice, and an empty
// password goes in as an empty string.
std::vector<std::string> collect_account_strings(const EmailSecret& secret) {
  std::vector<std::string> out;
  out.push_back(secret.imap_password);
  out.push_back(secret.smtp.mode == connectors::SmtpSecret::Mode::password ? secret.smtp.password
                                                                         : secret.imap_password);
  if (secret.oauth) out.push_back(secret.oauth->refresh_token);
  return out;
}

// {"oauthSignIn": "abc"} gives "abc", and the same object with a second member fails. A secret
// that is not an object counts as naming no sign-in, which leaves it to the ordinary secret reader
// to judge.
std::expected<std::optional<std::string>, core::AppError> secret_sign_in_id(const Json& secret) {
  if (!secret.is_object() || !secret.contains("oauthSignIn")) return std::optional<std::string>();
  const Json& id = secret["oauthSignIn"];
  if (secret.size() != 1 || !id.is_string() || id.get_ref<const std::string&>().empty()) {
    return std::unexpected(core::settings_invalid_error(connectors::settings_malformed_issue()));
  }
  return std::optional<std::string>(id.get<std::string>());
}

std::expected<PreparedAccount, core::AppError> email_account_prepare_signed_in(const Json& settings,
                                                                             SignInRef sign_in) {
  auto s = read_settings(settings);
  if (!s) return std::unexpected(core::settings_invalid_error(s.error()));
  // The tokens and address are copied here and below, because sign_in is returned whole and may be
  // moved from only in the last statement.
  EmailSecret secret = hub::hub_keyring_entry_microsoft(sign_in.refresh_token, sign_in.address);
  if (auto valid = connectors::validate_email_account(*s, secret); !valid) {
    return std::unexpected(core::settings_invalid_error(valid.error()));
  }
  // All three names are compared before failing, so one answer lists each field that differs. If
  // only the SMTP user name differs, the error holds the single issue "smtp.username".
  ConfigIssues mismatches;
  const std::pair<const char*, const std::string*> named[] = {
      {"senderAddress", &s->sender_address}, {"imap.username", &s->imap.username}, {"smtp.username", &s->smtp.username}};
  for (const auto& [field, value] : named) {
    if (!addresses_match(sign_in.address, *value)) mismatches.push_back({field, "oauth_address_mismatch"});
  }
  if (!mismatches.empty()) return std::unexpected(core::settings_invalid_error(mismatches));
  // This is the form the vault keeps. It carries the refresh token but not the access token, which
  // travels only in sign_in.
  Json oauth = Json::object();
  oauth["provider"] = "microsoft";
  oauth["refreshToken"] = sign_in.refresh_token;
  oauth["username"] = sign_in.address;
  Json secret_json = Json::object();
  secret_json["oauth"] = std::move(oauth);
  return PreparedAccount{std::move(*s), std::move(secret), std::move(secret_json), std::move(sign_in)};
}

std::expected<PreparedAccount, core::AppError> email_account_prepare(HubState& state, const Json& settings,
                                                                    const Json& secret) {
  auto sign_in_id = secret_sign_in_id(secret);
  if (!sign_in_id) return std::unexpected(std::move(sign_in_id.error()));
  // With no sign-in named, the secret document is passed on for the vault exactly as received,
  // beside its typed form. A malformed sign-in member has already failed above, before any lookup.
  if (!*sign_in_id) {
    auto read = email_account_connector_settings(settings, secret);
    if (!read) return std::unexpected(std::move(read.error()));
    return PreparedAccount{std::move(read->first), std::move(read->second), secret, std::nullopt};
  }
  auto pending = ms_sign_in_pending_take(state, **sign_in_id, false);
  if (!pending) return std::unexpected(oauth_sign_in_expired_error());
  return email_account_prepare_signed_in(settings, SignInRef{std::move(**sign_in_id), std::move(pending->address),
                                                             std::move(pending->access_token),
                                                             std::move(pending->refresh_token),
                                                             pending->token_expires_at_ms});
}

}  // namespace pellacrest::hub
