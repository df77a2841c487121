// What the draft commands take from the AI side: the language tag argument, the translation
// asked with a send, and the reply context given to a draft's translation.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "hub/records/stored_records.hpp"

namespace pellacrest::hub {

// The trimmed language tag in the member `name`, or "invalid_request" naming the member.
std::expected<std::string, core::AppError> lang_tag_required(const nlohmann::ordered_json& args, std::string_view name);

struct DraftTranslation {
  std::string target_lang;  // trimmed
  std::string text;         // as given
  bool operator==(const DraftTranslation&) const = default;
};
// The member "useTranslation" of the send arguments: none when missing or null.
std::expected<std::optional<DraftTranslation>, core::AppError> draft_translate_check(const nlohmann::ordered_json& args);

// What the reply context needs of a stored message.
struct DraftSourceMessage {
  std::string channel_account_id;
  std::optional<std::string> subject;
  std::string original_text;
  bool outgoing = false;  // the mail side's outgoing test
};
// The store reads behind the reply context, given by the caller.
struct DraftSourceLookup {
  std::function<std::optional<DraftSourceMessage>(std::string_view message_id)> message;
  // The 20 newest stored messages of a thread, newest first.
  std::function<std::vector<DraftSourceMessage>(std::string_view channel_account_id, std::string_view thread_id)>
      thread_newest;
  // (channel account id, thread id) of a thread key, none when it does not split.
  std::function<std::optional<std::pair<std::string, std::string>>(std::string_view thread_key)> split_thread_key;
};
// "Subject: <subject>\n\n<text>" of the message the draft answers; none when reply context is
// off, no incoming message of the draft's account is found, or its text is blank.
std::optional<std::string> draft_translation_source(bool reply_translation_context, const hub::StoredDraft& draft,
                                                    const DraftSourceLookup& lookup);

}  // namespace pellacrest::hub
