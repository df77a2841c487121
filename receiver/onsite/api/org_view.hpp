// The on-site API's copy of the organisation cache: the card and policy read into their on-site
// forms, the links and the fetch time as cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "receiver/types/org_cache.hpp"

namespace pellacrest::receiver {

struct OnsiteOrgView {
  std::uint8_t v = 1;
  std::string handle;
  std::string bz;
  OnsiteOrg org;
  OnsitePolicyCache policy;
  std::vector<OrgCacheLink> links;
  std::uint64_t fetchedAt = 0;
};

// A card or policy that does not read becomes the empty one.
OnsiteOrgView org_view_from_cache(const OrgCache& cache);
// None when the card or policy cannot be written back.
std::optional<OrgCache> org_cache_from_view(const OnsiteOrgView& view);

}  // namespace pellacrest::receiver
