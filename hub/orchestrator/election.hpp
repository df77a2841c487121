// Sync leader election: of the devices serving one hub, only the leader ingests and sends.
// Computed on demand from the presence table and this device's own record at that moment:
// the live record with the highest priority wins, the smaller device id among equals.
#pragma once

#include <cstdint>
#include <optional>

#include "core/hub_config.hpp"
#include "hub/records/mail_forms.hpp"

namespace pellacrest::hub {

class Hub;

// 100, 80, 60, 40, 20, 10 from "headless_receiver" down to "web_tab"; 0 for unknown numbers.
std::uint8_t device_profile_priority(std::uint8_t profile);
inline std::uint8_t device_profile_priority(DeviceProfile profile) {
  return device_profile_priority(static_cast<std::uint8_t>(profile));
}

// This device's record at now: the lease ends one leader lease later (saturating).
core::PresenceRecord presence_record_of_self(const core::HubConfig& config, std::uint64_t now_ms);

std::optional<core::PresenceRecord> hub_current_leader(const core::HubConfig& config, std::uint64_t now_ms);
std::optional<core::PresenceRecord> hub_current_leader(const Hub& hub, std::uint64_t now_ms);
bool hub_is_sync_leader(const core::HubConfig& config, std::uint64_t now_ms);
bool hub_is_sync_leader(const Hub& hub, std::uint64_t now_ms);

}  // namespace pellacrest::hub
