// Messages a sync could not bring in, as the pass sees them: the one retryable row a pass tries
// again through the cursor's backfill window, and the JSON form the sync-now answer lists them
// in. Ingest's final transaction writes their rows (hub::ingest_skipped_record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/runtime/hub_state.hpp"
#include "connectors/imap/fetch.hpp"

namespace pellacrest::hub {

// {"id", "reason", "envelope"? {"from", "from_name", "subject", "date_ms", "message_id"} with null
// for what is absent, "delivered_key"?}.
nlohmann::ordered_json skipped_item_json(const connectors::SkippedMessage& item);

// The provider id of the skipped row this pass retries, with the cursor's backfill window already
// written to cover its UID; none when no row is due, the cursor is missing, unreadable, busy with
// a window or a retry UID, or its last_uid lies below the UID. Blocking.
std::optional<std::string> sync_retry_pick(HubState& state, std::string_view channel_account_id, std::int64_t now_ms);

}  // namespace pellacrest::hub
