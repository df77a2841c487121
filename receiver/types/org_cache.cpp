/*
 * Ties each struct of the organisation cache and of business pairing to a table of JSON keys, and
 * gives the functions that turn those structs into JSON and back. Each json_record() holds the
 * table for its type, and the shared core reader and writer work from it, so a key or its
 * strictness is changed in the table and not in the functions below. Reading the cache goes in two
 * steps: OrgCache keeps `org` and `policy` as raw JSON, which the profile, policy and on-site
 * readers then take as their own input. The functions keep no state beyond the tables, which are
 * built on first use.
 */
#include "receiver/types/org_cache.hpp"

#include "core/json_write.hpp"

namespace pellacrest::receiver {

using nlohmann::ordered_json;

// The function-local static is built once, on the first call, and C++ makes that safe across
// threads. The returned reference stays valid afterwards, so callers need not copy the table.
const core::JsonRecord<OrgCacheLink>& OrgCacheLink::json_record() {
  using L = OrgCacheLink;
  // `slug` and `lk` must be there for a link to be read. The optional members may be missing, and
  // an absent one is left out on writing instead of becoming null. `template_` carries the
  // underscore only because `template` is a C++ keyword; the JSON key has none.
  static const auto r = core::record<L>(
      "OrgCacheLink", core::required("slug", &L::slug), core::required("lk", &L::lk),
      core::optional("label", &L::label), core::optional("template", &L::template_),
      core::optional("expectedCount", &L::expectedCount),
      core::optional("expiresAt", &L::expiresAt), core::optional("code", &L::code));
  return r;
}

const core::JsonRecord<OrgCache>& OrgCache::json_record() {
  using C = OrgCache;
  // Only `links` may be missing on reading, which gives an empty list. `v` is required, so the
  // initial value 1 in the struct serves caches built in code and never fills in for a file
  // without the key.
  static const auto r = core::record<C>(
      "OrgCache", core::required("v", &C::v), core::required("handle", &C::handle),
      core::required("bz", &C::bz), core::required("fetchedAt", &C::fetchedAt),
      core::required("org", &C::org), core::required("policy", &C::policy),
      core::defaulted("links", &C::links));
  return r;
}

const core::JsonRecord<OrgCachePresent>& OrgCachePresent::json_record() {
  using P = OrgCachePresent;
  static const auto r = core::record<P>(
      "OrgCachePresent", core::optional("tagline", &P::tagline), core::optional("about", &P::about),
      core::optional("website", &P::website), core::optional("address", &P::address),
      core::optional("phone", &P::phone));
  return r;
}

// In the array form `hoursMode` and `present` may be left off the end.
const core::JsonRecord<OrgProfile>& OrgProfile::json_record() {
  using P = OrgProfile;
  // Stricter than OnsiteOrg over the same eleven keys: here eight of them are required, so a card
  // that the on-site view reads with gaps can still fail this reading. Keep the order of the
  // entries, since the array form goes by position.
  static const auto r = core::record<P>(
      "OrgProfile", core::required("name", &P::name), core::optional("avatarUrl", &P::avatarUrl),
      core::required("vk", &P::vk), core::required("pk", &P::pk), core::required("gen", &P::gen),
      core::required("sig", &P::sig), core::required("entry", &P::entry),
      core::required("accepts", &P::accepts), core::required("hours", &P::hours),
      core::defaulted("hoursMode", &P::hoursMode), core::defaulted("present", &P::present));
  return r;
}

const core::JsonRecord<OrgCachePause>& OrgCachePause::json_record() {
  using P = OrgCachePause;
  // A pause without `scope` fails, while one without `until` is read with no end time.
  static const auto r = core::record<P>("OrgCachePause", core::required("scope", &P::scope),
                                        core::optional("until", &P::until));
  return r;
}

const core::JsonRecord<OrgPolicy>& OrgPolicy::json_record() {
  using P = OrgPolicy;
  // Only `accepts` is required. `pause` is read through OrgCachePause, so a pause object lacking
  // its `scope` makes the whole policy fail.
  static const auto r = core::record<P>(
      "OrgPolicy", core::required("accepts", &P::accepts), core::defaulted("hours", &P::hours),
      core::defaulted("hoursMode", &P::hoursMode), core::defaulted("pause", &P::pause),
      core::defaulted("reach", &P::reach));
  return r;
}

// Writing rules: see onsite_org_serialize.
const core::JsonRecord<OnsiteOrg>& OnsiteOrg::json_record() {
  using O = OnsiteOrg;
  // The table is finished inside a lambda because `r` is const: default_whole() has to change the
  // record before it is stored.
  static const auto r = [] {
    // For a card with only a name, `gen` is 0 and `hours` is empty; writing it back gives "hours":
    // null but no `hoursMode` or `present` key. Dropping omit_when_empty() from those two would
    // write nulls that the stricter OrgProfile reading refuses.
    auto rec = core::record<O>(
        "OnsiteOrg", core::defaulted("name", &O::name), core::defaulted("avatarUrl", &O::avatarUrl),
        core::defaulted("vk", &O::vk), core::defaulted("pk", &O::pk), core::defaulted("gen", &O::gen),
        core::defaulted("sig", &O::sig), core::defaulted("entry", &O::entry),
        core::defaulted("accepts", &O::accepts), core::defaulted("hours", &O::hours),
        core::defaulted("hoursMode", &O::hoursMode).omit_when_empty(),
        core::defaulted("present", &O::present).omit_when_empty());
    rec.default_whole();
    return rec;
  }();
  return r;
}

// Writing rules: see onsite_policy_cache_serialize.
const core::JsonRecord<OnsitePolicyCache>& OnsitePolicyCache::json_record() {
  using P = OnsitePolicyCache;
  static const auto r = [] {
    // `pause` stays raw JSON here, unlike in OrgPolicy, so its `scope` is not checked by this
    // reading.
    auto rec = core::record<P>(
        "OnsitePolicyCache", core::defaulted("accepts", &P::accepts),
        core::defaulted("hours", &P::hours),
        core::defaulted("hoursMode", &P::hoursMode).omit_when_empty(),
        core::defaulted("pause", &P::pause), core::defaulted("reach", &P::reach).omit_when_empty());
    rec.default_whole();
    return rec;
  }();
  return r;
}

const core::JsonRecord<HourRange>& HourRange::json_record() {
  using H = HourRange;
  // `from` and `to` are carried as plain text and `days` as small numbers; what they mean is left
  // to the code that uses them.
  static const auto r = core::record<H>("HourRange", core::required("days", &H::days),
                                        core::required("from", &H::from),
                                        core::required("to", &H::to));
  return r;
}

const core::JsonRecord<Hours>& Hours::json_record() {
  using H = Hours;
  // Both members are required, so hours given without `ranges` fail, whereas an empty list of
  // ranges is read as such.
  static const auto r = core::record<H>("Hours", core::required("zone", &H::zone),
                                        core::required("ranges", &H::ranges));
  return r;
}

const core::JsonRecord<Pause>& Pause::json_record() {
  // An empty object gives a Pause whose `until` is empty. That differs from a Policy with no pause
  // at all, where the outer optional is empty, so test the two levels separately.
  static const auto r = core::record<Pause>("Pause", core::optional("until", &Pause::until));
  return r;
}

const core::JsonRecord<Policy>& Policy::json_record() {
  using P = Policy;
  static const auto r = [] {
    // `reach` and `hoursMode` are plain strings here, so a missing key and an empty text look the
    // same afterwards; OrgPolicy keeps them apart with optionals.
    auto rec = core::record<P>("Policy", core::defaulted("reach", &P::reach),
                               core::defaulted("pause", &P::pause),
                               core::defaulted("hours", &P::hours),
                               core::defaulted("hoursMode", &P::hoursMode));
    rec.default_whole();
    return rec;
  }();
  return r;
}

const core::JsonRecord<RegisterReceiverRequest>& RegisterReceiverRequest::json_record() {
  using R = RegisterReceiverRequest;
  static const auto r = core::record<R>(
      "RegisterReceiverRequest", core::required("form", &R::form), core::required("name", &R::name),
      core::required("sigPk", &R::sigPk), core::required("pk", &R::pk), core::required("s", &R::s));
  return r;
}

const core::JsonRecord<PollReceiverRequest>& PollReceiverRequest::json_record() {
  using P = PollReceiverRequest;
  // An absent `code` leaves its key out of the body, so a poll without a code carries three
  // members.
  static const auto r = core::record<P>(
      "PollReceiverRequest", core::required("receiverId", &P::receiverId),
      core::required("pk", &P::pk), core::required("signature", &P::signature),
      core::optional("code", &P::code));
  return r;
}

ordered_json org_cache_to_json(const OrgCache& cache) { return core::write_json_value(cache); }

// Goes through org_cache_to_json, so the text and the JSON value cannot drift apart.
std::string org_cache_serialize(const OrgCache& cache) {
  return core::json_write_indented(org_cache_to_json(cache));
}

ordered_json onsite_org_serialize(const OnsiteOrg& org) { return core::write_json_value(org); }

ordered_json onsite_policy_cache_serialize(const OnsitePolicyCache& policy) {
  return core::write_json_value(policy);
}

std::string register_receiver_request_serialize(const RegisterReceiverRequest& request) {
  return core::json_write_compact(core::write_json_value(request));
}

std::string poll_receiver_request_serialize(const PollReceiverRequest& request) {
  return core::json_write_compact(core::write_json_value(request));
}

// Success says nothing about the shape of `org` and `policy`, which are only carried along; pass
// them to org_profile_from_json and org_policy_from_json for that. Failure comes back as a
// ReadError in the expected, so test the result before using its value.
std::expected<OrgCache, core::ReadError> org_cache_from_json(const ordered_json& v) {
  return core::read_json_value<OrgCache>(v);
}
std::expected<OrgCacheLink, core::ReadError> org_cache_link_from_json(const ordered_json& v) {
  return core::read_json_value<OrgCacheLink>(v);
}
std::expected<OrgProfile, core::ReadError> org_profile_from_json(const ordered_json& v) {
  return core::read_json_value<OrgProfile>(v);
}
std::expected<OrgCachePresent, core::ReadError> org_cache_present_from_json(const ordered_json& v) {
  return core::read_json_value<OrgCachePresent>(v);
}
std::expected<OrgPolicy, core::ReadError> org_policy_from_json(const ordered_json& v) {
  return core::read_json_value<OrgPolicy>(v);
}
std::expected<OrgCachePause, core::ReadError> org_cache_pause_from_json(const ordered_json& v) {
  return core::read_json_value<OrgCachePause>(v);
}
std::expected<OnsiteOrg, core::ReadError> onsite_org_from_json(const ordered_json& v) {
  return core::read_json_value<OnsiteOrg>(v);
}
std::expected<OnsitePolicyCache, core::ReadError> onsite_policy_cache_from_json(const ordered_json& v) {
  return core::read_json_value<OnsitePolicyCache>(v);
}
// Yields Policy, the opening-hours reading, and not OrgPolicy, which org_policy_from_json gives.
// Here `hours` and `pause` are typed and `accepts` is not among the members.
std::expected<Policy, core::ReadError> org_policy_brief_from_json(const ordered_json& v) {
  return core::read_json_value<Policy>(v);
}
std::expected<Hours, core::ReadError> hours_from_json(const ordered_json& v) {
  return core::read_json_value<Hours>(v);
}
std::expected<HourRange, core::ReadError> hour_range_from_json(const ordered_json& v) {
  return core::read_json_value<HourRange>(v);
}
std::expected<Pause, core::ReadError> pause_from_json(const ordered_json& v) {
  return core::read_json_value<Pause>(v);
}

}  // namespace pellacrest::receiver
