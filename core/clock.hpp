// Wall-clock time in Unix milliseconds, the one time stamp every record and log line uses.
// Tests can pin the clock through the seam below instead of sleeping.
#pragma once

#include <cstdint>

namespace pellacrest::core {

// Milliseconds since 1970-01-01T00:00:00Z (system clock; may step when the OS clock is set).
std::int64_t now_unix_ms();

// Test seam: while set, now_unix_ms() answers fn(). Pass nullptr to go back to the real clock.
using ClockSource = std::int64_t (*)();
void set_clock_source_for_testing(ClockSource fn);

}  // namespace pellacrest::core
