// The application error value every subsystem reports a failure with, and the JSON failure
// answer of a command built from it: {"ok": false, "error_code", "message", ...extra}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config_issue.hpp"

namespace pellacrest::core {

struct AppError {
  // A constant of the program (never built at run time), e.g. "invalid_request".
  const char* code;
  // An English sentence that may be shown to the person.
  std::string message;
  // Additional members of the failure answer, kept in insertion order; replaced whole.
  std::optional<nlohmann::ordered_json> extra;
};

// The one constructor: the code, a copy of the message, no extra members.
AppError app_error_new(const char* code, std::string_view message);

// Replaces the failure's extra members by `extra` (anything but an object adds no members).
AppError command_failure_with_details(AppError failure, nlohmann::ordered_json extra);

// "not_supported": subject + " is not supported by this desktop build".
AppError not_supported_error(std::string_view subject);

// The failure answer: "ok" false, "error_code", "message", then every member of `extra` in its
// order except those whose name is already present (so the first three cannot be overridden).
nlohmann::ordered_json command_failure_json(const AppError& error);

// The "internal_error" sentences of a hub body task that was lost: one that threw, and one
// that was cancelled (commands and the assistant link's tool calls alike).
inline constexpr std::string_view kBodyFailedMessage =
    "the command failed inside the hub; nothing was changed by its answer";
inline constexpr std::string_view kBodyStoppedMessage = "the command was stopped";

// "settings_invalid": the message "invalid e-mail account settings:" followed, per issue, by a
// space and "field=code" (or the code alone without a field), and extra {"issues": [...]}
// with each issue written as {"field": text or null, "code": text}.
AppError settings_invalid_error(const std::vector<ConfigIssue>& issues);

// Absent gives no error; a present list, even an empty one, gives settings_invalid_error.
std::optional<AppError> opt_issues_to_settings_error(
    const std::optional<std::vector<ConfigIssue>>& issues);

}  // namespace pellacrest::core
