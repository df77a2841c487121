/*
 * Converts the cached organisation record to the on-site API's typed view and back, parsing the
 * card and policy JSON one way and serialising them the other.
 */
#include "receiver/onsite/api/org_view.hpp"

namespace pellacrest::receiver {

OnsiteOrgView org_view_from_cache(const OrgCache& cache) {
  OnsiteOrgView view;
  view.v = cache.v;
  view.handle = cache.handle;
  view.bz = cache.bz;
  if (auto org = onsite_org_from_json(cache.org)) view.org = std::move(*org);
  if (auto policy = onsite_policy_cache_from_json(cache.policy)) view.policy = std::move(*policy);
  view.links = cache.links;
  view.fetchedAt = cache.fetchedAt;
  return view;
}

// After an unreadable card or policy, this writes back the empty form held in the view, not the
// cached original.
std::optional<OrgCache> org_cache_from_view(const OnsiteOrgView& view) {
  OrgCache cache;
  cache.v = view.v;
  cache.handle = view.handle;
  cache.bz = view.bz;
  try {
    cache.org = onsite_org_serialize(view.org);
    cache.policy = onsite_policy_cache_serialize(view.policy);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  cache.links = view.links;
  cache.fetchedAt = view.fetchedAt;
  return cache;
}

}  // namespace pellacrest::receiver
