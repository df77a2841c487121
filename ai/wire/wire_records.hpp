// The JSON bodies exchanged with AI endpoints: the decision request and answer, the JSON a chat
// model gives for translation and clean-up, and the DeepL request and answer. Readers go
// through core/json_read (duplicate members fail, null in an optional member is absent, the
// array form is accepted); writers are compact with members in their fixed order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "email-parser/auth/header_signals.hpp"

namespace pellacrest::ai {

// ---- decision request (written) ----

struct ChoiceQuestion {
  std::string id;
  std::vector<std::string> choices;
  bool allow_none = false;
};
struct NoulQuestion {
  std::string id;
};
struct ScoreQuestion {
  std::string id;
  std::uint8_t min = 0;
  std::uint8_t max = 0;
};
using RuredaRavQuestion = std::variant<ChoiceQuestion, NoulQuestion, ScoreQuestion>;

struct RuredaRavRequest {
  std::string model;
  std::string state;
  email_parser::HeaderSignals signals;
  std::vector<RuredaRavQuestion> questions;
};

nlohmann::ordered_json ruredarav_question_json(const RuredaRavQuestion& question);
// Compact UTF-8 body bytes; media type application/json.
std::string ruredarav_request_body(const RuredaRavRequest& request);

// ---- decision answer (read) ----

struct RuredaRavAnswer {
  std::optional<std::string> choice;
  std::optional<bool> noul;
  std::optional<double> score;
  std::optional<double> confidence;
  static const core::JsonRecord<RuredaRavAnswer>& json_record();
};

// Question id to answer; a repeated id replaces the earlier answer in its place.
struct RuredaRavAnswers {
  std::vector<std::pair<std::string, RuredaRavAnswer>> entries;
  const RuredaRavAnswer* find(std::string_view id) const;
  void set(std::string id, RuredaRavAnswer answer);
};

struct RuredaRavResponse {
  RuredaRavAnswers answers;
  std::vector<std::string> reason_codes;
  std::optional<std::string> ai_thread_override_id;
  static const core::JsonRecord<RuredaRavResponse>& json_record();
};

std::expected<RuredaRavResponse, core::ReadError> read_ruredarav_response(std::string_view body);

// ---- chat model answer (read) ----

struct ModelJson {
  std::optional<std::string> detected_lang;
  std::string clean_chat_body;
  std::optional<std::string> translated_text;
  static const core::JsonRecord<ModelJson>& json_record();
};

std::expected<ModelJson, core::ReadError> read_model_json(std::string_view text);

// ---- DeepL ----

// "context" only when present and not blank; it is sent unchanged.
nlohmann::ordered_json deepl_request_body(std::string_view text, std::string_view target_lang,
                                          const std::optional<std::string>& context);

struct DeepLTranslation {
  std::optional<std::string> detected_source_language;
  std::string text;
  static const core::JsonRecord<DeepLTranslation>& json_record();
};
struct DeepLResponse {
  std::vector<DeepLTranslation> translations;
  static const core::JsonRecord<DeepLResponse>& json_record();
};

std::expected<DeepLResponse, core::ReadError> read_deepl_response(std::string_view body);

}  // namespace pellacrest::ai

namespace pellacrest::core {

// The answers object: an object only (null or another kind fails), each value an answer record.
template <>
struct JsonRead<ai::RuredaRavAnswers> {
  template <class S>
  static bool read(S& src, ai::RuredaRavAnswers& out) {
    typename S::MapState st;
    if (!src.map_begin(st, "a map")) return false;
    for (;;) {
      std::string id;
      bool more = false;
      if (!src.map_next_key(st, id, more)) return false;
      if (!more) break;
      ai::RuredaRavAnswer answer;
      if (!src.map_value(st) || !JsonRead<ai::RuredaRavAnswer>::read(src, answer)) return false;
      out.set(std::move(id), std::move(answer));
    }
    return src.map_end(st);
  }
};

}  // namespace pellacrest::core
