// The hub's own read state: the unread mark of each message's meta, the two mark commands, the
// mark of newly synced mail and the "vadu://read-state" event that keeps badges current.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/records/message_records.hpp"
#include "hub/store/store_txn.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view kReadStateEvent = "vadu://read-state";

// Not outgoing, not in spam quarantine, not a delivery status report (by triage or by a bounce
// reference in a readable meta). Blocking.
bool message_unread_eligible(hub::SqliteHubStore& store, const hub::CanonicalMessage& message);
// The same rules over what the caller read: the place test and the meta (none when missing or
// unreadable).
bool message_unread_eligible_with(const hub::CanonicalMessage& message, bool in_sent_place,
                                  const std::optional<hub::MessageMeta>& meta);

// {"channelAccountId", "threadKey", "unreadCount", "channelUnreadCount"}; a count the store
// cannot give is 0. Blocking.
nlohmann::ordered_json read_state_json(HubState& state, std::string_view channel_account_id,
                                       std::string_view thread_id);
// Builds the read-state object and emits it. Blocking.
void read_state_emit(HubState& state, std::string_view channel_account_id, std::string_view thread_id);

// Marks the eligible messages unread; answers the (account, thread) pairs whose mark changed, in
// first-seen order. A store failure of one message passes it over. Blocking.
std::vector<std::pair<std::string, std::string>> sync_mark_new_unread(HubState& state,
                                                                      const std::vector<hub::CanonicalMessage>& messages);
// The same marks inside a transaction the caller holds (the sync batch's final one).
std::vector<std::pair<std::string, std::string>> sync_mark_new_unread_held(
    hub::StoreTxn& txn, const std::vector<hub::CanonicalMessage>& messages);

// {channelAccountId, threadKey, upToMs?}: read up to that time (everything without it).
core::Task<CommandResult> mark_thread_read(HubStateHandle state, nlohmann::ordered_json args);
// {channelAccountId, messageId}: that message and the later ones of its thread unread.
core::Task<CommandResult> mark_message_unread(HubStateHandle state, nlohmann::ordered_json args);

}  // namespace pellacrest::hub
