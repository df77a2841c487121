// The generative guard the draft and sync code translate through: links and addresses masked
// before the model sees the text, read-only context redacted, placeholders checked on the way
// back, and answers that repeat the read-only context refused.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai/pipeline/ai_engines.hpp"
#include "email-parser/placeholders/placeholders.hpp"

namespace pellacrest::ai {

// The translated text (the cleaned one when no translation came back) with links and
// addresses back in place. A disabled slot gives "invalid_config" without any call.
core::Task<std::expected<std::string, AiError>> pipeline_generate_guarded(std::shared_ptr<const AiEngines> engines,
                                                                          std::string text, std::string target_lang,
                                                                          std::optional<std::string> context);

struct RestoredOutput {
  std::string clean_chat_body;
  std::optional<std::string> translated_text;
};
// Both texts of a model's output with the placeholders of `set` put back, or "integrity_rejected".
std::expected<RestoredOutput, AiError> pipeline_apply_placeholders(const email_parser::PlaceholderSet& set,
                                                                   const TranslateOutput& output);

// Links become "[link]" and addresses "[e-mail address]"; the rest is unchanged.
std::string redact_contacts(std::string_view text);

// Whether the answer holds the trimmed context, or one of its trimmed lines, of more than 23
// characters. One pass over both texts, whatever they hold.
bool answer_echoes_context(std::string_view answer, std::string_view context);

}  // namespace pellacrest::ai
