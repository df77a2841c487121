/*
 * Signs mail accounts in with Microsoft, either for an account still to be connected or for one
 * that exists. A first sign-in ends as a pending entry whose id goes back to the caller. A
 * repeated one builds a connector config from the new tokens, tests it, stores the secret, and
 * only then replaces the cached token and the connector. That second half runs under the account's
 * refresh lock, shared with the token refresh, and its vault and registry work goes to the
 * blocking pool. Failures travel inside as app errors and leave the two commands as bare codes.
 */
#include "hub/email/ms_reauth.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "connectors/channel_connector.hpp"
#include "connectors/connector_config.hpp"
#include "connectors/email_settings.hpp"
#include "core/unicode.hpp"
#include "hub/email/account_settings.hpp"
#include "hub/email/channel_status.hpp"
#include "hub/email/connector_answers.hpp"
#include "hub/email/ms_sign_in_settings.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "hub/vault/vault.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;
using core::app_error_new;
using Applied = std::expected<std::string, core::AppError>;

// What steps 3 to 8 hand on: the account's new connector and the user name it signs in as.
struct Checked {
  // Lent to the connection test, then moved into the installed connector, so nothing may read it
  // after the install step.
  connectors::ConnectorConfig config;
  connectors::EmailSecret secret;
  std::string username;
};

// Vault and registry are taken one after the other, never together: each block copies out what it
// needs and lets go before the next. Nothing is written here, so a failure leaves the account as
// it was.
std::expected<Checked, core::AppError> account_with_tokens(HubState& state, const std::string& id,
                                                           const connectors::MicrosoftTokens& tokens) {
  connectors::EmailSecret stored;
  {
    // Asked first, so that a closed vault is reported as such even for an id the registry does not
    // know.
    auto vault = state.vault.lock_ignoring_poison();
    if (!vault->has_value()) return std::unexpected(app_error_new("vault_unavailable", "the vault is not open"));
  }
  std::optional<std::string> settings_text;
  {
    auto registry = hub_channels_read(state);
    auto it = registry->find(id);
    if (it != registry->end() && it->is_object() && it->contains("settings")) settings_text = (*it)["settings"].dump();
  }
  if (!settings_text) return std::unexpected(app_error_new("channel_not_found", "no such channel"));
  auto settings = connectors::email_settings_from_json(*settings_text);
  if (!settings) return std::unexpected(app_error_new("channel_not_found", "no such channel"));
  {
    // The vault was released for the registry look-up and may have been closed since, so it is
    // tested again.
    auto vault = state.vault.lock_ignoring_poison();
    if (!vault->has_value()) return std::unexpected(app_error_new("vault_unavailable", "the vault is not open"));
    auto read = channel_secret_get(**vault, id);
    if (!read) return std::unexpected(app_error_new("vault_unavailable", "the secret cannot be read"));
    if (!read->has_value()) return std::unexpected(app_error_new("settings_invalid", "the channel secret is missing"));
    stored = std::move(**read);
  }
  if (!connectors::validate_email_account(*settings, stored)) {
    return std::unexpected(app_error_new("settings_invalid", "the channel secret is unusable"));
  }
  if (!stored.oauth || stored.oauth->provider != "microsoft") {
    return std::unexpected(app_error_new("settings_invalid", "this channel is not signed in with Microsoft"));
  }
  // The name comes from the stored secret, not from the sign-in just made. Tokens of another
  // mailbox are therefore tried under the stored name, and a refused login ends as "wrong_account"
  // in ms_reauth_apply.
  const std::string username = stored.oauth->username;
  connectors::EmailSecret fresh = hub_keyring_entry_microsoft(tokens.refresh_token, username);
  // The expiry arrives unsigned: 2^63 cast directly would turn negative and look long past, so
  // larger values are held at 9223372036854775807.
  const auto expires = static_cast<std::int64_t>(
      std::min<std::uint64_t>(tokens.expires_at_ms, std::numeric_limits<std::int64_t>::max()));
  SignInRef sign_in{"", username, tokens.access_token, tokens.refresh_token, expires};
  auto config = email_account_settings_check(id, *settings, fresh, sign_in);
  if (!config) return std::unexpected(std::move(config.error()));
  return Checked{std::move(*config), std::move(fresh), username};
}

// The stored Microsoft user name of the account, or empty when it cannot be read.
std::string stored_username(HubState& state, std::string_view id) {
  // Each failure gives the same empty name, because it serves only as a login hint.
  // account_with_tokens checks the vault and the secret again and reports them by code.
  auto vault = state.vault.lock_ignoring_poison();
  if (!vault->has_value()) return {};
  auto read = channel_secret_get(**vault, id);
  if (!read || !read->has_value() || !(*read)->oauth) return {};
  return (*read)->oauth->username;
}

Json ok_answer(std::string username) { return Json{{"ok", true}, {"username", std::move(username)}}; }

}  // namespace

// Sign-in and refresh share one client id, since a refresh token is bound to the client it was
// issued to.
MsSignInSettings ms_sign_in_settings_default() { return MsSignInSettings{ms_token_refresher_default().client_id, {}}; }

Json ms_sign_in_answer(std::string_view code) { return Json{{"ok", false}, {"code", code}}; }

