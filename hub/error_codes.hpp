// Hub and connector failures as the AppError codes commands and operations answer with.
#pragma once

#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace pellacrest::connectors {
struct ConnectorError;
}

namespace pellacrest::hub {

class HubError;

// The code of the hub error's case, the connector code for a connector failure, else `fallback`
// (a program constant such as "storage_error", "send_failed" or "sync_failed"); the message is
// the hub error's display text.
core::AppError hub_error_code(const HubError& error, const char* fallback);

const char* connector_error_code(const connectors::ConnectorError& error);

// True when the store refused a write for want of room: SQLite then says "database or disk is
// full", which names neither what to do nor where.
bool hub_error_is_disk_full(const HubError& error);

// The hub's one sentence for a full disk, at start-up and in a sync alike, with the code
// "storage_error": "the disk is full: " + what + " cannot be written; free some space and
// start again".
std::string hub_disk_full_text(std::string_view what);

}  // namespace pellacrest::hub
