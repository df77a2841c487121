// The room hub of the on-site server: the in-memory meeting point where phones (over
// WebSocket) and the desktop's own receiving engine (over loopback legs) join rooms and pass
// opaque blobs to each other. It keeps no files and no history. One mutex guards the whole
// hub; every operation below runs with it held, and calls the connections' sinks while it is
// held (a sink never calls back into the hub).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/poison_mutex.hpp"
#include "receiver/onsite/hub/ids.hpp"
#include "receiver/onsite/ws/ws_credential.hpp"

namespace pellacrest::receiver {

// A message as the hub hands it out: built once, and every recipient's queue holds the same text.
using HubText = std::shared_ptr<const std::string>;

// What every hub connection provides. Neither call may block.
class HubSink {
 public:
  virtual ~HubSink() = default;
  virtual void send_text(HubText text) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
};

struct HubMembership {
  std::string room;
  std::string device;
  std::string role;
  std::string mode;
  std::int64_t since = 0;
};

struct HubConnection {
  std::string address;
  std::string target;
  std::deque<std::int64_t> window;
  std::vector<std::int64_t> own_strikes;
  std::optional<HubMembership> membership;
  std::optional<WsCredential> credential;
  std::shared_ptr<HubSink> sink;
  std::int64_t connected_at = 0;
  std::int64_t last_activity = 0;
  RoomLimits limits;
  std::uint64_t doorbell_requests = 0;
};

struct HubRoom {
  std::vector<std::string> members;                       // device ids in join order
  std::unordered_map<std::string, std::string> by_device;  // device id -> connection id
};

struct OnsiteHubConfig {
  std::vector<nlohmann::ordered_json> ice_servers;
  std::function<std::int64_t()> clock;
  std::int64_t join_timeout_ms = 15000;
  std::int64_t idle_timeout_ms = 600000;
  std::size_t connections_per_address = 32;
  // The credential a request target carries, or none.
  std::function<std::optional<WsCredential>(std::string_view target)> credential_check;
  // Whether a join (room, credential, device) is refused because the receiver is paused.
  std::function<bool(std::string_view room, const std::optional<WsCredential>&, std::string_view device)> pause_test;
};

struct OnsiteHub {
  std::optional<std::int64_t> last_sweep;
  std::vector<std::string> connection_order;
  std::vector<std::string> room_order;
  std::vector<nlohmann::ordered_json> ice_servers;
  std::unordered_map<std::string, HubConnection> connections;
  std::unordered_map<std::string, std::vector<std::int64_t>> strikes;  // "room|device" -> times
  std::unordered_map<std::string, HubRoom> rooms;
  std::unordered_map<std::string, std::size_t> per_address;
  std::function<std::int64_t()> clock;
  std::int64_t join_timeout_ms = 15000;
  std::int64_t idle_timeout_ms = 600000;
  std::size_t connections_per_address = 32;
  std::function<std::optional<WsCredential>(std::string_view)> credential_check;
  std::function<bool(std::string_view, const std::optional<WsCredential>&, std::string_view)> pause_test;
  std::uint64_t counter = 0;
};

using SharedOnsiteHub = std::shared_ptr<core::PoisonMutex<OnsiteHub>>;

OnsiteHub hub_state_new(OnsiteHubConfig config);

// Admits a connection and gives its id ("c1", "c2", ...). A connection over the per-address
// limit is refused at once (error, removed, closed 1008 "rate_limited") and still gets an id.
std::string onsite_hub_admit(OnsiteHub& hub, std::shared_ptr<HubSink> sink, std::string address, std::string target);
// One complete text message of a connection.
void onsite_hub_on_text(OnsiteHub& hub, const std::string& id, std::string_view text);
// A binary message arrived (never looked at: refused).
void onsite_hub_on_binary(OnsiteHub& hub, const std::string& id);
// The connection's transport ended.
void onsite_hub_disconnect(OnsiteHub& hub, const std::string& id);
// The once-a-second check: strike expiry, idle members and connections that never joined.
void onsite_hub_sweep(OnsiteHub& hub);
// Removes every connection, then closes its sink with `code` and `reason`.
void onsite_hub_close_all(OnsiteHub& hub, std::uint16_t code, std::string_view reason);

void onsite_hub_join(OnsiteHub& hub, const std::string& id, const nlohmann::ordered_json& message, std::int64_t now);
bool onsite_hub_rate_check(OnsiteHub& hub, const std::string& id, std::int64_t now);
void onsite_hub_send(OnsiteHub& hub, const std::string& id, const nlohmann::ordered_json& value);
void onsite_hub_warn(OnsiteHub& hub, const std::string& id, std::string_view code, std::string_view message);
void onsite_hub_drop(OnsiteHub& hub, const std::string& id, std::string_view code, std::string_view message);
void onsite_hub_remove(OnsiteHub& hub, const std::string& id);
void onsite_hub_ensure_room(OnsiteHub& hub, const std::string& room);
bool onsite_hub_visible(const HubMembership& recipient, const HubMembership& subject);

// {"device", "role", "since"} of a membership.
nlohmann::ordered_json peer_info_json(const HubMembership& membership);

}  // namespace pellacrest::receiver
