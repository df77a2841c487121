/*
 * Serves the draft commands, most of which forward straight to a hub operation; the translation is
 * put together here. It loads and composes the draft in a blocking job, guesses the language of
 * the text and stops early if that is already the target. Otherwise it takes the current engines,
 * gathers the reply context in a second blocking job and asks the model. The draft itself is only
 * read along the way.
 */
#include "app/commands/hub_drafts.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "ai/lang/language_guess.hpp"
#include "ai/pipeline/generate_guard.hpp"
#include "hub/ai_state/ai_draft_args.hpp"
#include "hub/ai_state/ai_hub.hpp"
#include "app/commands/argument_object.hpp"
#include "app/commands/hub_body.hpp"
#include "hub/drafts/draft_send.hpp"
#include "hub/drafts/drafts.hpp"
#include "hub/drafts/reply_text.hpp"
#include "hub/email/email_text.hpp"
#include "hub/email/message_view.hpp"
#include "core/unicode.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::app {

namespace {

constexpr std::uint64_t kSourceThreadWindow = 20;

// An unknown value becomes JSON null, so the key is present in every answer.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json translation_answer(std::string text, const std::optional<std::string>& source_lang, std::string target_lang) {
  return Json{{"ok", true},
              {"text", std::move(text)},
              {"sourceLang", opt_text(source_lang)},
              {"targetLang", std::move(target_lang)}};
}

struct ComposedDraft {
  hub::StoredDraft draft;
  std::string text;  // without the signature line
};

// Returns the draft beside its text because the later context lookup needs the record, and this
// saves loading it twice.
std::expected<ComposedDraft, core::AppError> compose_for_translation(hub::HubState& state, const Json& args) {
  auto id = hub::draft_id_arg(args);
  if (!id) return std::unexpected(std::move(id.error()));
  auto draft = draft_load(*state.store, *id);
  if (!draft) return std::unexpected(std::move(draft.error()));
  // Also true for a draft with no parts at all. One part with text is enough to go on, even if the
  // others are blank.
  if (std::all_of(draft->parts.begin(), draft->parts.end(),
                  [](const hub::DraftPart& p) { return core::is_blank(p.text); })) {
    return std::unexpected(core::app_error_new("draft_empty", "the draft has no text"));
  }
  // Composed before the return below moves the draft away.
  std::string text = hub::draft_compose_text(draft->parts, std::nullopt);
  return ComposedDraft{std::move(*draft), std::move(text)};
}

// The filter verdict is worked out here and travels with the text, so the code that picks the
// context needs no store.
hub::DraftSourceMessage source_message(hub::SqliteHubStore& store, const hub::CanonicalMessage& m) {
  return hub::DraftSourceMessage{m.channel_account_id, m.subject, m.original_text, vadu_message_filtered_out(store, m)};
}

}  // namespace

// Supplies the store access and leaves the choice to the three-argument overload, which gets the
// user's context setting, the draft and three lookup functions. The lambdas borrow the store by
// reference and are meant for the length of that call only.
std::optional<std::string> draft_translation_source(hub::HubState& state, const hub::StoredDraft& draft) {
  auto settings = ai_settings_current(state);
  if (!settings || !state.store) return std::nullopt;
  hub::SqliteHubStore& store = *state.store;
  hub::DraftSourceLookup lookup;
  lookup.message = [&store](std::string_view id) -> std::optional<hub::DraftSourceMessage> {
    auto found = hub::store_message_get(store, id);
    if (!found || !*found) return std::nullopt;
    return source_message(store, **found);
  };
  lookup.thread_newest = [&store](std::string_view account, std::string_view thread) {
    std::vector<hub::DraftSourceMessage> out;
    // Asks for at most 20 messages of the thread; a failed read gives an empty list.
    auto page = hub::store_thread_messages(store, account, thread, std::nullopt, kSourceThreadWindow);
    if (!page) return out;
    for (const auto& m : *page) out.push_back(source_message(store, m));
    return out;
  };
  lookup.split_thread_key = [](std::string_view key) { return hub::thread_key_split(key); };
  return draft_translation_source(settings->reply_translation_context, draft, lookup);
}

