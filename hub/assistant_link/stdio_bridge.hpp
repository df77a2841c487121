// The standard-input bridge of `pellacrest mcp-stdio`: JSON-RPC lines from an assistant
// program, each forwarded as one HTTP POST to the running hub's link on 127.0.0.1, and the
// hub's answers written back one JSON text per line. One thread, blocking sockets, no state on
// disk; it never needs the hub to be in this process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellacrest::hub {

inline constexpr std::uint16_t kStdioBridgePort = 14211;
inline constexpr std::size_t kStdioLineLimit = 1048576;      // counting the newline
inline constexpr std::size_t kStdioAnswerLimit = 8388608;    // head and body
// The one MCP protocol version that carries JSON-RPC batches; under the others the bridge
// refuses an array as the hub does.
inline constexpr std::string_view kStdioBatchProtocolVersion = "2025-03-26";
inline constexpr std::string_view kStdioNotOpenMessage =
    "the Pellacrest Hub is not open, or its assistant connection is switched off";

struct StdioBridgeConfig {
  std::optional<std::string> token;
  std::uint16_t port = kStdioBridgePort;
  std::chrono::milliseconds read_timeout{120000};
};

// The token from the value of PELLACREST_HUB_TOKEN: trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> stdio_bridge_token(const char* value);
StdioBridgeConfig stdio_bridge_config_from_environment();

struct McpHubAnswer {
  std::uint16_t status = 0;
  std::string content_type;  // lower-cased, empty when absent
  std::optional<std::string> session_id;
  std::string body;
};

// Splits the raw bytes of an answer into status, the two headers the bridge reads, and body.
std::expected<McpHubAnswer, std::string> mcp_hub_answer_parse(std::string_view raw);

// The owner (uid) of the server end of a loopback connection, from the text of /proc/net/tcp:
// the row whose local end is 127.0.0.1:server_port and remote end 127.0.0.1:client_port.
std::optional<uid_t> loopback_server_owner(std::string_view proc_net_tcp, std::uint16_t server_port,
                                           std::uint16_t client_port);

// One exchange with the hub on a new connection. With a token, nothing is written unless the
// listening end belongs to this process's effective user. The failure text is for tests only.
std::expected<McpHubAnswer, std::string> mcp_stdio_hub_request(const StdioBridgeConfig& config, std::string_view body,
                                                               const std::optional<std::string>& session_id,
                                                               const std::optional<std::string>& protocol_version);

// The JSON payloads of an answer: each event's data for an event stream, else the whole body.
std::vector<nlohmann::ordered_json> mcp_sse_data_lines(const McpHubAnswer& answer);

// Runs until the input ends (success) or a read or write fails (its errno). The two file
// descriptors get buffers of their own; SIGPIPE must be ignored by the caller.
std::expected<void, int> assistant_stdio_bridge(int input, int output, const StdioBridgeConfig& config);

}  // namespace pellacrest::hub
