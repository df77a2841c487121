// WebSocket framing as the on-site server speaks it (server frames unmasked, never
// fragmented), the frames a connection queues, and the credential its upgrade target carries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "receiver/onsite/server/session_registry.hpp"
#include "receiver/onsite/ws/ws_credential.hpp"

namespace pellacrest::receiver {

inline constexpr std::size_t kWsMaxMessageBytes = 262144;
inline constexpr std::size_t kWsMaxControlBytes = 125;
inline constexpr std::uint64_t kWsMaxQueuedTextBytes = 1048576;

enum class WsOpcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct OutgoingFrame {
  enum class Kind { text, ping, pong, close_with_reason, close };
  Kind kind = Kind::text;
  std::string payload;  // ping/pong bytes, or the close reason
  std::uint16_t code = 0;
  std::shared_ptr<const std::string> text;  // a text frame's message, shared by all its recipients
};

// FIN, the opcode, the unmasked length and the payload, appended to `out`: queued frames go out
// in one buffer without a copy each.
void ws_append_frame(std::string& out, WsOpcode opcode, std::string_view payload);
void ws_append(std::string& out, const OutgoingFrame& frame);

// What the desktop itself, a link session or an anonymous phone presents.
struct WsCredentialInputs {
  std::string receiver_token;  // this start's hub_receiver_token
  std::string device_id;
  std::string org;
  OnsiteSessionRegistry* sessions = nullptr;
};
std::optional<WsCredential> ws_credential_from_target(std::string_view target, const WsCredentialInputs& inputs);

}  // namespace pellacrest::receiver
