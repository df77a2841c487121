/*
 * Reads optional text arguments so that a missing, mistyped or blank one looks the same to a
 * command, and turns store errors into command errors.
 */
#include "hub/email/mail_command.hpp"

#include "core/unicode.hpp"

namespace pellacrest::hub {

std::optional<std::string> arg_text(const nlohmann::ordered_json& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(name));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  // The trimmed view points into the argument's own string, hence the copy on return.
  std::string_view trimmed = core::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

core::AppError store_failure(const hub::HubError& error) { return hub_error_code(error, "storage_error"); }

}  // namespace pellacrest::hub
