// The message view: the JSON object of one stored message the hub window renders (its own
// members, direction, thread key, read or send state, trace, translation, bounce details), and
// the outgoing test the drafts, lists and read state share.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/records/message_records.hpp"
#include "hub/store/hub_store.hpp"

namespace pellacrest::hub {

// Outgoing: sent by the hub, kept in the place "sent", or its meta has a send state.
bool message_is_outgoing(const hub::CanonicalMessage& message, bool in_sent_place,
                         const std::optional<hub::MessageMeta>& meta);
// The same over the store; a failed read counts as "no" for that test. Blocking.
bool vadu_message_filtered_out(hub::SqliteHubStore& store, const hub::CanonicalMessage& message);

// One read of the meta and one of the place; their failures shape the view, never fail it.
nlohmann::ordered_json message_view_json(hub::SqliteHubStore& store, const hub::CanonicalMessage& message);
nlohmann::ordered_json message_views_collect(hub::SqliteHubStore& store,
                                             const std::vector<hub::CanonicalMessage>& messages);

}  // namespace pellacrest::hub
