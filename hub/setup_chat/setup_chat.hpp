// The in-app setup chat: one turn of the person's message with the model and the setup tools
// (which can only propose), whether the generative slot can hold the conversation, the stored
// messages as the hub window reads them, the history handed to the model, and the reset.
// One turn runs at a time in the whole hub; the conversation lives only in the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/assistant/assistant_chat.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "core/runtime.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/setup_tools/setup_tool_call.hpp"

namespace pellacrest::hub {

// The chat's fixed limits. Only tests change them (a turn of 180 s cannot be waited for).
struct SetupChatLimits {
  std::size_t text_chars = 4000;
  std::size_t tool_calls = 6;   // per message of the person
  std::size_t model_calls = 8;  // per turn
  std::chrono::milliseconds turn{180000};
  std::chrono::milliseconds call_min{30000};
  std::chrono::milliseconds call_max{120000};
  std::size_t history_chars = 24000;
  std::size_t reply_chars = 8000;
  std::uint64_t kept_messages = 50;
};

// The five lines the model is given before anything else (860 bytes).
extern const std::string_view kSetupChatSystemText;

// A generative slot that can hold the conversation.
struct SetupChatReady {
  std::variant<ai::SlotDisabled, ai::RuntimeLocalGenerative, ai::RuntimeByok> generative;
  std::chrono::milliseconds call_timeout{30000};
  std::string protocol;  // "native" or "json"
};
// Ready, or why not: "slot_inactive", "no_generative_slot", "translation_only", "key_missing".
using SetupChatSlotState = std::expected<SetupChatReady, std::string>;

// Blocking (settings view and vault).
SetupChatSlotState setup_chat_slot_state(HubState& hub, const SetupChatLimits& limits = {});
// {"ready": true, "protocol", "model", "hosts"} or {"ready": false, "reason", "model", "hosts"}:
// "model" is {type, kind, model} of the generative slot. Blocking.
nlohmann::ordered_json setup_chat_assistant_status(HubState& hub);

// vadu_setup_chat_send with {"text"}.
core::Task<SetupResult> setup_chat_turn(HubStateHandle hub, nlohmann::ordered_json args, SetupChatLimits limits = {});
// vadu_setup_chat_get: {"ok", "messages", "assistant"}.
core::Task<SetupResult> setup_chat_snapshot(HubStateHandle hub);
// vadu_setup_chat_reset: {"ok", "removed"}. A turn running meanwhile stores nothing.
core::Task<SetupResult> setup_chat_reset_all(HubStateHandle hub);

// {id: seq, role, text, atMs}, then the details' members not already present.
nlohmann::ordered_json setup_chat_message_json(std::uint64_t seq, const StoredChatMessage& message);
// The newest messages, oldest first, up to `max_chars` characters in all; an assistant message
// with proposals names them on a last line.
std::vector<ai::AssistantMessage> setup_chat_history(const std::vector<std::pair<std::uint64_t, StoredChatMessage>>& stored,
                                                     std::size_t max_chars);
// The nine setup tools as the model sees them, in catalogue order.
std::vector<ai::AssistantTool> setup_tools_for_chat();
// The name itself when it is 1 to 64 bytes of letters, digits, "-", ".", ":" and "_"; else
// "invalid_name".
std::string chat_tool_name_check(std::string_view name);
// The text, or its first `limit` characters and "…".
std::string text_truncate_chars(std::string_view text, std::size_t limit);
// The whole answer; for the four proposing tools only the members the model needs.
nlohmann::ordered_json chat_tool_result_for_model(std::string_view tool, const nlohmann::ordered_json& answer);

}  // namespace pellacrest::hub
