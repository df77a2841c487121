// How the background sync of the accounts paces itself: the pause after a good pass, the cap
// of the pause after failures, the most batches one pass runs, whether tasks start at all, and
// the least spacing between two tries of one skipped message. Start-up gives the defaults.
#pragma once

#include <chrono>
#include <cstdint>

namespace pellacrest::hub {

struct SyncSettings {
  std::chrono::milliseconds base_delay{60'000};
  std::chrono::milliseconds max_delay{900'000};
  std::uint64_t cycle_limit = 40;  // a pass treats 0 as 1
  bool tasks_enabled = true;
  std::chrono::milliseconds skipped_retry_spacing{600'000};
};

// base after no failure; base x 2^min(failures, 16) after failures, at most cap (also when the
// product would overflow).
std::chrono::milliseconds sync_backoff_delay(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                                             std::uint32_t failures);

}  // namespace pellacrest::hub
