// The delivery trace of a stored message: the append-only list of steps in its MessageMeta,
// capped at 64 entries, and the translation update that shares the same read-change-write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/runtime/hub_state.hpp"
#include "hub/records/mail_forms.hpp"
#include "hub/records/message_records.hpp"
#include "hub/store/hub_store.hpp"

namespace pellacrest::hub {

// The code when it has 1 to 32 characters, each an ASCII letter or digit, "-", "." or "_".
std::optional<std::string> delivery_trace_provider_code(std::string_view code);
// Sets the entry's provider code through the rule above (a refused code leaves it absent).
void delivery_trace_set_provider_code(hub::DeliveryTraceEntry& entry, std::string_view code);

// Appends the entries in order until the trace holds 64. true when the meta was written; false
// when nothing was pushed, the stored meta cannot be opened (it is never replaced) or the write
// failed. Blocking.
bool delivery_trace_append(hub::SqliteHubStore& store, std::string_view message_id,
                           std::string_view channel_account_id, const std::vector<hub::DeliveryTraceEntry>& entries);

// Entries for one message's trace, as delivery_trace_append takes them.
struct DeliveryTraceAppend {
  std::string message_id;
  std::string channel_account_id;
  std::vector<hub::DeliveryTraceEntry> entries;
};
// delivery_trace_append of many messages in one transaction (one commit, not one per message); a
// message whose meta cannot be opened is left as it is. false when the transaction failed.
// Blocking.
bool delivery_trace_append_each(hub::SqliteHubStore& store, const std::vector<DeliveryTraceAppend>& appends);

// Stores the translation in the message's meta; false when nothing was written. Blocking.
bool hub_update_message_meta(HubState& state, const hub::CanonicalMessage& message,
                             const hub::StoredTranslation& translation);

}  // namespace pellacrest::hub
