/*
 * Stores sessions by token in one locked table, taking creation times from the supplied clock.
 * Lookups return copies, which stay valid after the lock is released. When the lock yields no
 * guard, recording and pruning do nothing and reads report nothing found.
 */
#include "receiver/onsite/server/session_registry.hpp"

#include <utility>

namespace pellacrest::receiver {

namespace {
constexpr std::int64_t kSessionLifeMs = 86400000;
}

void OnsiteSessionRegistry::record(const std::string& token, std::string session_id, std::vector<std::string> rooms) {
  const std::int64_t now = clock_();
  auto guard = entries_.lock();
  if (!guard) return;
  (**guard)[token] = OnsiteSession{std::move(session_id), std::move(rooms), now};
}

std::optional<OnsiteSession> OnsiteSessionRegistry::find(const std::string& token) {
  auto guard = entries_.lock();
  if (!guard) return std::nullopt;
  auto it = (*guard)->find(token);
  if (it == (*guard)->end()) return std::nullopt;
  return it->second;
}

void OnsiteSessionRegistry::prune() {
  const std::int64_t bound = clock_() - kSessionLifeMs;
  auto guard = entries_.lock();
  if (!guard) return;
  // An entry exactly one day old stays: with now at 86400500 the bound is 500, so created_at 500
  // is kept and 499 is removed.
  std::erase_if(**guard, [&](const auto& entry) { return entry.second.created_at < bound; });
}

std::size_t OnsiteSessionRegistry::size() {
  auto guard = entries_.lock();
  return guard ? (*guard)->size() : 0;
}

}  // namespace pellacrest::receiver
