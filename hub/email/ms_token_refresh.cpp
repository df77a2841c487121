/*
 * Keeps Microsoft access tokens usable and holds finished sign-ins until an account takes them. A
 * refresh reads the cached entry, asks the token endpoint for a new token when too little time is
 * left, saves a changed refresh token in the vault, builds a connector config and finally replaces
 * the cache entry and the connector. The cache, the lock table and the pending table live in
 * HubState, each behind its own short lock, while the per-account async mutex spans the whole
 * refresh. Blocking work goes to the runtime's pool, and the registry is asked again before the
 * install because the account may have gone meanwhile.
 */
#include "hub/email/ms_token_refresh.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "hub/email/channel_status.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/connector_config.hpp"
#include "connectors/email_settings.hpp"
#include "connectors/microsoft_oauth/ms_sign_in.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"
#include "hub/vault/vault.hpp"

#ifndef PELLACREST_MS_CLIENT_ID
// Lets the code compile without an id; ms_token_refresher_default turns the empty text into no
// client id.
#define PELLACREST_MS_CLIENT_ID ""
#endif

namespace pellacrest::hub {
namespace {

using Outcome = std::expected<void, core::AppError>;

// Values above the signed maximum are held there, as a plain cast would make them negative and the
// token would seem expired.
std::int64_t clamp_ms(std::uint64_t ms) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()));
}

// The margin itself does not count as fresh. With expiry 1000000 and now 700000, 300000 ms are
// left and the token is refreshed; at 699999 there are 300001 and it is used. A blank access token
// is never fresh, whatever its expiry, which makes the first use of an account refresh.
bool token_fresh(const OAuthTokenEntry& entry, std::int64_t now_ms) {
  if (core::trim_white_space(entry.access_token).empty()) return false;
  const std::int64_t left = entry.expires_at_ms > now_ms ? entry.expires_at_ms - now_ms : 0;
  return left > kMsTokenRefreshMarginMs;
}

// The caller holds the table's lock. An entry goes at the very millisecond it expires: kept at
// 1000000, it lives to 1600000 and is dropped at that time.
void drop_expired(PendingMsSignInMap& table, std::int64_t now_ms) {
  std::erase_if(table, [now_ms](const auto& item) { return item.second.expires_at_ms <= now_ms; });
}

// The registry handle is released on return, so the answer can be outdated when it is used. That
// is why the refresh asks again right before installing.
bool registry_holds(HubState& state, std::string_view channel_account_id) {
  auto registry = hub_channels_read(state);
  return registry->contains(channel_account_id);
}

// Steps after a token answer, on the blocking pool: the vault, the settings, the new connector.
// None when the account is gone.
std::expected<std::optional<connectors::ConnectorConfig>, core::AppError> connector_with_token(
    HubState& state, const std::string& channel_account_id, const std::string& access_token,
    const std::string& kept_refresh_token) {
  using core::app_error_new;
  if (!registry_holds(state, channel_account_id)) return std::nullopt;
  connectors::EmailSecret secret;
  {
    // Reading, comparing and writing happen under one hold of the vault, so no other writer can
    // slip in between.
    auto vault = state.vault.lock_ignoring_poison();
    if (!vault->has_value()) return std::unexpected(app_error_new("vault_unavailable", "the vault is not open"));
    auto stored = hub::channel_secret_get(**vault, channel_account_id);
    if (!stored) return std::unexpected(app_error_new("vault_unavailable", "the secret cannot be read"));
    if (!stored->has_value()) return std::unexpected(app_error_new("settings_invalid", "the channel secret is missing"));
    secret = std::move(**stored);
    const std::string username = secret.oauth ? secret.oauth->username : std::string();
    const std::string stored_refresh = secret.oauth ? secret.oauth->refresh_token : std::string();
    // When the endpoint sent no new refresh token, the kept one normally equals the stored one and
    // the vault write is skipped. A changed one is saved before the settings are looked at, so
    // unusable settings do not lose it.
    if (kept_refresh_token != stored_refresh) {
      nlohmann::ordered_json oauth{{"provider", "microsoft"}, {"refreshToken", kept_refresh_token}, {"username", username}};
      std::string text = nlohmann::ordered_json{{"oauth", std::move(oauth)}}.dump();
      if (!hub::channel_secret_put_json(**vault, channel_account_id, text)) {
        return std::unexpected(app_error_new("vault_unavailable", "the secret cannot be stored"));
      }
      // Brings the copy in memory level with the vault, because the validation and the config
      // below read this copy.
      if (!secret.oauth) secret.oauth.emplace();
      secret.oauth->provider = "microsoft";
      secret.oauth->refresh_token = kept_refresh_token;
    }
  }
  // Looked up anew after the vault is released. An account that vanished since the first check, or
  // one without "settings", ends as "channel_not_found" rather than as none.
  std::optional<std::string> settings_text;
  {
    auto registry = hub_channels_read(state);
    auto it = registry->find(channel_account_id);
    if (it != registry->end() && it->is_object() && it->contains("settings")) settings_text = (*it)["settings"].dump();
  }
  if (!settings_text) return std::unexpected(app_error_new("channel_not_found", "no such channel"));
  auto settings = connectors::email_settings_from_json(*settings_text);
  if (!settings || !connectors::validate_email_account(*settings, secret)) {
    return std::unexpected(app_error_new("settings_invalid", "the channel settings are unusable"));
  }
  auto config = connectors::email_connector_config(channel_account_id, *settings, secret, access_token);
  if (!config) return std::unexpected(core::settings_invalid_error(config.error()));
  return std::optional<connectors::ConnectorConfig>(std::move(*config));
}

