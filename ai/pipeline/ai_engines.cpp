/*
 * Sends each AI call through its slot's circuit breaker and then to the slot's backend. A guarded
 * call first asks the breaker, next makes sure that a backend exists, awaits it, and books the
 * result as one success or one failure. Decision and generative calls use separate breakers, so
 * failures of one slot do not stop the other.
 */
#include "ai/pipeline/ai_engines.hpp"

#include <utility>

namespace pellacrest::ai {

std::string decision_breaker_name(const AiRuntimeConfig& config) {
  if (const auto* d = std::get_if<RuntimeDecision>(&config.decision)) return std::string(decision_kind_name(d->kind));
  return "disabled";
}

std::string generative_breaker_name(const AiRuntimeConfig& config) {
  if (std::holds_alternative<RuntimeLocalGenerative>(config.generative)) return "local_openai_compat";
  const auto* b = std::get_if<RuntimeByok>(&config.generative);
  if (!b) return "disabled";
  switch (b->kind) {
    case ByokKind::open_ai: return "openai";
    case ByokKind::anthropic: return "anthropic";
    case ByokKind::gemini: return "gemini";
    case ByokKind::deep_seek: return "deepseek";
    case ByokKind::open_router: return "openrouter";
    case ByokKind::deep_l: return "deepl";
    // Falls out of the switch to the shared return below, which also covers a kind value that no
    // case names.
    case ByokKind::custom_open_ai_compat: break;
  }
  return "custom_openai_compat";
}

// The config member is declared before the breakers, so it is already filled when they read it;
// the parameter config_ has been moved from by then. Both breakers take their own copy of the
// clock.
AiEngines::AiEngines(AiRuntimeConfig config_, std::unique_ptr<DecisionBackend> decision_,
                     std::unique_ptr<Translator> translator_, BreakerClock clock)
    : config(std::move(config_)),
      decision_breaker(decision_breaker_name(config), std::chrono::milliseconds(config.breaker_cool_down_ms),
                       config.breaker_failure_threshold, clock),
      generative_breaker(generative_breaker_name(config), std::chrono::milliseconds(config.breaker_cool_down_ms),
                         config.breaker_failure_threshold, clock),
      decision(std::move(decision_)),
      translator(std::move(translator_)) {}

namespace {

template <class T>
void count(const AiBreaker& breaker, const std::expected<T, AiError>& result) {
  if (result) breaker_record_success(breaker);
  else breaker_record_failure(breaker);
}

}  // namespace

core::Task<std::expected<TranslateOutput, AiError>> pipeline_call_guarded(std::shared_ptr<const AiEngines> engines,
                                                                          std::string text, std::string target_lang,
                                                                          std::optional<std::string> context) {
  if (auto open = breaker_check(engines->generative_breaker); !open) co_return std::unexpected(std::move(open.error()));
  // A missing backend is a matter of configuration, so it returns before the call is counted and
  // cannot open the breaker.
  if (!engines->translator) co_return std::unexpected(AiError::invalid_config("no generative model configured"));
  TranslateRequest request;
  request.text = std::move(text);
  request.target_lang = std::move(target_lang);
  request.context = std::move(context);
  // The engines pointer sits in the coroutine frame and keeps translator and breaker alive while
  // the call is suspended.
  auto result = co_await engines->translator->translate(std::move(request));
  count(engines->generative_breaker, result);
  co_return result;
}

core::Task<std::expected<TriageRecord, AiError>> pipeline_decide_guarded(std::shared_ptr<const AiEngines> engines,
                                                                         DecisionInput input) {
  if (auto open = breaker_check(engines->decision_breaker); !open) co_return std::unexpected(std::move(open.error()));
  if (!engines->decision) co_return std::unexpected(AiError::invalid_config("no decision engine configured"));
  auto result = co_await engines->decision->decide(std::move(input));
  count(engines->decision_breaker, result);
  co_return result;
}

}  // namespace pellacrest::ai
