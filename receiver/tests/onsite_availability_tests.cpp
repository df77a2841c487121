/*
 * Checks how an availability policy and an instant become a verdict, a next opening and the
 * receiving status. Policies start as JSON and pass through the normaliser before they are judged,
 * and each instant is handed in as epoch milliseconds, so no result depends on when the tests run.
 * The last test covers the clock-text and time-zone helpers directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "receiver/onsite/api/availability.hpp"

namespace pellacrest::receiver {
namespace {

using Json = nlohmann::ordered_json;

// Local Europe/Berlin times as `TZ=Europe/Berlin date -d '…' +%s%3N` gives them.
constexpr std::int64_t kMon1659 = 1742831940000;  // 2025-03-24 16:59
constexpr std::int64_t kMon1700 = 1742832000000;
constexpr std::int64_t kTue0900 = 1742889600000;
constexpr std::int64_t kFri1800 = 1743181200000;  // 2025-03-28, before the spring change
// Only 62 hours after Friday 18:00, not the 63 a clock face suggests, because the spring change
// drops one. Adding whole days in milliseconds would land an hour late.
constexpr std::int64_t kMon0900Summer = 1743404400000;  // 2025-03-31, after it
constexpr std::int64_t kFri1800Oct = 1761321600000;   // 2025-10-24, before the autumn change
// 64 hours after the October Friday 18:00, since the autumn change repeats an hour.
constexpr std::int64_t kMon0900Winter = 1761552000000;
constexpr std::int64_t kFri2300 = 1743199200000;
constexpr std::int64_t kSat0159 = 1743209940000;
constexpr std::int64_t kSat0200 = 1743210000000;
constexpr std::int64_t kFri2159 = 1743195540000;
constexpr std::int64_t kFri2200April = 1743796800000;  // 2025-04-04, summer time

// Members of `extra` replace the defaults of the same name, and null `hours` means no restriction
// by time.
AvailabilityPolicy policy_with(Json hours, Json extra = Json::object()) {
  Json p = {{"reach", "everyone"}, {"pause", nullptr}, {"hours", std::move(hours)}, {"hoursMode", "soft"}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return normalize_availability_policy(p);
}

// Days count from 1 for Monday to 7 for Sunday.
Json weekdays_9_to_5(std::string zone = "Europe/Berlin") {
  return {{"zone", zone}, {"ranges", Json::array({{{"days", {1, 2, 3, 4, 5}}, {"from", "09:00"}, {"to", "17:00"}}})}};
}

TEST(OnsiteAvailability, VerdictsAndNextOpeningsTable) {
  const AvailabilityPolicy office = policy_with(weekdays_9_to_5());
  // A range whose end is before its start runs past midnight and belongs to the day it starts on,
  // so Saturday 01:59 is still covered by Friday.
  const AvailabilityPolicy night = policy_with(
      {{"zone", "Europe/Berlin"}, {"ranges", Json::array({{{"days", {5}}, {"from", "22:00"}, {"to", "02:00"}}})}});
  const AvailabilityPolicy empty_range = policy_with(
      {{"zone", "Europe/Berlin"}, {"ranges", Json::array({{{"days", {1, 2, 3, 4, 5, 6, 7}}, {"from", "10:00"}, {"to", "10:00"}}})}});
  // A zone that cannot be resolved leaves the receiver open instead of closing it for good.
  const AvailabilityPolicy unknown_zone = policy_with(weekdays_9_to_5("Mars/Olympus_Mons"));
  const AvailabilityPolicy traversal = policy_with(weekdays_9_to_5("../../../etc/passwd"));
  struct Case {
    const char* name;
    const AvailabilityPolicy* policy;
    std::int64_t now;
    bool open;
    std::string reason;
    std::optional<std::int64_t> next;
  };
  // The start of a range is included and its end is not: 16:59 is open, 17:00 is closed. From
  // Saturday 02:00 the next overnight opening is almost a week away and already in summer time.
  const Case cases[] = {
      {"Monday 16:59", &office, kMon1659, true, "", std::nullopt},
      {"Monday 17:00", &office, kMon1700, false, "outside_hours", kTue0900},
      {"Friday evening over the spring change", &office, kFri1800, false, "outside_hours", kMon0900Summer},
      {"Friday evening over the autumn change", &office, kFri1800Oct, false, "outside_hours", kMon0900Winter},
      {"Friday 23:00 overnight", &night, kFri2300, true, "", std::nullopt},
      {"Saturday 01:59 overnight", &night, kSat0159, true, "", std::nullopt},
      {"Saturday 02:00 overnight", &night, kSat0200, false, "outside_hours", kFri2200April},
      {"Friday 21:59 overnight", &night, kFri2159, false, "outside_hours", kFri2159 + 60000},
      {"equal ends never open", &empty_range, kMon1659, false, "outside_hours", std::nullopt},
      {"unknown zone is open", &unknown_zone, kMon1700, true, "", std::nullopt},
      {"a path is an unknown zone", &traversal, kMon1700, true, "", std::nullopt},
  };
  for (const Case& c : cases) {
    AvailabilityVerdict v = availability_verdict(*c.policy, c.now);
    EXPECT_EQ(v.open, c.open) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    // While the policy is open there is no next opening to report.
    EXPECT_EQ(next_opening(*c.policy, c.now), c.open ? std::nullopt : c.next) << c.name;
  }
}

TEST(OnsiteAvailability, PauseReachAndTheReceivingStatus) {
  const std::int64_t now = kMon1659;
  AvailabilityPolicy until = policy_with(nullptr, {{"pause", {{"until", now + 3600000}}}});
  EXPECT_EQ(availability_verdict(until, now).reason, "paused");
  EXPECT_EQ(next_opening(until, now), now + 3600000);
  // The pause is over at its `until` instant, not one millisecond later.
  EXPECT_TRUE(availability_verdict(until, now + 3600000).open);

  // An empty object is a pause without an end, unlike null, which is no pause, so no next opening
  // can be given.
  AvailabilityPolicy forever = policy_with(nullptr, {{"pause", Json::object()}});
  EXPECT_EQ(availability_verdict(forever, now).reason, "paused");
  EXPECT_EQ(next_opening(forever, now), std::nullopt);

  // Monday 16:59 is within office hours, so this shows that `reach` overrides them.
  AvailabilityPolicy nobody = policy_with(weekdays_9_to_5(), {{"reach", "nobody"}});
  EXPECT_EQ(availability_verdict(nobody, now).reason, "closed");
  EXPECT_EQ(next_opening(nobody, now), std::nullopt);

  AvailabilityPolicy office = policy_with(weekdays_9_to_5());
  EXPECT_EQ(receiving_status_json(receiving_status(office, false, kMon1700)).dump(),
            R"({"now":false,"reason":"outside_hours","next":1742889600000})");
  // The receiver's own pause wins during open hours and carries no `next`.
  EXPECT_EQ(receiving_status_json(receiving_status(office, true, kMon1659)).dump(), R"({"now":false,"reason":"paused"})");
  EXPECT_EQ(receiving_status_json(receiving_status(office, false, kMon1659)).dump(), R"({"now":true})");
}

TEST(OnsiteAvailability, PolicyReadingFallsBackToTheDefaults) {
  // Wrong types at the top or inside a member do not fail the reading. Hours with a numeric zone
  // are dropped whole.
  for (const Json& bad : {Json("x"), Json::array(), Json{{"reach", 5}}, Json{{"hours", {{"zone", 1}}}}}) {
    AvailabilityPolicy p = normalize_availability_policy(bad);
    EXPECT_EQ(p.reach, "everyone") << bad.dump();
    EXPECT_EQ(p.hoursMode, "soft") << bad.dump();
    EXPECT_FALSE(p.hours) << bad.dump();
    EXPECT_FALSE(p.pause) << bad.dump();
  }
  // Empty texts are treated like missing ones.
  AvailabilityPolicy blank = normalize_availability_policy({{"reach", ""}, {"hoursMode", ""}});
  EXPECT_EQ(blank.reach, "everyone");
  EXPECT_EQ(blank.hoursMode, "soft");
}

TEST(OnsiteAvailability, ClockTextsAndLocalTimesAtTheEdges) {
  EXPECT_EQ(parse_clock_minutes("09:30"), 570);
  // A text without the two-digit hour yields 0, not an error.
  EXPECT_EQ(parse_clock_minutes("9:00"), 0);
  // Unreadable minutes count as 0 and the hour is kept: 9 * 60 = 540.
  EXPECT_EQ(parse_clock_minutes("09:3x"), 540);
  // Neither the separator nor the ranges are checked, so this gives 1599, beyond the 1439 of a
  // real day.
  EXPECT_EQ(parse_clock_minutes("25.99"), 25 * 60 + 99);
  // 1969-12-31 23:59 UTC was a Wednesday; floor division keeps it in range.
  auto before = local_time_in_zone("UTC", -60000);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->weekday, 3);
  // One minute before the epoch is minute 23 * 60 + 59 of the previous day.
  EXPECT_EQ(before->minute_of_day, 1439);
  EXPECT_EQ(local_time_in_zone("Etc/UTC", 0)->weekday, 4);
  // Both limits are themselves accepted; one millisecond beyond either gives no local time.
  EXPECT_TRUE(local_time_in_zone("UTC", -377705023201000));
  EXPECT_TRUE(local_time_in_zone("UTC", 253402207200000));
  EXPECT_FALSE(local_time_in_zone("UTC", -377705023201001));
  EXPECT_FALSE(local_time_in_zone("UTC", 253402207200001));
  // Offsets are minutes east of UTC at the given instant, hence 60 in winter and 120 in summer.
  EXPECT_EQ(zone_offset_minutes("Europe/Berlin", kMon1659), 60);
  EXPECT_EQ(zone_offset_minutes("Europe/Berlin", kMon0900Summer), 120);
  EXPECT_FALSE(zone_offset_minutes("/etc/localtime", 0));
}

}  // namespace
}  // namespace pellacrest::receiver
