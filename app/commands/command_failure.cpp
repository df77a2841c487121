/*
 * Supplies the receiver commands' fixed failure text and reads single members from JSON arguments,
 * treating a non-object like an absent member.
 */
#include "app/commands/command_failure.hpp"

#include <limits>
#include <utility>

#include "core/clock.hpp"

namespace pellacrest::app {

std::string receiver_unavailable_error() { return "unavailable"; }

std::expected<std::string, std::string> json_required_string(const nlohmann::ordered_json& args,
                                                             std::string_view name) {
  if (args.is_object()) {
    auto it = args.find(name);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected("invalid_request: " + std::string(name) + ": required string");
}

std::int64_t args_now_ms(const nlohmann::ordered_json& args) {
  if (args.is_object()) {
    auto it = args.find("now_ms");
    if (it != args.end()) {
      // is_number_integer is also true for unsigned values, hence the second test. The unsigned
      // branch checks the range first: 9223372036854775808 is one too large and falls through to
      // the clock, as do 5.0 and "5".
      if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
      if (it->is_number_unsigned() &&
          it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::int64_t(it->get<std::uint64_t>());
    }
  }
  return core::now_unix_ms();
}

}  // namespace pellacrest::app
