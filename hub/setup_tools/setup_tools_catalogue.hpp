// The nine setup tools as an assistant reads them: name, title, description, the JSON Schema
// of the arguments and the MCP annotations. The assistant link lists it as it is; the setup
// chat reduces each entry to a tool definition. The texts are the tools' only instructions.
// The schemas describe; the tools' own readers validate (and are stricter in places).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/assistant/assistant_chat.hpp"

namespace pellacrest::hub {

// The nine entries in their fixed order; every call builds the same value.
nlohmann::ordered_json setup_tools_catalogue();

// {name, description, inputSchema} of one entry: missing or non-text texts become empty,
// a missing schema null.
ai::AssistantTool setup_tool_chat_definition(const nlohmann::ordered_json& entry);

// {"type": "object", "properties": {}, "additionalProperties": false}.
nlohmann::ordered_json tool_schema_no_arguments();
// One mail server {host, port, security}, described as "The " + label + " server.".
nlohmann::ordered_json tool_schema_endpoint(std::string_view label);

nlohmann::ordered_json mcp_tool_annotations_readonly(bool idempotent, bool open_world);
// What every proposing tool is: not read-only, not destructive, idempotent, closed world.
nlohmann::ordered_json mcp_tool_annotations_proposal();

}  // namespace pellacrest::hub
