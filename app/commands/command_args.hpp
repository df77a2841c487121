// Reading a command's arguments from its invocation, in the order its table row declares
// them. The first argument that fails ends the call with
// "invalid args `{key}` for command `{name}`: {reason}" and no body runs.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_table.hpp"
#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::app {

using Json = nlohmann::ordered_json;

// The arguments that were given. Optional arguments that were absent or null are not in
// `values`; required any-JSON arguments are there even when null.
struct CommandArgs {
  Json values = Json::object();
  std::map<std::string, platform::desktop::Channel, std::less<>> channels;
  std::optional<platform::desktop::RawBody> raw;  // only for a raw-body payload

  bool given(std::string_view key) const { return values.contains(key); }
  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::uint64_t> number(std::string_view key) const;
  std::optional<std::vector<std::string>> texts(std::string_view key) const;
  // The value when given (null for a required any-JSON null), else none.
  std::optional<Json> json(std::string_view key) const;
  platform::desktop::Channel channel(std::string_view key) const;
};

std::expected<CommandArgs, std::string> read_command_args(const CommandDef& cmd_def,
                                                          const platform::desktop::Invocation& call);

// How a JSON value is named in a type mismatch: "integer `5`", "string \"x\"", "null", ...
std::string describe_json_value(const Json& value);

}  // namespace pellacrest::app