// A refusal of the token endpoint shows on the account at once.
core::Task<Outcome> refuse(const HubStateHandle& state, const std::string& channel_account_id, MsRefusal refusal) {
  core::AppError error = ms_refusal_error(refusal);
  const char* code = error.code;
  auto mark = [&state, &channel_account_id, code] { channel_status_set_error(*state, channel_account_id, code); };
  // Awaited, so the status is set before the caller sees the error.
  co_await state->runtime->run_blocking(std::move(mark));
  co_return std::unexpected(std::move(error));
}

}  // namespace

MsTokenRefresher ms_token_refresher_default() {
  MsTokenRefresher refresher;
  constexpr std::string_view client_id = PELLACREST_MS_CLIENT_ID;
  if (!client_id.empty()) refresher.client_id = std::string(client_id);
  return refresher;
}

core::AppError ms_refusal_error(MsRefusal refusal) {
  switch (refusal) {
    case MsRefusal::reauth_required:
      return core::app_error_new("reauth_required", "sign in with Microsoft again");
    case MsRefusal::host_unreachable:
      return core::app_error_new("host_unreachable", "Microsoft sign-in is temporarily unavailable");
    case MsRefusal::oauth_refused:
      return core::app_error_new("oauth_refused", "Microsoft refused the token refresh");
    case MsRefusal::not_configured:
      // Leaves the switch for the last return, which also covers a value outside the enum.
      break;
  }
  return core::app_error_new("not_configured", "Microsoft sign-in is not available in this build");
}

std::variant<connectors::TokenAnswerRead, MsRefusal> ms_token_outcome_read(
    const std::expected<core::HttpResponse, core::HttpError>& outcome, std::int64_t now_ms) {
  if (!outcome) return MsRefusal::host_unreachable;
  const int status = outcome->status;
  if (status >= 200 && status <= 299) {
    auto read = connectors::ms_token_answer_read(outcome->body, now_ms);
    if (!read) return MsRefusal::oauth_refused;  // bad_response
    return std::move(*read);
  }
  // Tested before the body is read, so a 503 counts as a passing outage even if its body says
  // "invalid_grant", and the user is not sent to sign in again. A 400 with that code does ask for
  // it.
  if (status >= 500 && status <= 599) return MsRefusal::host_unreachable;
  const std::string code = connectors::ms_oauth_error_code(outcome->body);
  if (code == "invalid_grant" || code == "interaction_required") return MsRefusal::reauth_required;
  return MsRefusal::oauth_refused;
}

void ms_token_cache_put(HubState& state, std::string_view channel_account_id, OAuthTokenEntry entry) {
  // Keeps the entry's rule that the expiry is never below 0.
  entry.expires_at_ms = std::max<std::int64_t>(entry.expires_at_ms, 0);
  state.oauth_tokens.lock_ignoring_poison()->insert_or_assign(std::string(channel_account_id), std::move(entry));
}

std::optional<OAuthTokenEntry> ms_token_cache_get(HubState& state, std::string_view channel_account_id) {
  auto cache = state.oauth_tokens.lock_ignoring_poison();
  auto it = cache->find(channel_account_id);
  if (it == cache->end()) return std::nullopt;
  // Hands out a copy, so callers can suspend without holding the cache lock; changing the copy
  // does not change the cache.
  return it->second;
}

void ms_token_cache_remove(HubState& state, std::string_view channel_account_id) {
  auto cache = state.oauth_tokens.lock_ignoring_poison();
  if (auto it = cache->find(channel_account_id); it != cache->end()) cache->erase(it);
}

// The table's lock covers only the look-up; callers await the returned mutex after it is released.
// Everyone must get the same mutex for an account, so entries are not erased: a second mutex made
// while the first is held would let two refreshes run at once.
std::shared_ptr<core::AsyncMutex> hub_channel_refresh_lock(HubState& state, std::string_view channel_account_id) {
  auto locks = state.refresh_locks.lock_ignoring_poison();
  auto it = locks->find(channel_account_id);
  if (it == locks->end()) {
    it = locks->emplace(std::string(channel_account_id), std::make_shared<core::AsyncMutex>()).first;
  }
  return it->second;
}

