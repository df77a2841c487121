/*
 * Decides from a policy and a Unix millisecond time whether files are received now, and looks up
 * to a week ahead for the next opening. A zone lookup feeds local_time_in_zone, which turns an
 * instant into a weekday and minute; hours_open_at tests those against the ranges, and
 * next_opening uses it to confirm candidate starts. receiving_status joins the verdict with that
 * search, and receiving_status_json writes the result. The current time is passed in by the
 * caller, so the same inputs can be replayed.
 */
#include "receiver/onsite/api/availability.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <date/tz.h>

#include "core/text.hpp"

namespace pellacrest::receiver {

namespace {

constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kMinuteMs = 60000;
constexpr std::int64_t kWeekMs = 7 * kDayMs;
constexpr std::int64_t kEarliestMs = -377705023201000;
constexpr std::int64_t kLatestMs = 253402207200000;

// C++ division truncates toward zero, so an inexact negative quotient is lowered by one: -1 by
// kDayMs gives -1, not 0. Instants before 1970 thus land in the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// The UTC names answer without the time-zone database. For others locate_zone throws on an unknown
// name, and the catch turns that into none.
std::optional<std::int64_t> zone_offset_seconds(std::string_view zone, std::int64_t t) {
  if (zone == "UTC" || zone == "Etc/UTC" || zone == "Etc/Universal") return 0;
  try {
    const date::time_zone* tz = date::locate_zone(std::string(zone));
    date::sys_seconds at{std::chrono::seconds(floor_div(t, 1000))};
    return tz->get_info(at).offset.count();
  } catch (...) {
    return std::nullopt;  // unknown zone
  }
}

int parse_two(std::string_view text, std::size_t at) {
  if (text.size() < at + 2) return 0;
  auto parsed = core::parse_i32_decimal(text.substr(at, 2));
  return parsed ? *parsed : 0;
}

bool has_day(const HourRange& range, int day) {
  return std::find(range.days.begin(), range.days.end(), static_cast<std::uint8_t>(day)) != range.days.end();
}

bool pause_in_force(const AvailabilityPolicy& policy, std::int64_t now) {
  return policy.pause && (!policy.pause->until || *policy.pause->until > now);
}

}  // namespace

// Byte 2 is not looked at: "08:30" gives 8 * 60 + 30 = 510, and "08" gives 480.
int parse_clock_minutes(std::string_view text) { return parse_two(text, 0) * 60 + parse_two(text, 3); }

std::optional<LocalTime> local_time_in_zone(std::string_view zone, std::int64_t t) {
  if (t < kEarliestMs || t > kLatestMs) return std::nullopt;
  auto offset = zone_offset_seconds(zone, t);
  if (!offset) return std::nullopt;
  const std::int64_t local = t + *offset * 1000;
  LocalTime out;
  out.minute_of_day = static_cast<int>(floor_mod(local, kDayMs) / kMinuteMs);
  // Day 0, 1 January 1970, was a Thursday: (0 + 3) mod 7 + 1 = 4. Day -4 gives -1 mod 7 + 1 = 7, a
  // Sunday.
  out.weekday = static_cast<int>(floor_mod(floor_div(local, kDayMs) + 3, 7) + 1);
  out.local_minutes = floor_div(local, kMinuteMs);
  return out;
}

std::optional<std::int64_t> zone_offset_minutes(std::string_view zone, std::int64_t t) {
  auto local = local_time_in_zone(zone, t);
  if (!local) return std::nullopt;
  return local->local_minutes - floor_div(t, kMinuteMs);
}

bool hours_open_at(const Hours& hours, std::int64_t t) {
  auto local = local_time_in_zone(hours.zone, t);
  if (!local) return true;
  const int w = local->weekday;
  const int m = local->minute_of_day;
  // A range past midnight belongs to the day it starts on, so early hours are matched against
  // yesterday; Monday's yesterday is 7.
  const int p = w == 1 ? 7 : w - 1;
  for (const HourRange& range : hours.ranges) {
    const int f = parse_clock_minutes(range.from);
    const int to = parse_clock_minutes(range.to);
    // Equal ends mean an empty range, not a whole day; "00:00" to "24:00" gives 0 to 1440 and
    // covers one.
    if (f == to) continue;
    // Day 5 from 22:00 to 02:00 is f = 1320, to = 120: Friday 23:00 (m = 1380) matches through w,
    // Saturday 01:00 (m = 60) through p = 5.
    if (f < to) {
      if (has_day(range, w) && f <= m && m < to) return true;
    } else if ((has_day(range, w) && m >= f) || (has_day(range, p) && m < to)) {
      return true;
    }
  }
  return false;
}

AvailabilityPolicy normalize_availability_policy(const nlohmann::ordered_json& policy) {
  auto read = org_policy_brief_from_json(policy);
  AvailabilityPolicy out;
  if (read) out = std::move(*read);
  else out = AvailabilityPolicy{};
  if (out.reach.empty()) out.reach = "everyone";
  if (out.hoursMode.empty()) out.hoursMode = "soft";
  return out;
}

// The first reason wins, so a pause hides the others. Hours close the verdict whatever hoursMode
// says; weighing soft against hard is left to the caller.
AvailabilityVerdict availability_verdict(const AvailabilityPolicy& policy, std::int64_t now) {
  if (pause_in_force(policy, now)) return {false, "paused"};
  if (policy.reach == "nobody") return {false, "closed"};
  if (policy.hours && !hours_open_at(*policy.hours, now)) return {false, "outside_hours"};
  return {true, ""};
}

std::optional<std::int64_t> next_opening(const AvailabilityPolicy& policy, std::int64_t now) {
  if (policy.reach == "nobody") return std::nullopt;
  std::int64_t s = now;
  if (policy.pause) {
    if (!policy.pause->until) return std::nullopt;
    // Nothing can open before the pause ends, so the search starts there; if the hours are open at
    // that moment, it is itself the answer.
    if (*policy.pause->until > now) s = *policy.pause->until;
  }
  if (!policy.hours || hours_open_at(*policy.hours, s)) {
    if (s != now) return s;
    return std::nullopt;
  }
  const Hours& hours = *policy.hours;
  const std::int64_t end = s + kWeekMs;

  // Stretches of one UTC offset across the week, each change found to the minute.
  struct Segment {
    std::int64_t start;
    std::int64_t offset;
  };
  auto first = zone_offset_minutes(hours.zone, s);
  if (!first) return std::nullopt;
  std::vector<Segment> segments{{s, *first}};
  std::int64_t prev_t = s;
  std::int64_t prev_o = *first;
  for (int day = 1; day <= 7; ++day) {
    const std::int64_t t = std::min(s + day * kDayMs, end);
    auto o = zone_offset_minutes(hours.zone, t);
    if (!o) return std::nullopt;
    if (*o != prev_o) {
      std::int64_t lo = prev_t, hi = t;
      // lo keeps the previous offset and hi a different one throughout, so the change stays
      // between them; a day shrinks to under a minute in 11 halvings.
      while (hi - lo > kMinuteMs) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        auto mo = zone_offset_minutes(hours.zone, mid);
        if (!mo) return std::nullopt;
        if (*mo == prev_o) lo = mid;
        else hi = mid;
      }
      segments.push_back({hi, *o});
    }
    prev_t = t;
    prev_o = *o;
  }

