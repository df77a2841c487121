// Our own thin chat client for the generative providers: OpenAI-compatible endpoints
// (OpenAI, DeepSeek, OpenRouter, local and custom), Anthropic and Gemini. One request, one whole
// answer (no streaming), temperature and output limit as given, native tools in each family's
// shape. Redirects are never followed: a 3xx would carry the key header to another host.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/secret.hpp"

namespace pellacrest::ai {

// The wire family follows from the adapter: every kind but Anthropic and Gemini speaks
// chat/completions.
enum class ChatAdapter { open_ai, anthropic, gemini, deep_seek, open_router, open_ai_compat };

struct ChatToolDef {
  std::string name;
  std::string description;
  nlohmann::ordered_json schema;  // JSON Schema of the arguments
};

struct ChatToolCall {
  std::string id;  // Gemini gives none; the tool name stands in
  std::string name;
  nlohmann::ordered_json arguments;  // an object when the model sent readable JSON
};

// One answered tool call; the call itself travels again so every family sees the call turn
// before its result.
struct ChatToolResponse {
  std::string call_id;
  std::string name;
  nlohmann::ordered_json arguments;
  std::string content;  // the result as compact JSON
};

struct ChatMessage {
  enum class Role { user, assistant, tool };
  Role role = Role::user;
  std::string text;                              // user and assistant
  std::vector<ChatToolResponse> tool_responses;  // tool
};

struct ChatRequest {
  std::string system;
  std::vector<ChatMessage> messages;
  std::vector<ChatToolDef> tools;
  double temperature = 0;
  std::uint32_t max_tokens = 4096;
};

struct ChatAnswer {
  std::vector<std::string> texts;  // the answer's text parts in order, empty ones left out
  std::vector<ChatToolCall> tool_calls;
};

// What went wrong, for ai_error_from_chat: the HTTP client failed, the provider answered a
// status other than 2xx (its body is classified, never logged), or anything else.
struct ChatFailure {
  enum class Kind { http, status, other };
  Kind kind = Kind::other;
  core::HttpError http{core::HttpErrorKind::other, {}};
  std::uint16_t status = 0;
  std::string body;
  std::string message;
};

// A model name as one path segment: every byte but A-Z a-z 0-9 "-._~" percent-encoded, and a
// name of dots only encoded whole, so "a/../x?y#z" or ".." cannot leave its segment.
std::string percent_encode_segment(std::string_view text);
// Gemini names models "models/<id>"; the prefix is dropped wherever we add it ourselves.
std::string_view gemini_model_id(std::string_view model);

class ChatClient {
 public:
  // `base` is the endpoint root ending in "/"; `key` may be null or blank (no key header then
  // for OpenAI-compatible kinds).
  ChatClient(ChatAdapter adapter, std::string base, std::shared_ptr<const core::SecretBytes> key);

  // Blocking: run it on the runtime's blocking pool. `timeout_ms` bounds the whole exchange.
  std::expected<ChatAnswer, ChatFailure> send(std::string_view model, const ChatRequest& request,
                                              std::int64_t timeout_ms) const;

  ChatAdapter adapter() const { return adapter_; }

 private:
  const ChatAdapter adapter_;
  const std::string base_;
  const std::shared_ptr<const core::SecretBytes> key_;
  const std::shared_ptr<core::HttpClient> http_;
};

}  // namespace pellacrest::ai
