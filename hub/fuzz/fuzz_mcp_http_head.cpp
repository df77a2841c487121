// libFuzzer target: the assistant link's request head, read as its connection reads it (the
// head's end looked for in 2048-byte steps, at most 16384 bytes), parsed, then checked from the
// Host guard to Expect against a real hub. Parsed names must be lower-case without white
// space, values trimmed; a body plan must fit the body limit and what came with the head; an
// answer must write out as a status line with its length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "hub/assistant_link/mcp_http.hpp"
#include "hub/fuzz/link_rig.hpp"

namespace {

using namespace pellacrest::hub;

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void check_answer(const McpHttpAnswer& answer) {
  const std::string bytes = mcp_http_answer_bytes(answer);
  require(bytes.starts_with("HTTP/1.1 " + std::to_string(answer.status) + " "));
  require(bytes.ends_with("\r\n\r\n" + answer.body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& rig = pellacrest::hub::fuzz::link_rig();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The connection's read loop: the end is looked for after every chunk.
  std::optional<std::size_t> head_length;
  std::size_t seen = 0;
  while (seen < input.size()) {
    seen = std::min(input.size(), seen + kMcpHeadReadChunk);
    head_length = mcp_http_head_end(input.substr(0, seen));
    if (head_length || seen > kMcpHeadLimit) break;
  }
  if (!head_length) return 0;
  require(*head_length <= seen && input.substr(0, *head_length).ends_with("\r\n\r\n"));

  auto parsed = mcp_http_parse_head(input.substr(0, *head_length));
  if (!parsed) return 0;
  for (const auto& [name, value] : parsed->headers) {
    require(!name.empty() && std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    require(std::none_of(name.begin(), name.end(), is_white));
    require(value.empty() || (!is_white(value.front()) && !is_white(value.back())));
  }
  const std::size_t with_head = seen - *head_length;
  auto verdict = mcp_http_check_head(rig.hub.get(), *parsed, rig.port, with_head);
  if (const auto* answer = std::get_if<McpHttpAnswer>(&verdict)) {
    check_answer(*answer);
  } else {
    const auto& plan = std::get<McpBodyPlan>(verdict);
    require(plan.content_length <= kMcpBodyLimit && plan.content_length >= with_head);
    require(parsed->method == "POST" && parsed->path == kMcpPath);
  }
  return 0;
}
