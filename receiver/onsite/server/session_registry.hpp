// The session tokens the on-site API handed out, with the rooms each admits; the WebSocket
// credential check reads it, the maintenance tick prunes it after a day.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/poison_mutex.hpp"

namespace pellacrest::receiver {

struct OnsiteSession {
  std::string session_id;
  std::vector<std::string> rooms;
  std::int64_t created_at = 0;
};

class OnsiteSessionRegistry {
 public:
  explicit OnsiteSessionRegistry(std::function<std::int64_t()> clock) : clock_(std::move(clock)) {}

  // Inserts or replaces; created now. A poisoned table records nothing.
  void record(const std::string& token, std::string session_id, std::vector<std::string> rooms);
  std::optional<OnsiteSession> find(const std::string& token);
  // Removes entries created before now - 24 h.
  void prune();
  std::size_t size();

 private:
  std::function<std::int64_t()> clock_;
  core::PoisonMutex<std::unordered_map<std::string, OnsiteSession>> entries_;
};

}  // namespace pellacrest::receiver
