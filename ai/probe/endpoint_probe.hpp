// The AI settings' endpoint test: one small request to a slot's configured endpoint, with its
// own HTTP client and no breaker, telling whether the endpoint answered and why not. The
// decision slot runs one real decision on a tiny message; the generative slot sends the
// cheapest request each provider kind understands (a model lookup, a one-token chat, a usage
// query), not a chat through the chat client.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "ai/pipeline/ai_error.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"

namespace pellacrest::ai {

// Success, or the slot's failure: "invalid_config" ("not_configured", "empty API key"), a
// build refusal of the decision backend, or the request's outcome.
core::Task<std::expected<void, AiError>> probe_ai_endpoint(AiRuntimeConfig config, AiSlot slot,
                                                           std::chrono::milliseconds timeout, core::Runtime& runtime,
                                                           AiEndpoints endpoints);

// Adds "Authorization: Bearer <key>" when the key is not blank.
void with_bearer_key(core::HttpRequest& request, const SharedSecret& key);
// POST base/chat/completions asking for one token.
core::HttpRequest probe_chat_completions(std::string_view base, std::string_view model, const SharedSecret& key);
// 2xx is success (the body is not read); any other status is classified by its body.
std::expected<void, AiError> probe_send(core::HttpClient& client, const core::HttpRequest& request);

}  // namespace pellacrest::ai
