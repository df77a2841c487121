/*
 * Builds the request bodies for the decision endpoint and DeepL and reads the answers of those and
 * of a chat model. Each read function hands its text to core::read_json_text, which follows the
 * record tables defined here; an answer's question ids are collected through
 * RuredaRavAnswers::set. The writers fill ordered objects, so the order of the assignments fixes
 * the order of the bytes.
 */
#include "ai/wire/wire_records.hpp"

#include "core/json_write.hpp"
#include "core/unicode.hpp"

namespace pellacrest::ai {

using nlohmann::ordered_json;

// std::visit picks the overload for the question's type, and each overload writes its own type
// tag. A new variant alternative does not compile until it has an overload here.
ordered_json ruredarav_question_json(const RuredaRavQuestion& question) {
  struct V {
    ordered_json operator()(const ChoiceQuestion& q) const {
      ordered_json o = ordered_json::object();
      o["type"] = "choice";
      o["id"] = q.id;
      // Created up front so that a question without choices still sends "choices":[].
      o["choices"] = ordered_json::array();
      for (const auto& c : q.choices) o["choices"].push_back(c);
      o["allow_none"] = q.allow_none;
      return o;
    }
    ordered_json operator()(const NoulQuestion& q) const {
      ordered_json o = ordered_json::object();
      o["type"] = "noul";
      o["id"] = q.id;
      return o;
    }
    ordered_json operator()(const ScoreQuestion& q) const {
      ordered_json o = ordered_json::object();
      o["type"] = "score";
      o["id"] = q.id;
      // Widening the 8-bit bounds loses nothing: a range of 0 to 255 is written as
      // "min":0,"max":255.
      o["min"] = static_cast<unsigned>(q.min);
      o["max"] = static_cast<unsigned>(q.max);
      return o;
    }
  };
  return std::visit(V{}, question);
}

std::string ruredarav_request_body(const RuredaRavRequest& request) {
  ordered_json o = ordered_json::object();
  o["model"] = request.model;
  o["state"] = request.state;
  o["signals"] = email_parser::header_signals_json(request.signals);
  o["questions"] = ordered_json::array();
  for (const auto& q : request.questions) o["questions"].push_back(ruredarav_question_json(q));
  return core::json_write_compact(o);
}

// A linear search that returns a pointer into entries, or nullptr for an unknown id. The pointer
// must not be kept across a set() that adds an id, since the vector may move its elements.
const RuredaRavAnswer* RuredaRavAnswers::find(std::string_view id) const {
  for (const auto& [key, answer] : entries) {
    if (key == id) return &answer;
  }
  return nullptr;
}

// Keeps ids unique as long as entries are added through here. For verdict, u, verdict the result
// is verdict, u, with the second verdict's answer in first place.
void RuredaRavAnswers::set(std::string id, RuredaRavAnswer answer) {
  for (auto& [key, existing] : entries) {
    if (key == id) {
      existing = std::move(answer);
      return;
    }
  }
  entries.emplace_back(std::move(id), std::move(answer));
}

// All members are optional, so the reader does not check that an answer carries the value its
// question asked for.
const core::JsonRecord<RuredaRavAnswer>& RuredaRavAnswer::json_record() {
  static const auto r = core::record<RuredaRavAnswer>(
      "RuredaRavAnswer", core::optional("choice", &RuredaRavAnswer::choice),
      core::optional("noul", &RuredaRavAnswer::noul), core::optional("score", &RuredaRavAnswer::score),
      core::optional("confidence", &RuredaRavAnswer::confidence));
  return r;
}

// defaulted and optional both allow a missing member, but differ on null: it is refused for
// answers and reason_codes and means absent for ai_thread_override_id.
const core::JsonRecord<RuredaRavResponse>& RuredaRavResponse::json_record() {
  static const auto r = core::record<RuredaRavResponse>(
      "RuredaRavResponse", core::defaulted("answers", &RuredaRavResponse::answers),
      core::defaulted("reason_codes", &RuredaRavResponse::reason_codes),
      core::optional("ai_thread_override_id", &RuredaRavResponse::ai_thread_override_id));
  return r;
}

// The member order matters for the array form, where clean_chat_body is the second element.
const core::JsonRecord<ModelJson>& ModelJson::json_record() {
  static const auto r = core::record<ModelJson>("ModelJson", core::optional("detected_lang", &ModelJson::detected_lang),
                                                core::required("clean_chat_body", &ModelJson::clean_chat_body),
                                                core::optional("translated_text", &ModelJson::translated_text));
  return r;
}

const core::JsonRecord<DeepLTranslation>& DeepLTranslation::json_record() {
  static const auto r = core::record<DeepLTranslation>(
      "DeepLTranslation", core::optional("detected_source_language", &DeepLTranslation::detected_source_language),
      core::required("text", &DeepLTranslation::text));
  return r;
}

const core::JsonRecord<DeepLResponse>& DeepLResponse::json_record() {
  static const auto r =
      core::record<DeepLResponse>("DeepLResponse", core::required("translations", &DeepLResponse::translations));
  return r;
}

std::expected<RuredaRavResponse, core::ReadError> read_ruredarav_response(std::string_view body) {
  return core::read_json_text<RuredaRavResponse>(body);
}

std::expected<ModelJson, core::ReadError> read_model_json(std::string_view text) {
  return core::read_json_text<ModelJson>(text);
}

ordered_json deepl_request_body(std::string_view text, std::string_view target_lang,
                                const std::optional<std::string>& context) {
  ordered_json o = ordered_json::object();
  // The text is sent as a list with a single string, so one call translates one text.
  o["text"] = ordered_json::array({std::string(text)});
  o["target_lang"] = std::string(target_lang);
  // The blank test only decides whether context is sent; the value itself is not trimmed.
  if (context && !core::is_blank(*context)) o["context"] = *context;
  return o;
}

std::expected<DeepLResponse, core::ReadError> read_deepl_response(std::string_view body) {
  return core::read_json_text<DeepLResponse>(body);
}

}  // namespace pellacrest::ai
