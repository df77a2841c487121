// The two AI slots as the hub runs them: the decision and translation interfaces, the built
// pair of backends with one breaker each, and the guarded calls through which every caller
// reaches a backend (a call is refused at once while the slot's breaker is open).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/pipeline/ai_breaker.hpp"
#include "ai/pipeline/ai_error.hpp"
#include "ai/pipeline/ai_requests.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "ai/triage/triage_record.hpp"
#include "core/runtime.hpp"

namespace pellacrest::ai {

class Translator {
 public:
  virtual ~Translator() = default;
  virtual core::Task<std::expected<TranslateOutput, AiError>> translate(TranslateRequest request) = 0;
};

class DecisionBackend {
 public:
  virtual ~DecisionBackend() = default;
  virtual core::Task<std::expected<TriageRecord, AiError>> decide(DecisionInput input) = 0;
};

// Built once per configuration and shared read-only by every task; rebuilding starts both
// breakers closed.
struct AiEngines {
  // Breakers get the configured threshold and cool-down and the slots' breaker names.
  AiEngines(AiRuntimeConfig config, std::unique_ptr<DecisionBackend> decision, std::unique_ptr<Translator> translator,
            BreakerClock clock = [] { return std::chrono::steady_clock::now(); });

  const AiRuntimeConfig config;
  const AiBreaker decision_breaker;
  const AiBreaker generative_breaker;
  const std::unique_ptr<DecisionBackend> decision;
  const std::unique_ptr<Translator> translator;
};

// The names the breaker-open error carries: "disabled", "talsk", "gemini_decision",
// "orvane_local"; and "disabled", "local_openai_compat", "openai", ..., "custom_openai_compat".
std::string decision_breaker_name(const AiRuntimeConfig& config);
std::string generative_breaker_name(const AiRuntimeConfig& config);

// The guarded translate: breaker check, the call, the breaker's count; the result unchanged.
core::Task<std::expected<TranslateOutput, AiError>> pipeline_call_guarded(std::shared_ptr<const AiEngines> engines,
                                                                          std::string text, std::string target_lang,
                                                                          std::optional<std::string> context);
// The same with the decision breaker and backend.
core::Task<std::expected<TriageRecord, AiError>> pipeline_decide_guarded(std::shared_ptr<const AiEngines> engines,
                                                                         DecisionInput input);

}  // namespace pellacrest::ai
