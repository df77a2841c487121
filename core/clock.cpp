/*
 * Answers the time from an atomically swapped function pointer when one is set, else from the
 * system clock cut to whole milliseconds.
 */
#include "core/clock.hpp"

#include <atomic>
#include <chrono>

namespace pellacrest::core {

namespace {
std::atomic<ClockSource> g_source{nullptr};
}

std::int64_t now_unix_ms() {
  if (ClockSource fn = g_source.load(std::memory_order_acquire)) return fn();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void set_clock_source_for_testing(ClockSource fn) { g_source.store(fn, std::memory_order_release); }

}  // namespace pellacrest::core
