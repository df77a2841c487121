// What hub open repairs of an interrupted run before any command runs: sends that never
// finished, and drafts whose last attempt went out.
#pragma once

#include <cstdint>

#include "hub/store/hub_store.hpp"

namespace pellacrest::hub {

// Every attempt still "queued" becomes "failed" with "interrupted" and its lock kept, so a new
// send asks for confirmation. Errors of single messages are skipped.
void hub_open_fail_interrupted_sends(hub::SqliteHubStore& store, std::uint64_t now_ms);

// Drops every draft whose last attempt is "sent" or "bounced". Errors are skipped.
void hub_open_drop_sent_drafts(hub::SqliteHubStore& store);

}  // namespace pellacrest::hub