// The cheap checks come first: store handles, then the target tag, then the draft. A bad tag is
// thus reported without a store read.
core::Task<hub::CommandResult> draft_translate(hub::HubStateHandle state, Json args) {
  if (auto gate = hub_store_handles(*state); !gate) co_return std::unexpected(std::move(gate.error()));
  auto target = hub::lang_tag_required(args, "targetLang");
  if (!target) co_return std::unexpected(std::move(target.error()));

  // Both are captured by value, so the job owns its arguments and keeps the hub alive.
  auto load = [state, args] { return compose_for_translation(*state, args); };
  auto composed = co_await state->runtime->run_blocking(std::move(load));
  if (!composed) co_return std::unexpected(std::move(composed.error()));

  const std::optional<std::string> source_lang = ai::detect_language(composed->text);
  // With text detected as "de" and target "de", the composed text comes back unchanged. This
  // stands before the engine check, so it works with no model configured. Text whose language is
  // not recognised goes on to the model.
  if (source_lang && ai::lang_codes_equal(*source_lang, *target)) {
    co_return translation_answer(std::move(composed->text), source_lang, std::move(*target));
  }

  // Holding the shared pointer keeps this set of engines alive through the suspensions below, even
  // if the hub switches to another.
  std::shared_ptr<const ai::AiEngines> pipeline = ai_pipeline_current(*state);
  if (!pipeline) co_return std::unexpected(core::app_error_new("not_configured", "no translation model is configured"));

  // Placed after the engine check, so no context is read from the store when there is no model to
  // use it.
  auto context_job = [state, draft = composed->draft] { return draft_translation_source(*state, draft); };
  std::optional<std::string> context = co_await state->runtime->run_blocking(std::move(context_job));

  // No lock is held while the model runs.
  auto generate = ai::pipeline_generate_guarded(std::move(pipeline), composed->text, *target, std::move(context));
  auto translated = co_await std::move(generate);
  if (!translated) {
    // Code and message are both built from the constant error code; the model's own error text is
    // not passed on.
    const char* code = ai::ai_error_code_constant(ai::ai_error_code(translated.error()));
    co_return std::unexpected(core::app_error_new(code, std::string("the draft could not be translated: ") + code));
  }
  co_return translation_answer(std::move(*translated), source_lang, std::move(*target));
}

core::Task<Json> vadu_draft_get_body(HubCall call) { return forward_to(std::move(call), &hub::draft_get); }
core::Task<Json> vadu_draft_add_part_body(HubCall call) { return forward_to(std::move(call), &hub::draft_add_part); }
core::Task<Json> vadu_draft_edit_part_body(HubCall call) { return forward_to(std::move(call), &hub::draft_edit_part); }
core::Task<Json> vadu_draft_remove_part_body(HubCall call) { return forward_to(std::move(call), &hub::draft_remove_part); }
core::Task<Json> vadu_draft_discard_body(HubCall call) { return forward_to(std::move(call), &hub::draft_discard); }
core::Task<Json> vadu_draft_send_body(HubCall call) { return forward_to(std::move(call), &hub::draft_send); }
core::Task<Json> vadu_draft_translate_body(HubCall call) { return forward_to(std::move(call), &draft_translate); }
core::Task<Json> vadu_set_signature_policy_body(HubCall call) {
  return forward_to(std::move(call), &hub::signature_policy_set);
}

// The getter takes no argument object and so does not fit HubOperation; these lines do by hand
// what forward_to does for the others.
core::Task<Json> vadu_get_signature_policy_body(HubCall call) {
  hub::HubStateHandle state = hub_state_of(call);
  auto task = hub::signature_policy_get(std::move(state));
  co_return command_answer(co_await std::move(task));
}

}  // namespace pellacrest::app
