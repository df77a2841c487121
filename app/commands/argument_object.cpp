/*
 * Collects a command's arguments into one JSON object by walking its table row.
 */
#include "app/commands/argument_object.hpp"

#include "app/commands/command_table.hpp"

namespace pellacrest::app {

Json argument_object(const HubCall& call) {
  Json out = Json::object();
  const CommandDef* cmd_def = find_command(call.command);
  if (cmd_def == nullptr) return out;
  for (const ArgDef& arg : cmd_def->args) {
    const std::string key(arg.key);
    // nullptr becomes JSON null, keeping the key present.
    out[key] = call.args.json(key).value_or(nullptr);
  }
  return out;
}

}  // namespace pellacrest::app
