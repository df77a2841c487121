// Hub and connector failures as the AppError codes commands and operations answer with.
#pragma once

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

}  // namespace pellacrest::hub
