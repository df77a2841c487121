/*
 * Turns HTTP failures, provider status answers and chat client messages into one AiError, and an
 * AiError into a short code. Status answers keep only the number and a hint drawn from the body;
 * free text from the chat client is stripped of the slot's key and shortened first. The hint and
 * status together pick the code later, when ai_error_code is asked. Codes come from a fixed list,
 * which also supplies pointers that stay valid for the whole program.
 */
#include "ai/pipeline/ai_error.hpp"

#include <span>

#include "ai/provider/chat_client.hpp"
#include "ai/pipeline/ai_error_table.hpp"
#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace pellacrest::ai {

AiError AiError::transport(core::HttpError error) {
  AiError e;
  e.kind = Kind::transport;
  e.http = std::move(error);
  return e;
}

namespace {
AiError with_text(AiError::Kind kind, std::string text) {
  AiError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// The request failed before an answer could arrive, which both ai_error_from_http and
// ai_error_code report as unreachable.
bool could_not_send(core::HttpErrorKind kind) {
  return kind == core::HttpErrorKind::connect || kind == core::HttpErrorKind::tls || kind == core::HttpErrorKind::send;
}
}  // namespace

AiError AiError::provider(std::string text) { return with_text(Kind::provider, std::move(text)); }
AiError AiError::unreadable_json(std::string text) { return with_text(Kind::unreadable_json, std::move(text)); }
AiError AiError::integrity_refused(std::string reason) { return with_text(Kind::integrity_refused, std::move(reason)); }
AiError AiError::invalid_config(std::string text) { return with_text(Kind::invalid_config, std::move(text)); }
AiError AiError::breaker_open(std::string name) { return with_text(Kind::breaker_open, std::move(name)); }
AiError AiError::invalid_output(std::string text) { return with_text(Kind::invalid_output, std::move(text)); }

AiError AiError::status_error(std::uint16_t status, ErrorHint hint) {
  AiError e;
  e.kind = Kind::status;
  e.status = status;
  e.hint = hint;
  return e;
}

AiError AiError::timeout() { return with_text(Kind::timeout, {}); }
AiError AiError::unreachable() { return with_text(Kind::unreachable, {}); }

std::string_view status_error_code(std::uint16_t status, ErrorHint hint) {
  if (status == 401 || status == 403) return "auth_failed";
  // The hint outranks the remaining statuses: a 400 whose body says the API key is invalid gives
  // auth_failed, and a 504 with a model hint gives model_not_found rather than timeout.
  if (hint == ErrorHint::key) return "auth_failed";
  if (hint == ErrorHint::model) return "model_not_found";
  if (status == 408 || status == 504) return "timeout";
  return "provider_error";
}

ErrorHint classify_provider_error(std::string_view text) {
  const std::string lower = core::ascii_lower(text);
  auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  for (std::string_view k : {"api_key_invalid", "api key not valid", "invalid api key", "invalid_api_key",
                             "incorrect api key"}) {
    if (has(k)) return ErrorHint::key;
  }
  // These phrases are too general alone, so the word model must occur as well: "The model x does
  // not exist" gives the model hint, "file not found" gives none.
  if (has("model")) {
    for (std::string_view m : {"not found", "not_found", "does not exist", "no such", "unknown model", "invalid model"}) {
      if (has(m)) return ErrorHint::model;
    }
  }
  return ErrorHint::none;
}

AiError ai_error_from_http(const core::HttpError& error) {
  if (error.kind == core::HttpErrorKind::timeout) return AiError::timeout();
  if (could_not_send(error.kind)) return AiError::unreachable();
  return AiError::invalid_output("the AI endpoint answer could not be read");
}

AiError ai_error_from_chat(const std::shared_ptr<const core::SecretBytes>& key, const ChatFailure& failure) {
  switch (failure.kind) {
    case ChatFailure::Kind::status:
      return AiError::status_error(failure.status, classify_provider_error(failure.body));
    case ChatFailure::Kind::http:
      return ai_error_from_http(failure.http);
    case ChatFailure::Kind::other:
      break;
  }
  std::string text = failure.message;
  // An empty key would match at every position without moving forward, and the loop would never
  // end.
  if (key && !key->empty()) {
    const std::string_view secret = core::as_chars(key->view());
    std::string redacted;
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
      redacted.append(text, from, at - from);
      redacted += "[REDACTED]";
      // Skips the whole key, so the next search and the next copied stretch start behind it.
      from = at + secret.size();
    }
    redacted.append(text, from);
    core::secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text = std::move(redacted);
  }
  // Cutting comes after the replacement, since a cut through the key would leave a part that the
  // search no longer finds. Length counts Unicode scalars: 600 become 512 plus the ellipsis, so
  // 513.
  if (core::scalar_count(text) > 512) text = std::string(core::take_scalars(text, 512)) + "\u2026";
  return AiError::provider(std::move(text));
}

std::string ai_error_code(const AiError& e) {
  switch (e.kind) {
    case AiError::Kind::transport:
      if (!e.http) return "provider_error";
      if (e.http->kind == core::HttpErrorKind::timeout) return "timeout";
      if (could_not_send(e.http->kind)) return "unreachable";
      // Other HTTP failures wrapped by transport end here, whereas ai_error_from_http makes them
      // invalid_output.
      return "provider_error";
    case AiError::Kind::provider: return "provider_error";
    case AiError::Kind::unreadable_json: return "invalid_output";
    case AiError::Kind::integrity_refused: return "integrity_rejected";
    case AiError::Kind::invalid_config: return "invalid_config";
    case AiError::Kind::breaker_open: return "breaker_open";
    case AiError::Kind::invalid_output: return "invalid_output";
    case AiError::Kind::status: return std::string(status_error_code(e.status, e.hint));
    case AiError::Kind::timeout: return "timeout";
    case AiError::Kind::unreachable: return "unreachable";
  }
  return "provider_error";
}

namespace {
// Holds each code that ai_error_code can return; a new code missing here would come back from
// ai_error_code_constant as provider_error.
constexpr const char* kCodes[] = {"provider_error", "unreachable",  "timeout",
                                  "integrity_rejected", "invalid_config", "breaker_open",
                                  "invalid_output", "model_not_found", "auth_failed"};
}  // namespace

const char* ai_error_code_constant(std::string_view code) {
  for (const char* known : kCodes)
    if (code == known) return known;
  return "provider_error";
}

std::span<const char* const> ai_error_code_constants() { return kCodes; }

}  // namespace pellacrest::ai
