// The organisation cache file and what reads it: the cache record with its request links, the
// typed readings of the cached card and policy, the on-site views of both, the opening-hours
// reading of a policy, and the two request bodies of business pairing. Pure values, no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace pellacrest::receiver {

struct OrgCacheLink {
  std::string slug;
  std::string lk;
  std::optional<std::string> label;
  std::optional<std::string> template_;  // "template"
  std::optional<std::uint64_t> expectedCount;
  std::optional<std::int64_t> expiresAt;
  std::optional<std::string> code;
  static const core::JsonRecord<OrgCacheLink>& json_record();
};

// "receiver-org-cache.json". `org` and `policy` are kept as read, null included.
struct OrgCache {
  std::uint8_t v = 1;
  std::string handle;
  std::string bz;
  std::uint64_t fetchedAt = 0;
  nlohmann::ordered_json org;
  nlohmann::ordered_json policy;
  std::vector<OrgCacheLink> links;
  static const core::JsonRecord<OrgCache>& json_record();
};

struct OrgCachePresent {
  std::optional<std::string> tagline;
  std::optional<std::string> about;
  std::optional<std::string> website;
  std::optional<std::string> address;
  std::optional<std::string> phone;
  static const core::JsonRecord<OrgCachePresent>& json_record();
};

// The cache check's reading of `org`.
struct OrgProfile {
  std::string name;
  std::optional<std::string> avatarUrl;
  std::string vk;
  std::string pk;
  std::uint64_t gen = 0;
  std::string sig;
  std::string entry;
  core::JsonMap accepts;
  nlohmann::ordered_json hours;  // must be present, may be null
  std::optional<std::string> hoursMode;
  std::optional<OrgCachePresent> present;
  static const core::JsonRecord<OrgProfile>& json_record();
};

struct OrgCachePause {
  std::string scope;
  std::optional<std::int64_t> until;
  static const core::JsonRecord<OrgCachePause>& json_record();
};

// The cache check's reading of `policy`.
struct OrgPolicy {
  core::JsonMap accepts;
  std::optional<nlohmann::ordered_json> hours;
  std::optional<std::string> hoursMode;
  std::optional<OrgCachePause> pause;
  std::optional<std::string> reach;
  static const core::JsonRecord<OrgPolicy>& json_record();
};

// The on-site mode's view of the card; every member may be missing when read.
struct OnsiteOrg {
  std::string name;
  std::optional<std::string> avatarUrl;
  std::string vk;
  std::string pk;
  std::uint64_t gen = 0;
  std::string sig;
  std::string entry;
  core::JsonMap accepts;
  std::optional<nlohmann::ordered_json> hours;
  std::optional<std::string> hoursMode;
  std::optional<nlohmann::ordered_json> present;
  static const core::JsonRecord<OnsiteOrg>& json_record();
};

// The on-site mode's view of the policy; every member may be missing when read.
struct OnsitePolicyCache {
  core::JsonMap accepts;
  std::optional<nlohmann::ordered_json> hours;
  std::optional<std::string> hoursMode;
  std::optional<nlohmann::ordered_json> pause;
  std::optional<std::string> reach;
  static const core::JsonRecord<OnsitePolicyCache>& json_record();
};

struct HourRange {
  std::vector<std::uint8_t> days;
  std::string from;
  std::string to;
  static const core::JsonRecord<HourRange>& json_record();
};

struct Hours {
  std::string zone;
  std::vector<HourRange> ranges;
  static const core::JsonRecord<Hours>& json_record();
};

struct Pause {
  std::optional<std::int64_t> until;
  static const core::JsonRecord<Pause>& json_record();
};

// The opening-hours check's reading of the effective policy.
struct Policy {
  std::string reach;
  std::optional<Pause> pause;
  std::optional<Hours> hours;
  std::string hoursMode;
  static const core::JsonRecord<Policy>& json_record();
};

struct RegisterReceiverRequest {
  std::string form = "desktop";
  std::string name;
  std::string sigPk;
  std::string pk;
  std::uint8_t s = 0;
  static const core::JsonRecord<RegisterReceiverRequest>& json_record();
};

struct PollReceiverRequest {
  std::string receiverId;
  std::string pk;
  std::string signature;
  std::optional<std::string> code;
  static const core::JsonRecord<PollReceiverRequest>& json_record();
};

// ---- writers ----

// The cache as a JSON value: every member, `links` as [] when empty, links without null.
nlohmann::ordered_json org_cache_to_json(const OrgCache& cache);
// The cache indented; the cache file is this text followed by one line feed, which the
// cache writer appends.
std::string org_cache_serialize(const OrgCache& cache);
// `avatarUrl` and `hours` are always written (null when absent); an absent `hoursMode` or
// `present` is left out, because the cache check refuses null there and accepts them missing.
nlohmann::ordered_json onsite_org_serialize(const OnsiteOrg& org);
// `hours` and `pause` always written (null when absent); absent `hoursMode` and `reach` left
// out for the same reason.
nlohmann::ordered_json onsite_policy_cache_serialize(const OnsitePolicyCache& policy);
// Compact bodies of the registration and poll requests.
std::string register_receiver_request_serialize(const RegisterReceiverRequest& request);
std::string poll_receiver_request_serialize(const PollReceiverRequest& request);

// ---- readers (from a parsed value; failures carry the shared reading sentences) ----

std::expected<OrgCache, core::ReadError> org_cache_from_json(const nlohmann::ordered_json& v);
std::expected<OrgCacheLink, core::ReadError> org_cache_link_from_json(const nlohmann::ordered_json& v);
std::expected<OrgProfile, core::ReadError> org_profile_from_json(const nlohmann::ordered_json& v);
std::expected<OrgCachePresent, core::ReadError> org_cache_present_from_json(const nlohmann::ordered_json& v);
std::expected<OrgPolicy, core::ReadError> org_policy_from_json(const nlohmann::ordered_json& v);
std::expected<OrgCachePause, core::ReadError> org_cache_pause_from_json(const nlohmann::ordered_json& v);
std::expected<OnsiteOrg, core::ReadError> onsite_org_from_json(const nlohmann::ordered_json& v);
std::expected<OnsitePolicyCache, core::ReadError> onsite_policy_cache_from_json(
    const nlohmann::ordered_json& v);
std::expected<Policy, core::ReadError> org_policy_brief_from_json(const nlohmann::ordered_json& v);
std::expected<Hours, core::ReadError> hours_from_json(const nlohmann::ordered_json& v);
std::expected<HourRange, core::ReadError> hour_range_from_json(const nlohmann::ordered_json& v);
std::expected<Pause, core::ReadError> pause_from_json(const nlohmann::ordered_json& v);

}  // namespace pellacrest::receiver
