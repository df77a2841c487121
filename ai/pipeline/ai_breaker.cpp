/*
 * Counts consecutive failures in an atomic and keeps the opening time under a mutex; a check reads
 * both and changes neither.
 */
#include "ai/pipeline/ai_breaker.hpp"

namespace pellacrest::ai {

AiBreaker::AiBreaker(std::string name_, std::chrono::milliseconds cool_down_, std::uint32_t threshold_,
                     BreakerClock clock_)
    : name(std::move(name_)), cool_down(cool_down_), threshold(threshold_ == 0 ? 1 : threshold_), clock(std::move(clock_)) {}

std::expected<void, AiError> breaker_check(const AiBreaker& b) {
  std::optional<std::chrono::steady_clock::time_point> opened;
  {
    std::lock_guard lock(b.opened_at_mutex);
    opened = b.opened_at;
  }
  if (opened && b.failures.load() >= b.threshold && b.clock() - *opened < b.cool_down) {
    return std::unexpected(AiError::breaker_open(b.name));
  }
  return {};
}

void breaker_record_failure(const AiBreaker& b) {
  const std::uint32_t count = b.failures.fetch_add(1) + 1;
  // The count survives the cool-down, so with a threshold of 3 a failed call after the pause makes
  // it 4 and opens the breaker again; only a success brings it back to 0.
  if (count < b.threshold) return;
  std::lock_guard lock(b.opened_at_mutex);
  b.opened_at = b.clock();
}

void breaker_record_success(const AiBreaker& b) {
  b.failures.exchange(0);
  std::lock_guard lock(b.opened_at_mutex);
  b.opened_at.reset();
}

}  // namespace pellacrest::ai
