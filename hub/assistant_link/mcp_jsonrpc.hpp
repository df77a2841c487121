// The JSON-RPC side of the assistant link: the steps of one request after its body is read
// (token, session, protocol version, call window, body), the four MCP methods with the pair
// tool and the nine setup tools, and the link's small JSON builders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "hub/assistant_link/mcp_http.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

struct McpCallContext {
  std::optional<StoredAssistantClient> client;
  std::string protocol_version;
  std::optional<std::string> session_id;
  bool wants_event_stream = false;
  nlohmann::ordered_json message;  // never an array
  HubStateHandle hub;
};

inline constexpr std::string_view kMcpInstructions =
    "Tools to set up the Pellacrest Hub on this computer. You can read the Hub's state and PROPOSE changes; the "
    "person confirms each proposal in the Hub window and types every password and key there. Never ask the person "
    "for a password or a key, and never put one into a tool. Not paired yet? Ask the person to switch on the "
    "assistant connection in the Hub, show the pairing code, and call the tool pair with that code.";

// A POST whose head passed the checks and whose body is read: the answer of the request.
core::Task<McpHttpAnswer> mcp_http_after_body(HubStateHandle hub, McpHttpRequest request);

core::Task<McpHttpAnswer> mcp_handle_jsonrpc(McpCallContext context);

// Runs a tool's task as a task of its own and waits for its answer; a task that throws answers
// the failure of "internal_error" (the command failed inside the hub, or was stopped).
core::Task<nlohmann::ordered_json> mcp_run_tool_task(core::Task<nlohmann::ordered_json> task);

nlohmann::ordered_json jsonrpc_result_envelope(const nlohmann::ordered_json& id, nlohmann::ordered_json result);
nlohmann::ordered_json jsonrpc_error_envelope(const nlohmann::ordered_json& id, std::string_view message);
nlohmann::ordered_json mcp_tool_result(const nlohmann::ordered_json& answer, std::string_view protocol_version);
// `stdio_command`: the bridge's command line the description names.
nlohmann::ordered_json mcp_pair_tool_definition(std::string_view stdio_command);

// A JSON string, or a number written without fraction or exponent that fits 64 bits.
bool jsonrpc_id_valid(const nlohmann::ordered_json& id);

}  // namespace pellacrest::hub
