// The assistant link's operations on its state in HubState: sessions, call windows, the last
// use of paired programs, starting and stopping the loopback listeners, the stored on/off
// setting and the status answer of the hub window. The link lock is only ever held for
// in-memory work: no store access, network wait or task join happens under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/poison_mutex.hpp"
#include "core/runtime.hpp"
#include "hub/assistant_link/assistant_link_state.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

inline constexpr std::uint64_t kSessionIdleMs = 3600000;
inline constexpr std::size_t kSessionLimit = 64;
inline constexpr std::uint64_t kRateWindowMs = 60000;
inline constexpr std::uint64_t kClientTouchSpacingMs = 60000;

core::PoisonMutex<AssistantLinkState>::Guard assistant_link_lock(HubState& hub);


AssistantLinkLimits assistant_link_limits(HubState& hub);

// A new session id (64 lower-case hex digits), or none when no random value could be made.
std::optional<std::string> assistant_session_new(HubState& hub, std::string_view protocol_version);

struct SessionSeen {
  std::optional<std::string> client_id;
  std::string protocol_version;
};
std::optional<SessionSeen> assistant_session_touch(HubState& hub, std::string_view session_id);
bool assistant_session_end(HubState& hub, std::string_view session_id);
// Binds a live session to a paired client; a session that is gone is left alone.
// True when the session still existed and is now the client's.
bool assistant_session_bind(HubState& hub, std::string_view session_id, std::string_view client_id);

bool assistant_rate_allow(HubState& hub, std::string_view key, std::uint64_t limit);

// Writes the client's last use back at most once a minute; a store failure is ignored.
core::Task<void> assistant_client_touch(HubStateHandle hub, StoredAssistantClient client);

// The same steps on the state itself at a given hub time (the operations above take the lock
// and the hub clock, then run these); tables test them at exact times.
void assistant_session_insert_at(AssistantLinkState& link, std::string id, std::string_view protocol_version,
                                 std::uint64_t now);
std::optional<SessionSeen> assistant_session_touch_at(AssistantLinkState& link, std::string_view session_id,
                                                      std::uint64_t now);
bool assistant_rate_allow_at(AssistantLinkState& link, std::string_view key, std::uint64_t limit, std::uint64_t now);
bool assistant_client_touch_due(const StoredAssistantClient& client, std::uint64_t now);
// {"active": true, "expiresAtMs"} while a code waits unused and unexpired and the link listens.
nlohmann::ordered_json assistant_pairing_status_at(const AssistantLinkState& link, std::uint64_t now);

void assistant_prune_idle(std::unordered_map<std::string, McpSession>& sessions, std::uint64_t now);
void assistant_prune_client(std::unordered_map<std::string, McpSession>& sessions, std::string_view client_id);

core::Task<HubResult> assistant_link_start(HubStateHandle hub);
// Aborts the accept loop and forgets the pairing code, sessions and windows. Off the runtime's
// threads it also waits (at most a few seconds) until the listeners are closed.
void assistant_link_stop(HubState& hub);
std::optional<std::uint16_t> assistant_link_port(HubState& hub);
core::Task<HubResult> assistant_link_setting_save(HubStateHandle hub, bool enabled);
core::Task<nlohmann::ordered_json> assistant_link_status(HubStateHandle hub);
std::string assistant_link_url(std::uint16_t port);

// The bridge's command line as an assistant program's configuration takes it: the absolute
// path of this program, then "mcp-stdio"; empty when the path is unknown or not UTF-8.
std::vector<std::string> assistant_stdio_command(HubState& hub);
// The same as one line for texts ("/usr/bin/pellacrest mcp-stdio"; a path with spaces or
// quotes is quoted for a shell); "pellacrest mcp-stdio" when the path is unknown.
std::string assistant_stdio_command_text(HubState& hub);

}  // namespace pellacrest::hub
