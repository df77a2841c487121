/*
 * Builds AppError values and turns them into the JSON failure answer. The specialised constructors
 * go through app_error_new, which leaves extra absent, and settings_invalid_error then fills it.
 * command_failure_json comes last and only reads the error.
 */
#include "core/app_error.hpp"

#include <utility>

namespace pellacrest::core {

using nlohmann::ordered_json;

AppError app_error_new(const char* code, std::string_view message) {
  // The code pointer is stored without copying its text, so it must outlive every copy of the
  // error.
  return AppError{code, std::string(message), std::nullopt};
}

AppError command_failure_with_details(AppError failure, ordered_json extra) {
  failure.extra = std::move(extra);
  return failure;
}

AppError not_supported_error(std::string_view subject) {
  std::string message(subject);
  message += " is not supported by this desktop build";
  return app_error_new("not_supported", message);
}

ordered_json command_failure_json(const AppError& error) {
  ordered_json out = ordered_json::object();
  out["ok"] = false;
  out["error_code"] = error.code;
  out["message"] = error.message;
  if (error.extra && error.extra->is_object()) {
    for (const auto& [name, value] : error.extra->items()) {
      // The first three members are already set, so an extra of {"ok": true, "hint": 1} adds only
      // hint.
      if (!out.contains(name)) out[name] = value;
    }
  }
  return out;
}

AppError settings_invalid_error(const std::vector<ConfigIssue>& issues) {
  std::string message = "invalid e-mail account settings:";
  ordered_json list = ordered_json::array();
  // Issues port/range and a fieldless empty end the message with ": port=range empty".
  for (const ConfigIssue& issue : issues) {
    message += ' ';
    if (issue.field) {
      message += *issue.field;
      message += '=';
    }
    message += issue.code;
    ordered_json item = ordered_json::object();
    // Both branches are wrapped in ordered_json because the conditional needs one common type.
    item["field"] = issue.field ? ordered_json(*issue.field) : ordered_json(nullptr);
    item["code"] = issue.code;
    list.push_back(std::move(item));
  }
  AppError error = app_error_new("settings_invalid", message);
  ordered_json extra = ordered_json::object();
  extra["issues"] = std::move(list);
  error.extra = std::move(extra);
  return error;
}

std::optional<AppError> opt_issues_to_settings_error(
    const std::optional<std::vector<ConfigIssue>>& issues) {
  if (!issues) return std::nullopt;
  return settings_invalid_error(*issues);
}

}  // namespace pellacrest::core