  std::optional<std::int64_t> best;
  auto consider = [&](std::int64_t c) {
    if (c > s && c <= end && (!best || c < *best) && hours_open_at(hours, c)) best = c;
  };
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::int64_t a = segments[i].start;
    // The last stretch runs a minute past `end` so that `c < b` keeps an opening exactly a week
    // on; `consider` refuses anything later.
    const std::int64_t b = i + 1 < segments.size() ? segments[i + 1].start : s + kWeekMs + kMinuteMs;
    const std::int64_t o_ms = segments[i].offset * kMinuteMs;
    // A clock change can itself open: when 02:00 jumps to 03:00 over a 02:30 start, no instant
    // reads 02:30.
    if (i > 0) consider(a);
    for (std::int64_t d = floor_div(a + o_ms, kDayMs); d <= floor_div(b + o_ms, kDayMs); ++d) {
      for (const HourRange& range : hours.ranges) {
        // Local start back to UTC: 09:00 at offset 120 gives 540 - 120 = 420, or 07:00 UTC. The
        // range's days are left to hours_open_at in `consider`.
        const std::int64_t c = d * kDayMs + parse_clock_minutes(range.from) * kMinuteMs - o_ms;
        if (c >= a && c < b) consider(c);
      }
    }
  }
  return best;
}

ReceivingStatus receiving_status(const AvailabilityPolicy& policy, bool receiver_paused, std::int64_t now) {
  ReceivingStatus status;
  // The receiver's own pause outranks the policy and has no known end, so `next` stays empty.
  if (receiver_paused) {
    status.reason = "paused";
    return status;
  }
  AvailabilityVerdict verdict = availability_verdict(policy, now);
  if (verdict.open) {
    status.now = true;
    return status;
  }
  status.reason = verdict.reason;
  status.next = next_opening(policy, now);
  return status;
}

nlohmann::ordered_json receiving_status_json(const ReceivingStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["now"] = status.now;
  if (status.reason) out["reason"] = *status.reason;
  if (!status.now && status.next) out["next"] = *status.next;
  return out;
}

}  // namespace pellacrest::receiver
