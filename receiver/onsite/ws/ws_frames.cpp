/*
 * Encodes outgoing WebSocket frames into a byte buffer and works out who a connecting client is
 * from its request target. Encoding only appends, so a caller can gather several frames before one
 * write. The credential check tries the desktop's token, then a registered session, then the
 * anonymous flag, and gives none when nothing fits.
 */
#include "receiver/onsite/ws/ws_frames.hpp"

#include <vector>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/url.hpp"
#include "receiver/onsite/server/request.hpp"

namespace pellacrest::receiver {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> first_value(const Pairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return v;
  return std::nullopt;
}

// Copies the id and rooms at lookup, so a later prune of the registry does not change a credential
// already issued.
std::optional<WsCredential> session_credential(OnsiteSessionRegistry* sessions, const std::string& token) {
  if (!sessions) return std::nullopt;
  auto found = sessions->find(token);
  if (!found) return std::nullopt;
  WsCredential cred;
  cred.kind = WsCredential::Kind::session;
  cred.session_id = found->session_id;
  cred.rooms = found->rooms;
  return cred;
}

}  // namespace

// The length takes the shortest of three forms, high byte first. A 200-byte text starts 0x81, 126,
// 0x00, 0xC8; for 70000 bytes, 127 is followed by 00 00 00 00 00 01 11 70.
void ws_append_frame(std::string& out, WsOpcode opcode, std::string_view payload) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
}

void ws_append(std::string& out, const OutgoingFrame& frame) {
  switch (frame.kind) {
    // A text frame without a message is sent as an empty one.
    case OutgoingFrame::Kind::text: return ws_append_frame(out, WsOpcode::text, frame.text ? *frame.text : std::string_view());
    case OutgoingFrame::Kind::ping: return ws_append_frame(out, WsOpcode::ping, frame.payload);
    case OutgoingFrame::Kind::pong: return ws_append_frame(out, WsOpcode::pong, frame.payload);
    case OutgoingFrame::Kind::close_with_reason:
    case OutgoingFrame::Kind::close: {
      // A close body starts with the code, high byte first, so 1000 is 03 E8. The plain close kind
      // sends no reason even if the payload is set.
      std::string body;
      body.push_back(static_cast<char>(frame.code >> 8));
      body.push_back(static_cast<char>(frame.code & 0xFF));
      if (frame.kind == OutgoingFrame::Kind::close_with_reason) body += frame.payload;
      return ws_append_frame(out, WsOpcode::close, body);
    }
  }
}

std::optional<WsCredential> ws_credential_from_target(std::string_view target, const WsCredentialInputs& inputs) {
  auto url = resolve_request_target(target);
  if (!url) return std::nullopt;
  const Pairs pairs = core::form_urlencoded_pairs(url->query().value_or(""));
  // An empty receiver token matches nothing, so an empty "dt" cannot pass as the desktop. Sizes
  // are compared first, then the contents in constant time. A wrong "dt" is not final; the other
  // parameters are still tried.
  if (auto dt = first_value(pairs, "dt"); dt && !inputs.receiver_token.empty() && dt->size() == inputs.receiver_token.size() &&
                                          core::constant_time_equal(core::as_bytes(*dt), core::as_bytes(inputs.receiver_token))) {
    WsCredential cred;
    cred.kind = WsCredential::Kind::receiver;
    cred.device = inputs.device_id;
    cred.org = inputs.org;
    return cred;
  }
  std::optional<std::string> token = first_value(pairs, "session");
  if (!token) token = first_value(pairs, "token");
  if (token)
    if (auto cred = session_credential(inputs.sessions, *token)) return cred;

  // The raw query once more, as typed.
  std::string_view raw = target;
  std::size_t q = raw.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view{} : raw.substr(q + 1);
  if (std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  const Pairs raw_pairs = core::form_urlencoded_pairs(query);
  // A "session" in the raw query settles the result, so "?session=old&anon=1" with an unknown
  // session is refused instead of becoming anonymous. An unknown "token" does not stop the
  // anonymous check.
  if (auto session = first_value(raw_pairs, "session")) return session_credential(inputs.sessions, *session);
  if (first_value(raw_pairs, "anon") == "1") return WsCredential{};
  return std::nullopt;
}

}  // namespace pellacrest::receiver
