// Opening hours and availability of the paired organisation: whether it takes files now, why
// not, and when it opens next, in its own time zone with that zone's daylight-saving rules.
// Times are Unix milliseconds. The zone name comes from outside and is only ever looked up in
// the time-zone database, never used to build a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "receiver/types/org_cache.hpp"

namespace pellacrest::receiver {

using AvailabilityPolicy = Policy;

struct ReceivingStatus {
  bool now = false;
  std::optional<std::string> reason;  // "paused", "closed" or "outside_hours"
  std::optional<std::int64_t> next;
};

struct AvailabilityVerdict {
  bool open = true;
  std::string reason;  // when closed
};

struct LocalTime {
  int minute_of_day = 0;        // 0..1439
  int weekday = 1;              // ISO: 1 Monday .. 7 Sunday
  std::int64_t local_minutes = 0;  // minutes since 1970 on the local clock
};

// The four members read with the policy reader; anything that does not read is the default
// policy (no pause, reach "everyone", hoursMode "soft", no hours).
AvailabilityPolicy normalize_availability_policy(const nlohmann::ordered_json& policy);

AvailabilityVerdict availability_verdict(const AvailabilityPolicy& policy, std::int64_t now);
std::optional<std::int64_t> next_opening(const AvailabilityPolicy& policy, std::int64_t now);
ReceivingStatus receiving_status(const AvailabilityPolicy& policy, bool receiver_paused, std::int64_t now);
// {"now", "reason" when present, "next" when not receiving and an opening is known}.
nlohmann::ordered_json receiving_status_json(const ReceivingStatus& status);

// "HH:MM" read loosely: bytes 1-2 hours, 4-5 minutes, a part that does not parse counts 0.
int parse_clock_minutes(std::string_view text);
// None for an unknown zone or a time outside about -9999..9999.
std::optional<LocalTime> local_time_in_zone(std::string_view zone, std::int64_t t);
std::optional<std::int64_t> zone_offset_minutes(std::string_view zone, std::int64_t t);
// Open when the zone cannot be read.
bool hours_open_at(const Hours& hours, std::int64_t t);

}  // namespace pellacrest::receiver
