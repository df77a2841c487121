// What the receiver holds of on-site mode, as small interfaces: the running server, the hub core
// of the engine's legs and the host-phone pairing (built in receiver/onsite); the machine's LAN
// addresses come from receiver/onsite/server/lan.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/onsite/server/lan.hpp"
#include "receiver/store/receiver_store.hpp"
#include "receiver/types/desktop_state.hpp"
#include "receiver/types/org_cache.hpp"

namespace pellacrest::receiver {

struct LegEvent {
  enum class Kind { frame, close };
  Kind kind = Kind::frame;
  std::string text;        // frame
  std::uint16_t code = 0;  // close
  std::string reason;      // close
};

class LegCallback {
 public:
  virtual ~LegCallback() = default;
  // Called from the hub's connection tasks, possibly before leg_open has returned.
  virtual void on_leg_event(const LegEvent& event) = 0;
};

// Leg operations fail only with "lock poisoned" (the hub's or the legs' lock).
class HubCore {
 public:
  virtual ~HubCore() = default;
  virtual std::expected<std::uint64_t, std::string> leg_open(std::shared_ptr<LegCallback> callback) = 0;
  // False when the leg is unknown or closed, or the text was too big (which closes the leg).
  virtual std::expected<bool, std::string> leg_send_text(std::uint64_t leg, std::string text) = 0;
  // A binary frame from the leg (its bytes are not handed on); true when the leg exists.
  virtual std::expected<bool, std::string> leg_send_binary(std::uint64_t leg) = 0;
  virtual std::expected<void, std::string> leg_close(std::uint64_t leg) = 0;
  virtual void close_all_legs() = 0;
  // The room of an on-site session, when the hub knows the session.
  virtual std::optional<std::string> session_room(std::string_view session_id) = 0;
};

// The running on-site server, kept in the receiver state while it runs.
class OnsiteServer {
 public:
  virtual ~OnsiteServer() = default;
  virtual std::shared_ptr<HubCore> hub_core() = 0;
  // Stops the accept loop and closes the hub's connections with 1001 "going_away".
  virtual void shutdown() = 0;
  // The hourly refresh hands the server its new organisation cache.
  virtual void org_view_replace(const OrgCache&) {}
};

struct HostAction {
  enum class Kind { pair, answer, stop, failure };
  Kind kind = Kind::stop;
  std::string pair_id;                // pair
  std::string secret;                 // pair
  bool accept = false;                // answer
  std::optional<std::string> device;  // answer
  std::string code;                   // failure
};

using HostActions = std::expected<std::vector<HostAction>, std::string>;

// The host-phone pairing state. Every call runs under the receiver lock; a failure is a code.
class HostPhonePairing {
 public:
  virtual ~HostPhonePairing() = default;
  virtual PairingState pairing() const = 0;
  virtual bool has_pending() const = 0;
  // At start: drops a host pair secret that never got its guest (unless the configuration
  // names a paired mode) and saves the secrets.
  virtual void load(ReceiverStore& store) = 0;
  // The window's "hostPhone", "answerCompare" and "cancelPairing".
  virtual HostActions start(ReceiverStore& store, const StoredIdentity& identity, std::string_view web_origin,
                            std::int64_t now_ms) = 0;
  virtual HostActions answer(ReceiverStore& store, const StoredIdentity& identity, std::string_view web_origin,
                             std::int64_t now_ms, bool matches) = 0;
  virtual HostActions cancel(ReceiverStore& store) = 0;
  // The engine's "engine.started" and its "hostpair.*" events.
  virtual HostActions resume(ReceiverStore& store, const StoredIdentity& identity, std::string_view web_origin,
                             std::int64_t now_ms) = 0;
  virtual HostActions on_event(ReceiverStore& store, const StoredIdentity& identity, std::string_view web_origin,
                               std::int64_t now_ms, std::string_view event, const nlohmann::ordered_json& data) = 0;
};

}  // namespace pellacrest::receiver
