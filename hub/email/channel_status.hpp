// One channel account's sync health: the status table entry, its copy in the account record of
// "channels.json", and the "vadu://channel-state" event that tells the hub window. Every change
// goes through channel_state_event. Blocking (the record's save writes the file).
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view kChannelStateEvent = "vadu://channel-state";

// {"channelAccountId", "health", "syncing", "lastSyncAtMs"?, "lastErrorCode"?}.
nlohmann::ordered_json channel_state_json(std::string_view channel_account_id, const ChannelSyncStatus& status,
                                          bool syncing);

// The account's status, or {"ok", no time, no code} when it has none.
ChannelSyncStatus channel_status_current(HubState& state, std::string_view channel_account_id);

// Puts the status in the table; mirrors its time and code into the account's record and saves
// the file when the registry holds the account (a failed save is ignored); then emits the event.
// The two locks are taken one after the other, never together.
void channel_state_event(HubState& state, std::string_view channel_account_id, const ChannelSyncStatus& status,
                         bool syncing);

// The current status unchanged, announced with syncing true.
void channel_sync_started_notice(HubState& state, std::string_view channel_account_id);

// Health "ok" without a code; the time is `time_ms` when set_time, else the current one.
void channel_state_emit(HubState& state, std::string_view channel_account_id, bool set_time, std::int64_t time_ms);

// Health "error" with the code; the last sync time is kept.
void channel_status_set_error(HubState& state, std::string_view channel_account_id, std::string_view error_code);

}  // namespace pellacrest::hub
