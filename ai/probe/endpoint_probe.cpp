/*
 * Tests one configured AI slot with a small trial call and reports success or the error. The
 * decision slot builds its real backend and triages a fixed message; the generative slot gets an
 * HTTP request made for its provider, and a 2xx status counts as success. Neither way passes a
 * circuit breaker, so a probe is not refused by an open one and does not count towards one. The
 * blocking HTTP work is handed to the runtime instead of running in the coroutine.
 */
#include "ai/probe/endpoint_probe.hpp"

#include <memory>
#include <utility>

#include "ai/decision_engine/decision_backend.hpp"
#include "ai/provider/chat_client.hpp"
#include "ai/provider/translators.hpp"
#include "core/bytes.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"
#include "email-parser/auth/header_signals.hpp"

namespace pellacrest::ai {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kProbeMessage = "Subject: Test\r\n\r\nHello there.\r\n";

core::HttpRequest prepared(std::string method, std::string url) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.path_as_is = true;
  req.max_response_bytes = 1024 * 1024;
  return req;
}

std::expected<core::HttpRequest, AiError> generative_request(const AiRuntimeConfig& config,
                                                             const AiEndpoints& endpoints) {
  if (const auto* local = std::get_if<RuntimeLocalGenerative>(&config.generative)) {
    return probe_chat_completions(local->base_url, local->model, local->key);
  }
  const auto* byok = std::get_if<RuntimeByok>(&config.generative);
  if (!byok) return std::unexpected(AiError::invalid_config("not_configured"));
  if (secret_is_blank(byok->key)) return std::unexpected(AiError::invalid_config("empty API key"));
  std::string base;
  // A blank custom address counts as none and falls back to the provider's default.
  if (byok->base_url && !core::is_blank(*byok->base_url)) {
    base = *byok->base_url;
  } else if (auto d = byok_default_endpoint(endpoints, byok->kind)) {
    base = std::string(*d);
  }
  // DeepL is let through without an address because its case below gets one from deepl_base.
  if (byok->kind != ByokKind::deep_l && core::is_blank(base)) {
    return std::unexpected(AiError::invalid_config("empty base_url"));
  }
  switch (byok->kind) {
    case ByokKind::open_ai: {
      // Asking for the model's own entry checks key and model name in one go and generates no
      // text.
      auto req = prepared("GET", base_url_with_slash(base) + "models/" + percent_encode_segment(byok->model));
      with_bearer_key(req, byok->key);
      return req;
    }
    case ByokKind::anthropic: {
      auto req = prepared("POST", base_url_with_slash(base) + "messages");
      req.headers = {{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}};
      req.secret_headers.push_back({"x-api-key", "", byok->key});
      ordered_json body = ordered_json::object();
      body["model"] = byok->model;
      // The endpoint requires a token limit; 1 keeps the generated answer as short as possible.
      body["max_tokens"] = 1;
      body["messages"] = ordered_json::array({{{"role", "user"}, {"content", "ping"}}});
      req.body = core::json_write_compact(body);
      return req;
    }
    case ByokKind::gemini: {
      auto req = prepared("GET", base_url_with_slash(base) + "models/" +
                                     percent_encode_segment(gemini_model_id(byok->model)));
      req.secret_headers.push_back({"x-goog-api-key", "", byok->key});
      return req;
    }
    case ByokKind::deep_l: {
      // Reads the account's usage, so the key is tested without translating anything; the model
      // name plays no part.
      auto req = prepared("GET", deepl_base(byok->base_url, byok->key, endpoints) + "/v2/usage");
      req.secret_headers.push_back({"Authorization", "DeepL-Auth-Key ", byok->key});
      return req;
    }
    case ByokKind::deep_seek:
    case ByokKind::open_router:
    case ByokKind::custom_open_ai_compat:
      // These three speak the OpenAI chat format and share the chat probe after the switch.
      break;
  }
  return probe_chat_completions(base, byok->model, byok->key);
}

// Takes config by reference across a suspension, which holds because probe_ai_endpoint keeps it in
// its own frame until this task ends.
core::Task<std::expected<void, AiError>> probe_decision(const AiRuntimeConfig& config,
                                                        std::chrono::milliseconds timeout, core::Runtime& runtime) {
  if (std::holds_alternative<SlotDisabled>(config.decision)) {
    co_return std::unexpected(AiError::invalid_config("not_configured"));
  }
  auto backend = build_decision_backend(config.decision, timeout, runtime);
  if (!backend) co_return std::unexpected(std::move(backend.error()));
  DecisionInput input;
  input.body = "Hello there.";
  input.subject = "Test";
  input.signals = email_parser::header_signals_untrusted(core::as_bytes(kProbeMessage));
  // The triage record itself is dropped; that one came back is the whole result.
  auto decided = co_await (*backend)->decide(std::move(input));
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  co_return std::expected<void, AiError>{};
}

}  // namespace

void with_bearer_key(core::HttpRequest& request, const SharedSecret& key) {
  // A blank key adds no header, so a local server that needs none can be probed too.
  if (!secret_is_blank(key)) request.secret_headers.push_back({"Authorization", "Bearer ", key});
}

core::HttpRequest probe_chat_completions(std::string_view base, std::string_view model, const SharedSecret& key) {
  auto req = prepared("POST", base_url_with_slash(base) + "chat/completions");
  req.headers = {{"Content-Type", "application/json"}};
  with_bearer_key(req, key);
  ordered_json body = ordered_json::object();
  body["model"] = std::string(model);
  body["messages"] = ordered_json::array({{{"role", "user"}, {"content", "ping"}}});
  body["max_tokens"] = 1;
  body["temperature"] = 0;
  body["stream"] = false;
  req.body = core::json_write_compact(body);
  return req;
}

std::expected<void, AiError> probe_send(core::HttpClient& client, const core::HttpRequest& request) {
  auto reply = client.send(request);
  if (!reply) return std::unexpected(ai_error_from_http(reply.error()));
  // Any other status is an error, and the body only serves to pick the hint: a 404 saying the
  // model was not found ends up as model_not_found.
  if (reply->status >= 200 && reply->status <= 299) return {};
  return std::unexpected(
      AiError::status_error(static_cast<std::uint16_t>(reply->status), classify_provider_error(reply->body)));
}

core::Task<std::expected<void, AiError>> probe_ai_endpoint(AiRuntimeConfig config, AiSlot slot,
                                                           std::chrono::milliseconds timeout, core::Runtime& runtime,
                                                           AiEndpoints endpoints) {
  if (slot == AiSlot::decision) co_return co_await probe_decision(config, timeout, runtime);
  auto request = generative_request(config, endpoints);
  if (!request) co_return std::unexpected(std::move(request.error()));
  request->timeout_ms = timeout.count();
  // The job owns the request and creates its own client, so it depends on nothing in this
  // coroutine's frame while it runs.
  auto job = [req = std::move(*request)] {
    core::HttpClient client(1);
    return probe_send(client, req);
  };
  co_return co_await runtime.run_blocking(std::move(job));
}

}  // namespace pellacrest::ai
