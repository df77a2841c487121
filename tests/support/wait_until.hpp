// Polling for a condition another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace pellacrest::testing {

// Looks at `ready` every `every` until it holds or `limit` is up; the last look counts.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return ready();
}

}  // namespace pellacrest::testing
