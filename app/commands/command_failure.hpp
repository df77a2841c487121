// The command layer's failure helpers: hub and connector errors turned into AppError codes, the
// not-supported failure, the receiver commands' bare failure text and two argument readers.
// The failure answer itself is core::command_failure_json.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"

namespace pellacrest::connectors {
struct ConnectorError;
}
namespace pellacrest::hub {
class HubError;
}

namespace pellacrest::app {

// Replaces the failure's extra members by `extra` (anything but an object adds no members).
core::AppError command_failure_with_details(core::AppError failure, nlohmann::ordered_json extra);

// The code of the hub error's case, the connector code for a connector failure, else `fallback`
// (a program constant such as "storage_error", "send_failed" or "sync_failed"); the message is
// the hub error's display text.
core::AppError hub_error_code(const hub::HubError& error, const char* fallback);

const char* connector_error_code(const connectors::ConnectorError& error);

// "not_supported": subject + " is not supported by this desktop build".
core::AppError not_supported_error(std::string_view subject);

// What receiver-side commands reject with when no receiver state was installed.
std::string receiver_unavailable_error();

// The named member when it is a string, else "invalid_request: <name>: required string".
std::expected<std::string, std::string> json_required_string(const nlohmann::ordered_json& args,
                                                             std::string_view name);

// "now_ms" when it is an integer that fits int64, else the clock.
std::int64_t args_now_ms(const nlohmann::ordered_json& args);

}  // namespace pellacrest::app
