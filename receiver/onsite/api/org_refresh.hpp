// Keeping the organisation cache current for on-site mode: the card and link fetches from the
// organisation service, the card's acceptance rules, the organisation step that on-site start and
// the hourly refresh share, and the replacement of the running server's view.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"
#include "core/poison_mutex.hpp"
#include "core/runtime.hpp"
#include "receiver/onsite/api/org_view.hpp"
#include "receiver/store/desktop_config.hpp"
#include "receiver/types/org_cache.hpp"

namespace pellacrest::receiver {

class ServiceHttpClient;

inline constexpr std::int64_t kOrgRefreshAgeMs = 3600000;
inline constexpr std::int64_t kOrgStaleAgeMs = 604800000;

// URL-safe Base64 without padding; any other character fails, bits past the last whole byte are
// dropped.
std::optional<core::Bytes> base64url_decode(std::string_view text);

// The API base without its trailing "/", then "/p/b/" and the encoded handle, then "/" and the
// encoded slug when there is one.
std::string org_card_url(std::string_view api_base, std::string_view handle,
                         std::optional<std::string_view> slug = std::nullopt);

// The cache a fetched card gives (its links still empty), or none when the card is refused:
// "kind" not "business", "vk", "pk" or "sig" not texts, "gen" not an integer, "vk" unreadable.
std::optional<OrgCache> org_cache_from_card(const nlohmann::ordered_json& card, std::string_view handle,
                                            std::int64_t now);

struct OrgRefreshInputs {
  std::string api_base;
  std::string handle;
  std::vector<LinkEntryConfig> links;
  std::optional<OrgCache> cache;  // the cache in use, whose links stand in for failed fetches
  std::int64_t now = 0;
};

// Fetches the card and each configured link's card. None when the card fetch fails, the card is
// refused or the new cache does not pass the cache check; the old cache then stays.
core::Task<std::optional<OrgCache>> org_card_refresh(ServiceHttpClient& client, OrgRefreshInputs inputs);

struct OrgStepInputs {
  bool business_paired = false;
  std::optional<std::string> paired_handle;
  std::string api_base;
  std::vector<LinkEntryConfig> links;
  std::optional<OrgCache> cache;
  std::int64_t now = 0;
};

struct OrgStepResult {
  // The cache to run with, or "needs_pairing", "needs_cache" or "stale_cache".
  std::expected<OrgCache, std::string> cache;
  bool refreshed = false;  // the cache is new and is to be written
};

// Refreshes a cache older than an hour (or a missing one) when a handle is known, then refuses
// a missing cache or one older than seven days.
core::Task<OrgStepResult> onsite_org_step(ServiceHttpClient& client, OrgStepInputs inputs);

// The running server's view, shared with its API.
using SharedOrgView = std::shared_ptr<core::PoisonMutex<OnsiteOrgView>>;
void org_view_replace(const SharedOrgView& view, const OrgCache& cache);

}  // namespace pellacrest::receiver
