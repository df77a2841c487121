/*
 * Checks the language and translation arguments of draft commands and builds the text of the
 * message a draft answers. Argument errors come back as invalid_request, while a missing reply
 * source is simply no value. The source is looked up through the caller's functions, first by the
 * named message and then through the thread.
 */
#include "hub/ai_state/ai_draft_args.hpp"

#include "ai/settings/ai_settings_check.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "core/unicode.hpp"

namespace pellacrest::hub {

using nlohmann::ordered_json;

namespace {

// Counted in Unicode scalars, not bytes; the error text in draft_translate_check repeats the
// number and must change with it.
constexpr std::size_t kMaxTranslationText = 200000;
constexpr std::size_t kMaxContextChars = 4000;

std::optional<std::string> reply_context(const DraftSourceMessage& message) {
  const std::string unified = core::unify_line_ends(message.original_text);
  // Trimming before the cut keeps leading blanks from using up the 4000 scalars; the second trim
  // removes white space the cut may leave at the end. The view needs `unified` to stay alive.
  const std::string_view text =
      core::trim_white_space_end(core::take_scalars(core::trim_white_space(unified), kMaxContextChars));
  if (text.empty()) return std::nullopt;
  std::string_view subject = message.subject ? core::trim_white_space(*message.subject) : std::string_view();
  if (subject.empty()) subject = "(no subject)";
  std::string out = "Subject: ";
  out.append(subject).append("\n\n").append(text);
  return out;
}

}  // namespace

std::expected<std::string, core::AppError> lang_tag_required(const ordered_json& args, std::string_view name) {
  // Arguments that are no object end in the same error as a missing member, as do a non-string and
  // a malformed tag.
  if (args.is_object()) {
    const auto it = args.find(name);
    if (it != args.end() && it->is_string()) {
      const std::string_view tag = core::trim_white_space(it->get_ref<const std::string&>());
      if (ai::is_valid_language_tag(tag)) return std::string(tag);
    }
  }
  return std::unexpected(
      app_error_invalid_request(std::string(name) + R"( must be a language tag such as "en" or "pt-BR")"));
}

std::expected<std::optional<DraftTranslation>, core::AppError> draft_translate_check(const ordered_json& args) {
  const auto use = args.is_object() ? args.find("useTranslation") : args.end();
  if (use == args.end() || use->is_null()) return std::optional<DraftTranslation>();
  // Also rejects a useTranslation that is not an object, with the error naming targetLang.
  auto lang = lang_tag_required(*use, "targetLang");
  if (!lang) return std::unexpected(std::move(lang.error()));
  const auto text = use->is_object() ? use->find("text") : use->end();
  // The type test must precede get_ref, which throws on another type. The text is tested for
  // blankness but passed on untrimmed.
  if (text == use->end() || !text->is_string() || core::is_blank(text->get_ref<const std::string&>()) ||
      core::scalar_count(text->get_ref<const std::string&>()) > kMaxTranslationText) {
    return std::unexpected(app_error_invalid_request("useTranslation.text must be 1..200000 characters, not blank"));
  }
  return std::optional<DraftTranslation>(DraftTranslation{std::move(*lang), text->get<std::string>()});
}

std::optional<std::string> draft_translation_source(bool reply_translation_context, const hub::StoredDraft& draft,
                                                    const DraftSourceLookup& lookup) {
  if (!reply_translation_context) return std::nullopt;
  std::optional<DraftSourceMessage> source;
  if (draft.recipient_from_message_id) {
    // A named message that is outgoing or belongs to another account is passed over, and the
    // thread is tried instead.
    auto named = lookup.message(*draft.recipient_from_message_id);
    if (named && named->channel_account_id == draft.channel_account_id && !named->outgoing) source = std::move(named);
  }
  if (!source && draft.thread_key) {
    const auto split = lookup.split_thread_key(*draft.thread_key);
    if (split && split->first == draft.channel_account_id) {
      for (auto& m : lookup.thread_newest(split->first, split->second)) {
        // The list is newest first, so the first message that is not outgoing is the latest one
        // received.
        if (!m.outgoing) {
          source = std::move(m);
          break;
        }
      }
    }
  }
  if (!source) return std::nullopt;
  // The choice is final: if this message's text is blank the answer is none, and no older message
  // is tried.
  return reply_context(*source);
}

}  // namespace pellacrest::hub
