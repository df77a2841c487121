// libFuzzer target: JSON-RPC bodies of the assistant link after a head that passed its checks,
// through the token, session, protocol version and call window steps, the four MCP methods and
// the tools (the pair tool and, for a paired program, the setup tools against the hub's
// in-memory store). Every answer's body must be JSON, or server-sent events whose data lines
// are JSON, and carry a JSON-RPC envelope or be empty.
//
// Input: byte 0 chooses the headers (bits 0-1: no token, the paired token, an unknown token,
// "Bearer" alone; bits 2-3: no session, the open one, an unknown one, two of them; bits 4-5: no
// protocol version, a supported one, an unknown one, two; bit 6: Accept with
// text/event-stream); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_read.hpp"
#include "hub/assistant_link/mcp_http.hpp"
#include "hub/assistant_link/mcp_jsonrpc.hpp"
#include "hub/fuzz/link_rig.hpp"

namespace {

using namespace pellacrest;
using namespace pellacrest::hub;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_json_rpc(std::string_view text) {
  auto value = core::parse_json_text(text);
  require(value.has_value() && value->is_object());
  require(value->value("jsonrpc", std::string()) == "2.0" || !value->contains("jsonrpc"));
}

void check_answer(const McpHttpAnswer& answer) {
  if (answer.body.empty()) return;
  require(answer.content_type.has_value());
  if (*answer.content_type == "application/json") {
    check_json_rpc(answer.body);
    return;
  }
  require(*answer.content_type == "text/event-stream");
  std::string_view rest = answer.body;
  while (!rest.empty()) {
    const auto end = rest.find("\n\n");
    require(end != std::string_view::npos);
    const std::string_view event = rest.substr(0, end);
    const auto data = event.find("\ndata: ");
    require(event.starts_with("event: message") && data != std::string_view::npos);
    check_json_rpc(event.substr(data + 7));
    rest.remove_prefix(end + 2);
  }
}

// The one tool that reaches out to the network (mail server probes): never called from here.
bool calls_a_probe(std::string_view body) {
  auto value = core::parse_json_text(body);
  if (!value || !value->is_object()) return false;
  const auto params = value->find("params");
  if (params == value->end() || !params->is_object()) return false;
  const auto name = params->find("name");
  return name != params->end() && name->is_string() && *name == "email_test_settings";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& rig = pellacrest::hub::fuzz::link_rig();
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (calls_a_probe(body)) return 0;
  // A DELETE or the session limit may have ended the shared session.
  if (!assistant_session_touch(*rig.hub, rig.session)) rig.session = assistant_session_new(*rig.hub, "2025-06-18").value_or("");

  McpHttpRequest request;
  request.method = "POST";
  request.path = std::string(kMcpPath);
  request.headers = {{"host", rig.host()}, {"content-type", "application/json"},
                     {"content-length", std::to_string(body.size())}};
  switch (mode & 0x03) {
    case 1: request.headers.emplace_back("authorization", "Bearer " + rig.token); break;
    case 2: request.headers.emplace_back("authorization", "Bearer hlk_" + std::string(43, 'x')); break;
    case 3: request.headers.emplace_back("authorization", "Bearer"); break;
    default: break;
  }
  switch ((mode >> 2) & 0x03) {
    case 1: request.headers.emplace_back("mcp-session-id", rig.session); break;
    case 2: request.headers.emplace_back("mcp-session-id", std::string(64, 'a')); break;
    case 3:
      request.headers.emplace_back("mcp-session-id", rig.session);
      request.headers.emplace_back("mcp-session-id", rig.session);
      break;
    default: break;
  }
  switch ((mode >> 4) & 0x03) {
    case 1: request.headers.emplace_back("mcp-protocol-version", "2025-11-25"); break;
    case 2: request.headers.emplace_back("mcp-protocol-version", "2024-01-01"); break;
    case 3:
      request.headers.emplace_back("mcp-protocol-version", "2025-03-26");
      request.headers.emplace_back("mcp-protocol-version", "2025-03-26");
      break;
    default: break;
  }
  if (mode & 0x40) request.headers.emplace_back("accept", "application/json, text/event-stream");
  request.body = std::string(body);

  const McpHttpAnswer answer = rig.runtime.block_on(mcp_http_after_body(rig.hub, std::move(request)));
  require(answer.status >= 200 && answer.status < 600);
  check_answer(answer);
  return 0;
}
