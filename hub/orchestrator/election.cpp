/*
 * Elects the sync leader from a snapshot of the presence table plus a fresh record of this device.
 * Expired records are dropped first, then each device is reduced to one record, and only then are
 * the devices ranked. Nothing is stored between calls, so the answer can change with the time
 * passed in and the table's content.
 */
#include "hub/orchestrator/election.hpp"

#include <array>
#include <limits>
#include <vector>

#include "hub/orchestrator/hub.hpp"

namespace pellacrest::hub {

std::uint8_t device_profile_priority(std::uint8_t profile) {
  static constexpr std::array<std::uint8_t, 6> kPriority{100, 80, 60, 40, 20, 10};
  return profile < kPriority.size() ? kPriority[profile] : 0;
}

core::PresenceRecord presence_record_of_self(const core::HubConfig& config, std::uint64_t now_ms) {
  core::PresenceRecord r;
  r.workspace_id = config.workspace_id;
  r.device_id = config.device_id;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares before adding, as the unsigned sum would wrap: with a lease of 10 and now at kMax - 5
  // the end becomes kMax, not 4.
  r.lease_expires_at_ms = now_ms > kMax - config.leader_lease_ms ? kMax : now_ms + config.leader_lease_ms;
  r.seen_at_ms = now_ms;
  r.role = config.device_role;
  r.priority = device_profile_priority(config.device_role);
  return r;
}

namespace {

// Of two live records of one device, the one that counts.
bool supersedes(const core::PresenceRecord& candidate, const core::PresenceRecord& kept) {
  // The later lease end counts; equal ends fall to the later sighting, and a full tie keeps the
  // record already held.
  if (candidate.lease_expires_at_ms != kept.lease_expires_at_ms) {
    return candidate.lease_expires_at_ms > kept.lease_expires_at_ms;
  }
  return candidate.seen_at_ms > kept.seen_at_ms;
}

// std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like) with a
// prefix sorting first.
bool outranks(const core::PresenceRecord& a, const core::PresenceRecord& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.device_id < b.device_id;
}

}  // namespace

std::optional<core::PresenceRecord> hub_current_leader(const core::HubConfig& config, std::uint64_t now_ms) {
  std::vector<core::PresenceRecord> records = config.presence.snapshot();
  records.push_back(presence_record_of_self(config, now_ms));

  std::vector<core::PresenceRecord> live;
  for (auto& r : records) {
    // A lease that ends exactly at now has already expired.
    if (r.lease_expires_at_ms <= now_ms) continue;
    bool seen = false;
    for (auto& kept : live) {
      if (kept.device_id != r.device_id) continue;
      seen = true;
      // Replaced before ranking, so an older record cannot lend its priority: priority 100 with
      // lease end 50 loses to priority 20 with end 90, and the device ranks at 20.
      if (supersedes(r, kept)) kept = std::move(r);
      break;
    }
    if (!seen) live.push_back(std::move(r));
  }

  const core::PresenceRecord* leader = nullptr;
  for (const auto& r : live) {
    if (leader == nullptr || outranks(r, *leader)) leader = &r;
  }
  // Reached when no lease is live, for instance with a leader lease of 0 and no other live record.
  if (leader == nullptr) return std::nullopt;
  return *leader;
}

std::optional<core::PresenceRecord> hub_current_leader(const Hub& hub, std::uint64_t now_ms) {
  return hub_current_leader(hub.config(), now_ms);
}

bool hub_is_sync_leader(const core::HubConfig& config, std::uint64_t now_ms) {
  auto leader = hub_current_leader(config, now_ms);
  return leader && leader->device_id == config.device_id;
}

bool hub_is_sync_leader(const Hub& hub, std::uint64_t now_ms) { return hub_is_sync_leader(hub.config(), now_ms); }

}  // namespace pellacrest::hub
