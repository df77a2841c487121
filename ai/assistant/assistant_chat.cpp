/*
 * Runs a chat with tools over providers that differ in how they take them. The provider is chosen
 * together with a tool mode, and that mode must stay the same for the whole exchange, because it
 * decides how the request offers tools and how results are added to it afterwards. In prompted
 * mode the tool list is system text, a call is read out of the model's plain answer, and its
 * result goes back as a user message. In native mode definitions and results use the structured
 * fields of the request.
 */
#include "ai/assistant/assistant_chat.hpp"

#include <utility>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"

namespace pellacrest::ai {

using nlohmann::ordered_json;

namespace {

std::string tools_text(const std::vector<AssistantTool>& tools, std::uint32_t max_tool_calls) {
  std::string out =
      "\n\nTools. To use one, answer with exactly one JSON object and nothing else: {\"tool\": \"<name>\", "
      "\"arguments\": {...}}. The Hub runs it and sends you its result in a message that starts with ";
  // Must stay equal to the prefix assistant_push_tool_result writes, since the model is told here
  // to recognise results by it.
  out += "TOOL_RESULT";
  out += ". Use one tool per answer, at most ";
  out += std::to_string(max_tool_calls);
  out += " per message of the person. When you are done, answer the person in plain text (no JSON). The tools:";
  for (const auto& t : tools) {
    out += "\n- ";
    out += t.name;
    out += ": ";
    out += t.description;
    out += "\n  arguments (JSON Schema): ";
    out += core::json_write_compact(t.schema);
  }
  return out;
}

}  // namespace

std::expected<AssistantChatProvider, AiError> assistant_chat_provider(
    const std::variant<SlotDisabled, RuntimeLocalGenerative, RuntimeByok>& generative,
    std::chrono::milliseconds timeout, const AiEndpoints& endpoints) {
  if (const auto* local = std::get_if<RuntimeLocalGenerative>(&generative)) {
    auto p = build_local_chat_provider(local->base_url, local->model, local->key, timeout, endpoints);
    if (!p) return std::unexpected(std::move(p.error()));
    return AssistantChatProvider{std::move(*p), ToolMode::prompted};
  }
  const auto* byok = std::get_if<RuntimeByok>(&generative);
  // The local form was handled above, so a slot that is not a RuntimeByok either is a disabled
  // one.
  if (!byok) return std::unexpected(AiError::invalid_config("no_generative_slot"));
  // Tested before the builder runs, so the caller gets this code whatever model or key the slot
  // holds.
  if (byok->kind == ByokKind::deep_l) return std::unexpected(AiError::invalid_config("translation_only"));
  auto p = build_byok_chat_provider(byok->kind, byok->model, byok->key, byok->base_url, timeout, endpoints);
  if (!p) return std::unexpected(std::move(p.error()));
  const ToolMode mode = byok->kind == ByokKind::custom_open_ai_compat ? ToolMode::prompted : ToolMode::native;
  return AssistantChatProvider{std::move(*p), mode};
}

ChatRequest assistant_chat_request(const AssistantChatProvider& provider, std::string_view system,
                                   const std::vector<AssistantTool>& tools, std::uint32_t max_tool_calls,
                                   const std::vector<AssistantMessage>& conversation, std::string_view new_message) {
  ChatRequest req;
  req.system = std::string(system);
  // Appended after the caller's system text, even for an empty tool list. The call limit reaches
  // the model through this text.
  if (provider.mode == ToolMode::prompted) req.system += tools_text(tools, max_tool_calls);
  for (const auto& m : conversation) {
    req.messages.push_back({m.from_person ? ChatMessage::Role::user : ChatMessage::Role::assistant, m.text, {}});
  }
  // The new message goes last, so `conversation` must hold earlier turns only, or the model reads
  // it twice.
  req.messages.push_back({ChatMessage::Role::user, std::string(new_message), {}});
  if (provider.mode == ToolMode::native) {
    for (const auto& t : tools) req.tools.push_back({t.name, t.description, t.schema});
  }
  req.max_tokens = provider.provider.max_tokens;
  return req;
}

void assistant_push_tool_result(ChatRequest& request, ToolMode mode, const std::vector<AssistantToolResult>& results) {
  if (mode == ToolMode::prompted) {
    for (const auto& r : results) {
      // A tool "ping" with the result {"ok":true} gives the text TOOL_RESULT ping, a line break,
      // then {"ok":true}.
      request.messages.push_back(
          {ChatMessage::Role::user, "TOOL_RESULT " + r.tool_name + "\n" + core::json_write_compact(r.result), {}});
    }
    return;
  }
  // All results share one message, each with the call_id that ties it to its call. An empty list
  // still adds a message here, while prompted mode adds none.
  ChatMessage message;
  message.role = ChatMessage::Role::tool;
  for (const auto& r : results) {
    message.tool_responses.push_back({r.call_id, r.tool_name, r.arguments, core::json_write_compact(r.result)});
  }
  request.messages.push_back(std::move(message));
}

std::optional<ToolCall> assistant_parse_tool_call(std::string_view answer) {
  const std::string text = strip_code_fences(answer);
  // Prose before the object makes the whole answer plain text for the person; the empty result
  // tells the caller so.
  if (!text.starts_with('{')) return std::nullopt;
  auto value = core::parse_json_text(text);
  if (!value || !value->is_object()) return std::nullopt;
  for (const auto& [key, v] : value->items()) {
    // One foreign key refuses the object, so {"tool":"ping","note":"x"} is not taken as a call.
    if (key != "tool" && key != "arguments") return std::nullopt;
  }
  const auto tool = value->find("tool");
  if (tool == value->end() || !tool->is_string()) return std::nullopt;
  const std::string_view name = core::trim_white_space(tool->get_ref<const std::string&>());
  // Counted in Unicode scalars after trimming, so a name of spaces has length 0 and is refused.
  const std::size_t length = core::scalar_count(name);
  if (length < 1 || length > 64 || core::has_control_scalar(name)) return std::nullopt;
  ToolCall call;
  call.name = std::string(name);
  // {"tool":"ping"} is a call with empty arguments, but "arguments": null is refused, which keeps
  // this field an object.
  call.arguments = ordered_json::object();
  if (const auto args = value->find("arguments"); args != value->end()) {
    if (!args->is_object()) return std::nullopt;
    call.arguments = *args;
  }
  return call;
}

}  // namespace pellacrest::ai
