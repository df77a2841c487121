// The one failure value of the AI services, with the stable codes callers put into answers
// and records, and the rules that turn HTTP failures and provider answers into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/secret.hpp"

namespace pellacrest::ai {

struct ChatFailure;  // ai/provider/chat_client.hpp

// What a provider's error text says.
enum class ErrorHint { none, model, key };

struct AiError {
  enum class Kind {
    transport,          // http: the HTTP client's failure
    provider,           // text: from the provider or the chat client
    unreadable_json,    // text: the JSON reader's sentence
    integrity_refused,  // text: the placeholder check's reason
    invalid_config,     // text
    breaker_open,       // text: the breaker's name
    invalid_output,     // text
    status,             // status and hint
    timeout,
    unreachable,
  };
  Kind kind = Kind::provider;
  std::string text;
  std::optional<core::HttpError> http;
  std::uint16_t status = 0;
  ErrorHint hint = ErrorHint::none;

  static AiError transport(core::HttpError error);
  static AiError provider(std::string text);
  static AiError unreadable_json(std::string text);
  static AiError integrity_refused(std::string reason);
  static AiError invalid_config(std::string text);
  static AiError breaker_open(std::string name);
  static AiError invalid_output(std::string text);
  static AiError status_error(std::uint16_t status, ErrorHint hint);
  static AiError timeout();
  static AiError unreachable();
};

// "timeout", "auth_failed", "provider_error", "invalid_output", ...
std::string ai_error_code(const AiError& error);
// The same code as a program constant (what an AppError holds); "provider_error" for a text
// that is none of the codes.
const char* ai_error_code_constant(std::string_view code);
// 401/403 and a refused key: "auth_failed"; an unknown model: "model_not_found"; 408/504:
// "timeout"; every other status "provider_error".
std::string_view status_error_code(std::uint16_t status, ErrorHint hint);
ErrorHint classify_provider_error(std::string_view text);
// A time-out, a request that could not be sent ("unreachable"), or an answer that could not be
// read ("invalid_output"). Status answers are not failures of the client: see AiError::status_error.
AiError ai_error_from_http(const core::HttpError& error);
// A status with its body (classified, never kept), an HTTP failure as above, or the provider case
// with the slot's key replaced by "[REDACTED]" and the text cut to 512 characters and "…".
AiError ai_error_from_chat(const std::shared_ptr<const core::SecretBytes>& key, const ChatFailure& failure);

}  // namespace pellacrest::ai
