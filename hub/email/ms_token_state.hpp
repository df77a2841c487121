// The Microsoft sign-in tables HubState keeps: the OAuth token cache of Microsoft accounts, the
// per-account refresh locks and the sign-ins that wait to become accounts. Plain records; the
// operations on them are in ms_token_refresh.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/async_mutex.hpp"

namespace pellacrest::hub {

// One Microsoft account's tokens. The access token is empty until the first refresh.
struct OAuthTokenEntry {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at_ms = 0;  // never below 0
  bool operator==(const OAuthTokenEntry&) const = default;
};

// A finished Microsoft sign-in that no account has taken yet.
struct PendingMsSignIn {
  std::string address;  // trimmed
  std::string access_token;
  std::string refresh_token;
  std::int64_t token_expires_at_ms = 0;
  std::int64_t expires_at_ms = 0;  // put time + 600000 ms
  bool operator==(const PendingMsSignIn&) const = default;
};

using OAuthTokenCache = std::map<std::string, OAuthTokenEntry, std::less<>>;
using RefreshLockMap = std::map<std::string, std::shared_ptr<core::AsyncMutex>, std::less<>>;
using PendingMsSignInMap = std::map<std::string, PendingMsSignIn, std::less<>>;

}  // namespace pellacrest::hub
