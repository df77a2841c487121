/*
 * Turns a failure count into a doubling pause with a ceiling, testing for 64-bit overflow before
 * it multiplies.
 */
#include "hub/runtime/sync_settings.hpp"

#include <algorithm>
#include <limits>

namespace pellacrest::hub {

std::chrono::milliseconds sync_backoff_delay(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                                             std::uint32_t failures) {
  if (failures == 0) return base;
  const auto factor = std::int64_t{1} << std::min<std::uint32_t>(failures, 16);
  const std::int64_t b = base.count();
  if (b > std::numeric_limits<std::int64_t>::max() / factor) return cap;
  const std::chrono::milliseconds product{b * factor};
  // With the default settings, three failures give 480'000 ms, while four make 960'000 and return
  // the 900'000 cap.
  return product > cap ? cap : product;
}

}  // namespace pellacrest::hub
