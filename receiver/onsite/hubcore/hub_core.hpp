// The engine's loopback legs into the room hub: each leg is a hub connection from "127.0.0.1"
// with the receiver's own credential, whose frames travel as application commands and pushes.
// The legs table has its own lock, never held together with the hub's.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/poison_mutex.hpp"
#include "receiver/onsite/hub/onsite_hub.hpp"
#include "receiver/onsite_seams.hpp"

namespace pellacrest::receiver {

inline constexpr std::size_t kLegMaxTextBytes = 262144;

class LoopbackHubCore final : public HubCore {
 public:
  using SessionRoom = std::function<std::optional<std::string>(std::string_view session_id)>;
  // `token` is the start's hub_receiver_token, presented by every leg.
  LoopbackHubCore(std::string token, SharedOnsiteHub hub, SessionRoom session_room);

  std::expected<std::uint64_t, std::string> leg_open(std::shared_ptr<LegCallback> callback) override;
  std::expected<bool, std::string> leg_send_text(std::uint64_t leg, std::string text) override;
  std::expected<bool, std::string> leg_send_binary(std::uint64_t leg) override;
  std::expected<void, std::string> leg_close(std::uint64_t leg) override;
  void close_all_legs() override;
  std::optional<std::string> session_room(std::string_view session_id) override;
  // Empties the table without telling the hub (its connections are gone already).
  void forget_legs();

 private:
  struct LegEntry {
    std::string connection;
    std::shared_ptr<std::atomic<bool>> closed;
    std::shared_ptr<LegCallback> callback;
  };
  // The leg's hub connection, none for an unknown leg; a leg the hub has closed is forgotten here.
  std::expected<std::optional<std::string>, std::string> lookup(std::uint64_t leg);

  std::string token_;
  SharedOnsiteHub hub_;
  SessionRoom session_room_;
  std::atomic<std::uint64_t> next_leg_{1};
  core::PoisonMutex<std::map<std::uint64_t, LegEntry>> legs_;
};

}  // namespace pellacrest::receiver
