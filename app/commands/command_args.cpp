/*
 * Checks the payload of a command call against the command's table row and gives typed access to
 * the result. read_command_args goes through the row in order and stops at the first problem with
 * a full sentence; payload members the row does not name are ignored. Accepted values are copied
 * into CommandArgs, from which the accessors return nothing when a key is absent or holds another
 * kind. Channels are resolved during the check, so bodies receive the channel itself and not its
 * id.
 */
#include "app/commands/command_args.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/json_read.hpp"

namespace pellacrest::app {

namespace {

std::string mismatch(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

// Returns nothing when the number fits, otherwise the complaint. For u32 the limit is 4294967295,
// so 4294967296 and -1 are both an invalid value, while a fraction or a string is an invalid type.
std::optional<std::string> check_unsigned(const Json& v, std::uint64_t max, std::string_view width) {
  // Must come before the integer test, which is also true for unsigned numbers:
  // 18446744073709551615 read as a signed 64-bit value would turn into -1.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > max) {
      return fmt::format("invalid value: integer `{}`, expected {}", v.get<std::uint64_t>(), width);
    }
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    std::int64_t n = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 cast to unsigned is the u64 maximum and would
    // pass the size test.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return fmt::format("invalid value: integer `{}`, expected {}", n, width);
    }
    return std::nullopt;
  }
  return mismatch(v, width);
}

}  // namespace

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", core::format_shortest_double(v.get<double>()));
    // dump adds the quotes and escapes, and the replace handler substitutes invalid UTF-8 instead
    // of throwing while an error is being described.
    case Json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::optional<std::string> CommandArgs::text(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> CommandArgs::boolean(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint64_t> CommandArgs::number(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Only the array itself is tested here, and the conversion throws on an item that is not a string.
// Items of an opt_text_list argument were checked on reading; those of a list argument were not.
std::optional<std::vector<std::string>> CommandArgs::texts(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end() || !it->is_array()) return std::nullopt;
  return it->get<std::vector<std::string>>();
}

// An optional argument sent as null was never stored, so it comes back as absent; a null given for
// a required any_json argument comes back as JSON null.
std::optional<Json> CommandArgs::json(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return *it;
}

platform::desktop::Channel CommandArgs::channel(std::string_view key) const {
  auto it = channels.find(key);
  return it == channels.end() ? platform::desktop::Channel() : it->second;
}

std::expected<CommandArgs, std::string> read_command_args(const CommandDef& cmd_def,
                                                          const platform::desktop::Invocation& call) {
  CommandArgs args;
  const Json* payload = std::get_if<Json>(&call.payload);
  const auto* raw = std::get_if<platform::desktop::RawBody>(&call.payload);
  static const Json kEmpty = Json::object();
  // A payload that is not an object counts as having no members: optional arguments are then
  // absent and required ones fail as missing.
  const Json& object = (payload != nullptr && payload->is_object()) ? *payload : kEmpty;

  for (const ArgDef& arg : cmd_def.args) {
    auto fail = [&](std::string reason) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", arg.key, cmd_def.name, reason));
    };
    // A raw body argument is not looked up by name, and a call without bytes is not refused for
    // it.
    if (arg.kind == ArgKind::raw_body) {
      if (raw != nullptr) args.raw = *raw;
      continue;
    }
    // Bytes carry no named members, so with such a payload even an optional argument of another
    // kind is an error.
    if (raw != nullptr) {
      return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              cmd_def.name, arg.key));
    }
    auto it = object.find(arg.key);
    const bool present = it != object.end();
    const bool optional = arg.kind == ArgKind::opt_text || arg.kind == ArgKind::opt_bool ||
                          arg.kind == ArgKind::opt_u32 || arg.kind == ArgKind::opt_u64 ||
                          arg.kind == ArgKind::opt_text_list || arg.kind == ArgKind::opt_any_json;
    // Null equals absent only for optional arguments. A required text argument sent as null goes
    // on to the kind check and fails with "invalid type: null, expected a string".
    if (!present || (optional && it->is_null())) {
      if (optional) continue;
      return fail(fmt::format("command {} missing required key {}", cmd_def.name, arg.key));
    }
    const Json& v = *it;
    std::optional<std::string> problem;
    switch (arg.kind) {
      case ArgKind::text:
      case ArgKind::opt_text:
        if (!v.is_string()) problem = mismatch(v, "a string");
        break;
      case ArgKind::opt_bool:
        if (!v.is_boolean()) problem = mismatch(v, "a boolean");
        break;
      case ArgKind::opt_u32:
        problem = check_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
        break;
      case ArgKind::opt_u64:
      case ArgKind::number_u64:
        problem = check_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
        break;
      case ArgKind::opt_text_list:
        if (!v.is_array()) {
          problem = mismatch(v, "a sequence");
        } else {
          // The first wrong item is reported, not the list: ["a",3] gives "invalid type: integer
          // `3`, expected a string". The inner break leaves only this loop.
          for (const auto& item : v) {
            if (!item.is_string()) {
              problem = mismatch(item, "a string");
              break;
            }
          }
        }
        break;
      case ArgKind::list:
        if (!v.is_array()) problem = mismatch(v, "a sequence");
        break;
      // A channel arrives as a string such as "__CHANNEL__:7", whose number must match a channel
      // attached to this call. Every way of failing ends in the same "expected a channel"
      // complaint.
      case ArgKind::channel: {
        bool found = false;
        constexpr std::string_view kPrefix = "__CHANNEL__:";
        if (v.is_string()) {
          std::string_view s = v.get_ref<const std::string&>();
          std::uint64_t id = 0;
          if (s.starts_with(kPrefix)) {
            auto digits = s.substr(kPrefix.size());
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
            // The whole rest must be one number: "7x" stops early, an empty rest has no digits,
            // and a number beyond 64 bits sets ec.
            if (ec == std::errc() && ptr == digits.data() + digits.size()) {
              if (auto ch = call.channels.find(id); ch != call.channels.end()) {
                args.channels.emplace(std::string(arg.key), ch->second);
                found = true;
              }
            }
          }
        }
        if (!found) problem = mismatch(v, "a channel");
        break;
      }
      case ArgKind::any_json:
      case ArgKind::opt_any_json:
      case ArgKind::raw_body:
        break;
    }
    if (problem) return fail(*problem);
    // Reached only after the kind check, so a value of the wrong kind is never stored. For a
    // channel argument this also keeps its original string.
    args.values[std::string(arg.key)] = v;
  }
  return args;
}

}  // namespace pellacrest::app
