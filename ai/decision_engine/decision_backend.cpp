/*
 * Answers one message at a time with a TriageRecord, through a backend chosen from the slot
 * settings. A disabled slot answers from header signals without any request. A configured one
 * builds the prompt, posts it on the blocking pool and parses the reply body. The factory checks
 * the settings and composes the URL once, so decide is left to report transport, status and reply
 * errors.
 */
#include "ai/decision_engine/decision_backend.hpp"

#include "ai/decision_engine/decision_prompt.hpp"
#include "core/http_client.hpp"
#include "core/unicode.hpp"

namespace pellacrest::ai {

namespace {

class DisabledDecision : public DecisionBackend {
 public:
  core::Task<std::expected<TriageRecord, AiError>> decide(DecisionInput input) override {
    // Ignores subject, body and queues, and cannot fail. A message that is no reply counts as
    // starting a new topic.
    co_return heuristic_triage(input.signals, !input.is_reply);
  }
};

// No default label, so a compiler can warn about an unhandled kind; the return below covers
// orvane_local.
TriageEngine engine_of(DecisionKind kind) {
  switch (kind) {
    case DecisionKind::talsk: return TriageEngine::talsk;
    case DecisionKind::gemini_decision: return TriageEngine::gemini_decision;
    case DecisionKind::orvane_local: break;
  }
  return TriageEngine::orvane_local;
}

// RuredaRav and Gemini differ only in the URL and in how the key is sent.
class HttpDecision : public DecisionBackend {
 public:
  HttpDecision(std::string url, std::string model, SharedSecret key, bool gemini, TriageEngine engine,
               std::chrono::milliseconds timeout, core::Runtime& runtime)
      : url_(std::move(url)),
        model_(std::move(model)),
        key_(std::move(key)),
        gemini_(gemini),
        engine_(engine),
        timeout_(timeout),
        runtime_(runtime),
        client_(std::make_shared<core::HttpClient>()) {}

  core::Task<std::expected<TriageRecord, AiError>> decide(DecisionInput input) override {
    core::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", "application/json"}};
    // A blank key sends no authentication header, which lets talsk and orvane_local endpoints run
    // without one. For Gemini the factory has already refused a blank key.
    if (!secret_is_blank(key_)) {
      req.secret_headers.push_back(gemini_ ? core::HttpSecretHeader{"x-goog-api-key", "", key_}
                                           : core::HttpSecretHeader{"Authorization", "Bearer ", key_});
    }
    req.body = ruredarav_request_body(build_decision_prompt(input, model_));
    req.timeout_ms = timeout_.count();
    // The job owns the request and a share of the client and takes nothing from `this`, so it can
    // finish after the backend is gone. The coroutine itself reads engine_ after resuming and
    // still needs the backend alive.
    auto job = [client = client_, req = std::move(req)] { return client->send(req); };
    auto reply = co_await runtime_.run_blocking(std::move(job));
    // No reply at all is a transport error; a reply outside 200 to 299 is reported further down
    // with its status and a class read from its body.
    if (!reply) co_return std::unexpected(ai_error_from_http(reply.error()));
    if (reply->status >= 200 && reply->status <= 299) co_return parse_decision_verdict(reply->body, engine_);
    co_return std::unexpected(
        AiError::status_error(static_cast<std::uint16_t>(reply->status), classify_provider_error(reply->body)));
  }

 private:
  const std::string url_;
  const std::string model_;
  const SharedSecret key_;
  const bool gemini_;
  const TriageEngine engine_;
  const std::chrono::milliseconds timeout_;
  core::Runtime& runtime_;
  const std::shared_ptr<core::HttpClient> client_;  // shared with jobs still on the blocking pool
};

}  // namespace

std::expected<std::unique_ptr<DecisionBackend>, AiError> build_decision_backend(
    const std::variant<SlotDisabled, RuntimeDecision>& settings, std::chrono::milliseconds timeout,
    core::Runtime& runtime) {
  const auto* d = std::get_if<RuntimeDecision>(&settings);
  // Disabled is a valid setting, not an error, so callers get a working backend for it.
  if (!d) return std::make_unique<DisabledDecision>();
  if (core::is_blank(d->base_url)) return std::unexpected(AiError::invalid_config("empty base_url"));
  if (core::is_blank(d->model)) return std::unexpected(AiError::invalid_config("empty model"));
  const bool gemini = d->kind == DecisionKind::gemini_decision;
  if (gemini && secret_is_blank(d->key)) return std::unexpected(AiError::invalid_config("empty Gemini API key"));
  // Composed at build time, so a bad base URL shows up here and not with the first message.
  auto url = decision_request_url(d->kind, d->base_url);
  if (!url) return std::unexpected(std::move(url.error()));
  return std::make_unique<HttpDecision>(std::move(*url), d->model, d->key, gemini, engine_of(d->kind), timeout, runtime);
}

}  // namespace pellacrest::ai
