// The command layer's failure helpers: the receiver commands' bare failure text and two argument
// readers, beside the failure values of core and the hub that the bodies answer with. The
// failure answer itself is core::command_failure_json.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "hub/error_codes.hpp"

namespace pellacrest::app {

using core::command_failure_with_details;
using core::not_supported_error;
using hub::connector_error_code;
using hub::hub_error_code;

// What receiver-side commands reject with when no receiver state was installed.
std::string receiver_unavailable_error();

// The named member when it is a string, else "invalid_request: <name>: required string".
std::expected<std::string, std::string> json_required_string(const nlohmann::ordered_json& args,
                                                             std::string_view name);

// "now_ms" when it is an integer that fits int64, else the clock.
std::int64_t args_now_ms(const nlohmann::ordered_json& args);

}  // namespace pellacrest::app
