// One circuit breaker per AI slot: after `threshold` consecutive failures it refuses calls for
// `cool_down`, then lets calls through again; the first success closes it. The clock is
// monotonic and injectable so tests step time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ai/pipeline/ai_error.hpp"

namespace pellacrest::ai {

using BreakerClock = std::function<std::chrono::steady_clock::time_point()>;

struct AiBreaker {
  // A threshold of 0 acts as 1. The breaker starts closed.
  AiBreaker(std::string name, std::chrono::milliseconds cool_down, std::uint32_t threshold,
            BreakerClock clock = [] { return std::chrono::steady_clock::now(); });
  AiBreaker(const AiBreaker&) = delete;
  AiBreaker& operator=(const AiBreaker&) = delete;

  const std::string name;
  const std::chrono::nanoseconds cool_down;
  // The breaker lives inside shared, otherwise read-only engines; only these two change.
  mutable std::mutex opened_at_mutex;
  mutable std::optional<std::chrono::steady_clock::time_point> opened_at;  // guarded by opened_at_mutex
  const std::uint32_t threshold;
  mutable std::atomic<std::uint32_t> failures{0};
  const BreakerClock clock;
};

// The breaker-open error (carrying the name) while open; success otherwise.
std::expected<void, AiError> breaker_check(const AiBreaker& breaker);
// Counts one failure; at or above the threshold (re)starts the cool-down.
void breaker_record_failure(const AiBreaker& breaker);
void breaker_record_success(const AiBreaker& breaker);

}  // namespace pellacrest::ai