// State and address live in the coroutine by value; host is only borrowed, so the caller must keep
// it alive until the task ends.
core::Task<Json> ms_sign_in_run(HubStateHandle state, std::string address, connectors::SignInHost& host) {
  const MsSignInSettings settings = state->ms_sign_in;
  if (!settings.client_id || settings.client_id->empty()) co_return ms_sign_in_answer("not_configured");
  const std::string mailbox(core::trim_white_space(address));
  auto tokens = co_await connectors::ms_sign_in_flow(*settings.client_id, mailbox, host, settings.flow);
  if (!tokens) co_return ms_sign_in_answer(tokens.error());
  // The tokens stay in the pending table and the answer carries only the id. If no id can be made,
  // nothing is kept.
  auto id = ms_sign_in_pending_put(*state, mailbox, *tokens);
  if (!id) co_return ms_sign_in_answer("refused");
  co_return Json{{"ok", true}, {"signInId", std::move(*id)}, {"username", mailbox}};
}

core::Task<Json> ms_reauth_run(HubStateHandle state, std::string channel_account_id, connectors::SignInHost& host) {
  const MsSignInSettings settings = state->ms_sign_in;
  if (!settings.client_id || settings.client_id->empty()) co_return ms_sign_in_answer("not_configured");
  auto look_up = [&state, &channel_account_id] { return stored_username(*state, channel_account_id); };
  // The look-up may wait for the vault's lock, hence the blocking pool. It borrows from this
  // frame, so it has to be awaited here.
  const std::string hint = co_await state->runtime->run_blocking(std::move(look_up));
  auto tokens = co_await connectors::ms_sign_in_flow(*settings.client_id, hint, host, settings.flow);
  if (!tokens) co_return ms_sign_in_answer(tokens.error());
  auto applied = co_await ms_reauth_apply(state, std::move(channel_account_id), std::move(*tokens));
  if (!applied) {
    // Unusable settings or secrets are folded into "refused"; codes such as "wrong_account" or
    // "vault_unavailable" pass through unchanged.
    const std::string_view code = applied.error().code;
    co_return ms_sign_in_answer(code == "settings_invalid" ? "refused" : code);
  }
  co_return ok_answer(std::move(*applied));
}

core::Task<Applied> ms_reauth_apply(HubStateHandle state, std::string channel_account_id,
                                    connectors::MicrosoftTokens tokens) {
  if (auto usable = hub_store_handles(*state); !usable) co_return std::unexpected(std::move(usable.error()));
  // Held until the answer: a refresh or a disconnect of this account waits for it.
  auto lock = hub_channel_refresh_lock(*state, channel_account_id);
  auto held = co_await lock->lock();

  auto check = [&state, &channel_account_id, &tokens] { return account_with_tokens(*state, channel_account_id, tokens); };
  auto checked = co_await state->runtime->run_blocking(std::move(check));
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  // The list is moved into the test, while the config is only lent to it because the install step
  // still needs it.
  std::vector<std::string> secrets = collect_account_strings(checked->secret);
  for (auto& s : credential_secret_strings(checked->config)) secrets.push_back(std::move(s));
  auto tested = co_await connection_test(checked->config, std::move(secrets));
  if (!tested) {
    // Only a refused login, for receiving or sending, blames the account. Other failures keep
    // their own code.
    const std::string_view code = tested.error().code;
    if (code == "auth_failed" || code == "smtp_auth_failed") {
      co_return std::unexpected(
          app_error_new("wrong_account", "Microsoft did not accept this sign-in for the channel's mailbox"));
    }
    co_return std::unexpected(std::move(tested.error()));
  }

  // The vault write comes first and returns on failure, so cache, connector and channel state are
  // touched only once the secret is kept. The config is moved out, so this may run only once.
  auto install = [&state, &channel_account_id, &tokens, &checked]() -> std::expected<void, core::AppError> {
    {
      auto vault = state->vault.lock_ignoring_poison();
      if (!vault->has_value()) return std::unexpected(app_error_new("vault_unavailable", "the secret cannot be stored"));
      Json oauth{{"provider", "microsoft"}, {"refreshToken", tokens.refresh_token}, {"username", checked->username}};
      std::string text = Json{{"oauth", std::move(oauth)}}.dump();
      if (!channel_secret_put_json(**vault, channel_account_id, text)) {
        return std::unexpected(app_error_new("vault_unavailable", "the secret cannot be stored"));
      }
    }
    const auto expires = static_cast<std::int64_t>(
        std::min<std::uint64_t>(tokens.expires_at_ms, std::numeric_limits<std::int64_t>::max()));
    // A refresh that was waiting for the account's lock reads this entry in its second check and,
    // if the token is fresh, leaves without a request.
    ms_token_cache_put(*state, channel_account_id, OAuthTokenEntry{tokens.access_token, tokens.refresh_token, expires});
    channel_connector_install(*state, std::make_shared<connectors::EmailConnector>(std::move(checked->config)));
    channel_state_emit(*state, channel_account_id, false, 0);
    return {};
  };
  auto installed = co_await state->runtime->run_blocking(std::move(install));
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // Started last, when the new token and connector are already in place.
  runtime_spawn_task(state, channel_account_id);
  co_return std::move(checked->username);
}

}  // namespace pellacrest::hub
