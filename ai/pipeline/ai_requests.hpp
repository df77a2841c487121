// What the two AI slots are asked: a text to translate or clean up, and one message to triage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "email-parser/auth/header_signals.hpp"

namespace pellacrest::ai {

struct TranslateRequest {
  std::string text;  // links and addresses already masked by the caller
  std::string target_lang;
  std::optional<std::string> context;  // read-only help for the model; must not be echoed
};

struct TranslateOutput {
  std::string clean_chat_body;
  std::optional<std::string> detected_lang;
  std::optional<std::string> translated_text;  // absent when already in the target language
};

// One message as the decision engine sees it.
struct DecisionInput {
  std::string body;  // masked new-part text
  std::vector<std::string> team_queues;
  std::optional<std::string> subject;  // masked
  email_parser::HeaderSignals signals;
  bool is_reply = false;
};

}  // namespace pellacrest::ai
