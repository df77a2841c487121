// The draft commands of the hub window: six bodies that hand their argument object to one drafts
// operation, the translation of a draft's composed text (shown, never stored), and the two
// signature-line policy commands. Every failure is answered as the command failure object.
#pragma once

#include <optional>
#include <string>

#include "app/commands/command_registry.hpp"
#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/records/stored_records.hpp"

namespace pellacrest::app {

// The reply context of a draft's translation, from the message the draft answers; none unless
// the AI settings ask for it. Blocking (store reads); a failed read counts as no message.
std::optional<std::string> draft_translation_source(hub::HubState& state, const hub::StoredDraft& draft);

// Arguments "draftId", "targetLang". Answers {"ok", "text", "sourceLang", "targetLang"}; the
// model is asked only when the text is not already in the target language.
core::Task<hub::CommandResult> draft_translate(hub::HubStateHandle state, nlohmann::ordered_json args);

core::Task<Json> vadu_draft_get_body(HubCall call);
core::Task<Json> vadu_draft_add_part_body(HubCall call);
core::Task<Json> vadu_draft_edit_part_body(HubCall call);
core::Task<Json> vadu_draft_remove_part_body(HubCall call);
core::Task<Json> vadu_draft_discard_body(HubCall call);
core::Task<Json> vadu_draft_send_body(HubCall call);
core::Task<Json> vadu_draft_translate_body(HubCall call);
core::Task<Json> vadu_get_signature_policy_body(HubCall call);
core::Task<Json> vadu_set_signature_policy_body(HubCall call);

}  // namespace pellacrest::app
