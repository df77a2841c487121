// The assistant link's in-memory state that HubState keeps behind its own lock: the running
// listener, the waiting pairing code, the MCP sessions, the per-minute call windows and the
// code of the last failed start. Plain records; the operations are in assistant_link.hpp.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pellacrest::hub {

struct McpSession {
  std::string protocol_version;
  std::optional<std::string> client_id;  // set once the pair tool binds the session
  std::uint64_t last_used_at_ms = 0;
};

struct LinkPairingCode {
  std::string code;  // 8 decimal digits
  std::uint64_t expires_at_ms = 0;
  std::uint32_t attempts = 0;
  bool used = false;
};

// Owned by the accept loop; lets a stop wait until the loop has closed its listeners.
struct LinkLoopEnd;

struct LinkListener {
  std::vector<std::string> addresses;  // "127.0.0.1:14211", then "[::1]:14211" when bound
  std::string task_name;               // the accept loop's name in the runtime's task table
  std::uint16_t port = 0;
  std::shared_ptr<LinkLoopEnd> loop_end;
};

// Fixed for the run; tests set the port to 0 and read the bound one back.
struct AssistantLinkLimits {
  std::uint64_t per_client_per_minute = 60;
  std::uint64_t unpaired_per_minute = 20;
  std::uint16_t port = 14211;
};

struct AssistantLinkState {
  AssistantLinkLimits limits;
  std::optional<LinkListener> listener;  // present exactly while the link listens
  std::optional<LinkPairingCode> pairing_code;
  std::unordered_map<std::string, McpSession> sessions;
  std::unordered_map<std::string, std::deque<std::uint64_t>> rate_windows;
  const char* error_code = nullptr;  // "port_in_use" or "link_unavailable" after a failed start
  // The program the bridge texts name; the running one unless a test names the real program
  // from a test binary.
  std::optional<std::string> stdio_program;
};

}  // namespace pellacrest::hub
