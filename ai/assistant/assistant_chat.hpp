// The AI side of the setup chat: which chat provider serves it, how one request is assembled,
// and how tools reach the model: as native tool definitions, or for endpoints without them
// (local and custom ones) described in the system text with the model answering one JSON
// object that is read back here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/pipeline/ai_error.hpp"
#include "ai/provider/chat_client.hpp"
#include "ai/provider/translators.hpp"
#include "ai/settings/ai_settings_check.hpp"

namespace pellacrest::ai {

enum class ToolMode { native, prompted };

struct AssistantChatProvider {
  ChatProvider provider;
  ToolMode mode = ToolMode::prompted;
};

struct AssistantTool {
  std::string name;
  std::string description;
  nlohmann::ordered_json schema;
};

struct AssistantMessage {
  bool from_person = true;  // else the assistant's
  std::string text;
};

struct AssistantToolResult {
  std::string call_id;
  std::string tool_name;
  nlohmann::ordered_json arguments;
  nlohmann::ordered_json result;
};

struct ToolCall {
  std::string name;
  nlohmann::ordered_json arguments;  // an object
};

// "no_generative_slot" for a disabled slot, "translation_only" for DeepL; prompted mode for
// local and custom endpoints, native for the named providers.
std::expected<AssistantChatProvider, AiError> assistant_chat_provider(
    const std::variant<SlotDisabled, RuntimeLocalGenerative, RuntimeByok>& generative,
    std::chrono::milliseconds timeout, const AiEndpoints& endpoints);

ChatRequest assistant_chat_request(const AssistantChatProvider& provider, std::string_view system,
                                   const std::vector<AssistantTool>& tools, std::uint32_t max_tool_calls,
                                   const std::vector<AssistantMessage>& conversation, std::string_view new_message);

// Prompted: one user message "TOOL_RESULT <name>\n<result>" per result; native: one tool message.
void assistant_push_tool_result(ChatRequest& request, ToolMode mode, const std::vector<AssistantToolResult>& results);

// A well-formed {"tool", "arguments"} answer (a code fence around it allowed), else nothing.
std::optional<ToolCall> assistant_parse_tool_call(std::string_view answer);

}  // namespace pellacrest::ai
