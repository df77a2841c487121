// The assistant link's own small HTTP/1.1 pieces, free of sockets so they are tested as tables:
// the request head parser, header lookup, the Host/Origin guard, the answers and the bytes the
// writer sends, and the checks of one request before its body is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellacrest::hub {

struct HubState;

inline constexpr std::size_t kMcpHeadReadChunk = 2048;
inline constexpr std::size_t kMcpHeadLimit = 16384;
inline constexpr std::uint64_t kMcpBodyLimit = 196608;
inline constexpr std::size_t kMcpBodyReadChunk = 8192;
inline constexpr std::string_view kMcpPath = "/mcp";
inline constexpr std::string_view kMcpDefaultProtocolVersion = "2025-03-26";
// Accepted MCP-Protocol-Version values, newest first.
inline constexpr std::string_view kMcpProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

bool mcp_protocol_version_supported(std::string_view version);

struct McpHttpRequest {
  std::string method;
  std::string path;
  // Names lower-cased (ASCII), values trimmed; one entry per occurrence.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HeaderAbsent {};
struct HeaderRepeated {};
using HeaderLookup = std::variant<HeaderAbsent, std::string_view, HeaderRepeated>;

// `name` must be lower-case; compared byte for byte.
HeaderLookup http_header_value(const McpHttpRequest& request, std::string_view name);

struct McpHttpAnswer {
  std::uint16_t status = 200;
  std::optional<std::string_view> content_type;  // "application/json" or "text/event-stream"
  std::vector<std::pair<std::string_view, std::string>> extra_headers;
  std::string body;
  bool operator==(const McpHttpAnswer&) const = default;
};

McpHttpAnswer mcp_http_empty(std::uint16_t status);
McpHttpAnswer mcp_http_json_response(std::uint16_t status, const nlohmann::ordered_json& value);
// {"jsonrpc": "2.0", "id", "error": {"code", "message", "data": {"error_code"}}}.
nlohmann::ordered_json jsonrpc_link_error(const nlohmann::ordered_json& id, std::int64_t code, std::string_view message,
                                          std::string_view error_code);
McpHttpAnswer mcp_http_jsonrpc_error(std::uint16_t status, const nlohmann::ordered_json& id, std::int64_t code,
                                     std::string_view message, std::string_view error_code);

// "Continue", "OK", ... for the statuses the link sends; "Error" for any other.
std::string_view mcp_http_reason(std::uint16_t status);
// Status line, the four fixed headers, Content-Type, the extra headers, a blank line, the body.
std::string mcp_http_answer_bytes(const McpHttpAnswer& answer);
inline constexpr std::string_view kMcpContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// Where the head ends in the bytes read so far: the length of the head including CR LF CR LF.
std::optional<std::size_t> mcp_http_head_end(std::string_view buffer);
// The head (up to and including CR LF CR LF); none is a 400.
std::optional<McpHttpRequest> mcp_http_parse_head(std::string_view head);

// None: the request may pass.
std::optional<McpHttpAnswer> assistant_http_guard(const McpHttpRequest& request, std::uint16_t port);

// Content-Length as the link reads it: ASCII digits after at most one "+", fitting 64 bits.
std::optional<std::uint64_t> mcp_http_content_length(std::string_view value);

// What to do after the head: answer now, or read `content_length` body bytes (writing the
// interim 100 Continue first when `expect_continue`).
struct McpBodyPlan {
  std::uint64_t content_length = 0;
  bool expect_continue = false;
};
using McpHeadVerdict = std::variant<McpHttpAnswer, McpBodyPlan>;

// The checks from the guard to Expect, in the link's order. `hub` is null once the hub's state
// is gone; `body_bytes_with_head` is how many body bytes came in with the head. A DELETE ends
// its session here.
McpHeadVerdict mcp_http_check_head(HubState* hub, const McpHttpRequest& request, std::uint16_t port,
                                   std::size_t body_bytes_with_head);

}  // namespace pellacrest::hub
