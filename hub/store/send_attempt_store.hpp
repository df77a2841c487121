// A send attempt written as one transaction: the earlier attempt of the draft removed, the new
// outgoing record stored, its meta changed, and the draft pointed at it. A crash or a failed write
// leaves all of it or none of it, so no half-recorded attempt can hide a send.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hub/error.hpp"
#include "hub/records/message_records.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

struct SendAttemptWrite {
  // An earlier attempt of the draft's account to delete with its meta; none keeps everything.
  std::optional<std::string> replaced_message_id;
  CanonicalMessage record;  // inserted unless a row with its id or key exists
  // Given the record's stored meta (none when there is no row), the meta to write; a stored meta
  // that cannot be opened fails the whole write.
  std::function<MessageMeta(std::optional<MessageMeta> stored)> meta;
  StoredDraft draft;
  std::string draft_lookup;
};

// The meta that was written; on failure nothing of the attempt is stored.
std::expected<MessageMeta, HubError> store_send_attempt_write(SqliteHubStore& store, const SendAttemptWrite& write);

// A dispatch lock row exists under the id (bound or not).
std::expected<bool, HubError> store_dispatch_lock_exists(SqliteHubStore& store, std::string_view lock_id);

}  // namespace pellacrest::hub