std::expected<std::string, core::AppError> ms_sign_in_pending_put(HubState& state, std::string_view address,
                                                                  const connectors::MicrosoftTokens& tokens) {
  // 16 bytes are 128 bits, which at 6 bits a character need 22 characters without padding. They
  // are drawn before the table is locked, so a failure leaves the table untouched.
  std::array<std::uint8_t, 16> bytes{};
  if (!core::try_random_fill(bytes)) {
    return std::unexpected(core::app_error_new("internal_error", "the sign-in cannot be kept"));
  }
  std::string id = "ms_" + core::base64url_encode(bytes);
  const std::int64_t now = core::now_unix_ms();
  // Two separate clocks: the token's own expiry goes along for the later account, while the last
  // field limits how long the entry may wait here.
  PendingMsSignIn entry{std::string(core::trim_white_space(address)), tokens.access_token, tokens.refresh_token,
                        clamp_ms(tokens.expires_at_ms), now + kMsPendingSignInLifeMs};
  auto table = state.pending_ms_sign_ins.lock_ignoring_poison();
  // Each put also sweeps, so abandoned sign-ins do not pile up.
  drop_expired(*table, now);
  table->insert_or_assign(id, std::move(entry));
  return id;
}

// Without remove this is a peek: the entry stays for a later take, and its time is not extended.
std::optional<PendingMsSignIn> ms_sign_in_pending_take(HubState& state, std::string_view id, bool remove) {
  auto table = state.pending_ms_sign_ins.lock_ignoring_poison();
  drop_expired(*table, core::now_unix_ms());
  auto it = table->find(id);
  if (it == table->end()) return std::nullopt;
  // Copied before the erase, which invalidates the iterator.
  PendingMsSignIn entry = it->second;
  if (remove) table->erase(it);
  return entry;
}

void ms_sign_in_pending_drop_expired(HubState& state) {
  drop_expired(*state.pending_ms_sign_ins.lock_ignoring_poison(), core::now_unix_ms());
}

core::Task<Outcome> refresh_microsoft_token(HubStateHandle state, std::string channel_account_id,
                                            MsTokenRefresher refresher) {
  // A first look without the account's lock, so the usual case of a fresh token does not wait for
  // a running refresh.
  auto entry = ms_token_cache_get(*state, channel_account_id);
  if (!entry || token_fresh(*entry, core::now_unix_ms())) co_return Outcome{};

  auto lock = hub_channel_refresh_lock(*state, channel_account_id);
  auto held = co_await lock->lock();
  // Read again after the wait: another refresh or a re-sign-in may have put a fresh token, or a
  // disconnect may have removed the entry. It also ensures the request uses the latest refresh
  // token.
  entry = ms_token_cache_get(*state, channel_account_id);
  if (!entry || token_fresh(*entry, core::now_unix_ms())) co_return Outcome{};

  // Reached only when a refresh is due, so a build without a client id still uses a token that is
  // fresh.
  if (!refresher.client_id || refresher.client_id->empty()) co_return co_await refuse(state, channel_account_id, MsRefusal::not_configured);

  core::HttpRequest request = connectors::ms_token_client(refresher.token_url)
                                  .request(connectors::ms_refresh_form(*refresher.client_id, entry->refresh_token));
  auto send = [request] { return core::http_send(request); };
  auto outcome = co_await state->runtime->run_blocking(std::move(send));
  auto read = ms_token_outcome_read(outcome, core::now_unix_ms());
  if (const auto* refusal = std::get_if<MsRefusal>(&read)) co_return co_await refuse(state, channel_account_id, *refusal);

  auto& answer = std::get<connectors::TokenAnswerRead>(read);
  // The endpoint may leave the refresh token out of its answer; the old one then stays in use.
  OAuthTokenEntry fresh{answer.access_token, answer.refresh_token.value_or(entry->refresh_token),
                        clamp_ms(answer.expires_at_ms)};
  auto build = [&state, &channel_account_id, &fresh] {
    return connector_with_token(*state, channel_account_id, fresh.access_token, fresh.refresh_token);
  };
  auto config = co_await state->runtime->run_blocking(std::move(build));
  if (!config) co_return std::unexpected(std::move(config.error()));
  // The account left the registry during the request, which counts as success with nothing to
  // install.
  if (!config->has_value()) co_return Outcome{};

  auto install = [&state, &channel_account_id, &fresh, &config] {
    // A disconnect that does not wait for this lock may have come in between: it stays gone.
    if (!registry_holds(*state, channel_account_id)) return;
    // The cache changes only after a connector config could be built from the same token, so both
    // are replaced in one step.
    ms_token_cache_put(*state, channel_account_id, fresh);
    channel_connector_install(*state, std::make_shared<connectors::EmailConnector>(std::move(**config)));
  };
  co_await state->runtime->run_blocking(std::move(install));
  co_return Outcome{};
}

}  // namespace pellacrest::hub
