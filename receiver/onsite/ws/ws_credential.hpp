// The credential a room-hub connection presents, read from its upgrade request's query: the
// desktop itself (its device and organisation), a link session with the rooms it admits, or an
// anonymous phone.
#pragma once

#include <string>
#include <vector>

namespace pellacrest::receiver {

struct WsCredential {
  enum class Kind { receiver, session, anon };
  Kind kind = Kind::anon;
  // receiver: the desktop's device id and its paired organisation.
  std::string device;
  std::string org;
  // session: the link session and the room ids it admits.
  std::string session_id;
  std::vector<std::string> rooms;
};

}  // namespace pellacrest::receiver
