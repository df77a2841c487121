// Keeps the access tokens of Microsoft accounts fresh: the OAuth token cache, the per-account
// refresh lock, the refresh itself (token endpoint, vault, new connector) with its four
// refusal classes, and the ten-minute table of sign-ins not yet connected.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hub/email/ms_token_state.hpp"
#include "hub/runtime/hub_state.hpp"
#include "connectors/microsoft_oauth/ms_oauth.hpp"
#include "core/app_error.hpp"
#include "core/async_mutex.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace pellacrest::hub {

// A token with more than this left is used as it is.
inline constexpr std::int64_t kMsTokenRefreshMarginMs = 300000;
inline constexpr std::int64_t kMsPendingSignInLifeMs = 600000;

// What the refresh needs from the build: the Microsoft client id (none in a build without one)
// and the token endpoint.
struct MsTokenRefresher {
  std::optional<std::string> client_id;
  std::string token_url{connectors::kMicrosoftTokenUrl};
};

// The build's client id (PELLACREST_MS_CLIENT_ID; none when it was left empty) and Microsoft's
// token endpoint.
MsTokenRefresher ms_token_refresher_default();

// The refusal classes and their answers.
enum class MsRefusal : std::uint8_t { reauth_required, host_unreachable, oauth_refused, not_configured };
// The class's code ("reauth_required", ...) with its message.
core::AppError ms_refusal_error(MsRefusal refusal);

// Reads the token endpoint's outcome: the answer, or the refusal class it stands for (no
// answer and 5xx: host_unreachable; an unreadable 2xx: oauth_refused; another status:
// reauth_required for "invalid_grant" / "interaction_required", else oauth_refused).
std::variant<connectors::TokenAnswerRead, MsRefusal> ms_token_outcome_read(
    const std::expected<core::HttpResponse, core::HttpError>& outcome, std::int64_t now_ms);

// The OAuth token cache.
void ms_token_cache_put(HubState& state, std::string_view channel_account_id, OAuthTokenEntry entry);
std::optional<OAuthTokenEntry> ms_token_cache_get(HubState& state, std::string_view channel_account_id);
void ms_token_cache_remove(HubState& state, std::string_view channel_account_id);

// The account's refresh lock, made on first request and kept for the rest of the run. Taken by
// the refresh, the re-sign-in and the disconnect.
std::shared_ptr<core::AsyncMutex> hub_channel_refresh_lock(HubState& state, std::string_view channel_account_id);

// Keeps a finished sign-in for 600000 ms under a new id ("ms_" + 22 base64url characters);
// "internal_error" "the sign-in cannot be kept" when no random bytes can be had.
std::expected<std::string, core::AppError> ms_sign_in_pending_put(HubState& state, std::string_view address,
                                                                  const connectors::MicrosoftTokens& tokens);
// The pending sign-in of that id, removed from the table when `remove`; none when there is none
// or its time is over. Expired entries are dropped first.
std::optional<PendingMsSignIn> ms_sign_in_pending_take(HubState& state, std::string_view id, bool remove);
// Removes every entry whose time is at or before now.
void ms_sign_in_pending_drop_expired(HubState& state);

// Makes sure a Microsoft account's token has more than 300000 ms left: success at once for an
// account without a cache entry or with a fresh token; otherwise, under the account's refresh
// lock, one token request on the blocking pool, the changed refresh token written to the vault,
// the connector rebuilt with the new token and the cache entry replaced. A refusal of the
// endpoint sets the account's status to its code and answers it; an account disconnected
// meanwhile gets nothing stored.
core::Task<std::expected<void, core::AppError>> refresh_microsoft_token(HubStateHandle state,
                                                                        std::string channel_account_id,
                                                                        MsTokenRefresher refresher);

}  // namespace pellacrest::hub
