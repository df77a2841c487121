// The start-up update loop: a due-only update check, then an hour's sleep, for as long as the
// program runs. The check itself makes the hourly wake-ups cheap: it sends a request only once
// the last successful check is a day old, and never while another check runs.
#pragma once

#include <cstdint>

#include "receiver/receiver_state.hpp"
#include "core/runtime.hpp"

namespace pellacrest::receiver {

inline constexpr std::int64_t kUpdateLoopSleepMs = 3600000;

// Never ends on its own; it stops when its task is aborted or its sleeper throws.
core::Task<void> update_check_loop(ReceiverHandle rx);

}  // namespace pellacrest::receiver
