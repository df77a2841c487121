// One link session the on-site API opened for a phone: its inbox room and the doorbell room
// of the organisation, valid for a day.
#pragma once

#include <cstdint>
#include <string>

namespace pellacrest::receiver {

struct LinkSession {
  std::string sessionId;
  std::string sessionToken;
  std::string room;
  std::string doorbell;
  std::int64_t createdAt = 0;
};

}  // namespace pellacrest::receiver
