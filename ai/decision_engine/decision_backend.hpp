// The forms of the decision slot: disabled (the heuristic triage from header signals), the
// RuredaRav service over HTTP (talsk, orvane_local) and the Gemini decision endpoint. The HTTP
// forms keep one connection pool for their endpoint and run libcurl on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <variant>

#include "ai/pipeline/ai_engines.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "core/runtime.hpp"

namespace pellacrest::ai {

// Refuses a blank base URL or model ("empty base_url", "empty model"), a base URL the settings
// checks refuse ("invalid base_url") and a Gemini slot without key ("empty Gemini API key").
// `runtime` must outlive the backend.
std::expected<std::unique_ptr<DecisionBackend>, AiError> build_decision_backend(
    const std::variant<SlotDisabled, RuntimeDecision>& settings, std::chrono::milliseconds timeout,
    core::Runtime& runtime);

}  // namespace pellacrest::ai
