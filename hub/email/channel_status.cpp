/*
 * Replaces an account's sync status and tells the window about it. The setters build a complete
 * ChannelSyncStatus, carrying over the old sync time where it must survive, and hand it to
 * channel_state_event, which stores, mirrors, saves and emits in that order. The syncing flag
 * travels only in the event and is kept nowhere.
 */
#include "hub/email/channel_status.hpp"

#include <string>

#include "hub/runtime/channel_registry.hpp"

namespace pellacrest::hub {

nlohmann::ordered_json channel_state_json(std::string_view channel_account_id, const ChannelSyncStatus& status,
                                          bool syncing) {
  nlohmann::ordered_json event{{"channelAccountId", channel_account_id}, {"health", status.health}, {"syncing", syncing}};
  if (status.last_sync_at_ms) event["lastSyncAtMs"] = *status.last_sync_at_ms;
  if (status.last_error_code) event["lastErrorCode"] = *status.last_error_code;
  return event;
}

ChannelSyncStatus channel_status_current(HubState& state, std::string_view channel_account_id) {
  // The read lock ends when this returns a copy, so callers can go on to channel_state_event,
  // which takes the write lock.
  auto table = hub_channel_status_read(state);
  auto it = table->find(channel_account_id);
  return it == table->end() ? ChannelSyncStatus{} : it->second;
}

void channel_state_event(HubState& state, std::string_view channel_account_id, const ChannelSyncStatus& status,
                         bool syncing) {
  hub_channel_status_write(state)->insert_or_assign(std::string(channel_account_id), status);
  bool mirrored = false;
  {
    auto registry = hub_channels_write(state);
    auto it = registry->find(channel_account_id);
    // A record that is not an object is left alone, because erase by key throws on other JSON
    // types.
    if (it != registry->end() && it->is_object()) {
      if (status.last_sync_at_ms) {
        (*it)["lastSyncAtMs"] = *status.last_sync_at_ms;
      } else {
        it->erase("lastSyncAtMs");
      }
      // Erasing matters as much as setting: without it the record would still show an old error
      // code after a good sync.
      if (status.last_error_code) {
        (*it)["lastErrorCode"] = *status.last_error_code;
      } else {
        it->erase("lastErrorCode");
      }
      mirrored = true;
    }
  }
  // The status is shown either way; a file that cannot be written now is written by the next save.
  if (mirrored) (void)channels_file_save(state);
  hub_emit(state, kChannelStateEvent, channel_state_json(channel_account_id, status, syncing));
}

void channel_sync_started_notice(HubState& state, std::string_view channel_account_id) {
  channel_state_event(state, channel_account_id, channel_status_current(state, channel_account_id), true);
}

void channel_state_emit(HubState& state, std::string_view channel_account_id, bool set_time, std::int64_t time_ms) {
  ChannelSyncStatus status;
  // Without set_time the value of time_ms is ignored, and an account that never synced stays
  // without a time.
  status.last_sync_at_ms = set_time ? std::optional<std::int64_t>(time_ms)
                                    : channel_status_current(state, channel_account_id).last_sync_at_ms;
  channel_state_event(state, channel_account_id, status, false);
}

void channel_status_set_error(HubState& state, std::string_view channel_account_id, std::string_view error_code) {
  ChannelSyncStatus status;
  status.last_sync_at_ms = channel_status_current(state, channel_account_id).last_sync_at_ms;
  status.last_error_code = std::string(error_code);
  status.health = "error";
  channel_state_event(state, channel_account_id, status, false);
}

}  // namespace pellacrest::hub
