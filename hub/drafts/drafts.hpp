// Reply drafts: a stored list of text parts bound to a thread of the hub or to an address on one
// account, at most one per thread and per account-and-address, found by a blind lookup key.
// The bodies answer the draft object the hub window renders; changes are serialised.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/records/message_records.hpp"
#include "hub/records/stored_records.hpp"

namespace pellacrest::hub {

inline constexpr std::size_t kDraftMaxParts = 50;
inline constexpr std::size_t kDraftPartMaxChars = 20000;

// A thread target (thread_key set) or an address target (to set).
struct DraftTarget {
  std::string channel_account_id;
  std::optional<std::string> thread_key;
  std::string thread_id;  // with thread_key
  std::string to;         // without thread_key
};

// From "threadKey", or "channelAccountId" and "to"; the account must be known. Blocking.
std::expected<DraftTarget, core::AppError> draft_target_resolve(HubState& state, const nlohmann::ordered_json& args);
// "thread:<key>" or "to:<account>:<address lower-cased>".
std::string draft_lookup_key(const DraftTarget& target);
std::string draft_lookup_key(const hub::StoredDraft& draft);
// The first n of 16 seeded random bytes as lower-case hex (n at most 16).
std::string random_hex_id(std::size_t n);

// Up to 200 of the thread's messages, newest first, without the local attempts that did not go
// out (send state queued or failed). Blocking.
std::expected<std::vector<hub::CanonicalMessage>, hub::HubError> draft_thread_messages(hub::SqliteHubStore& store,
                                                                                        std::string_view thread_key);

struct ReplyTarget {
  std::string to;
  std::optional<std::string> reply_to_differs_from;
  std::optional<std::string> recipient_from_message_id;
};
// The newest incoming message's Reply-To or sender; the newest recipient when all are outgoing.
ReplyTarget reply_target_pick(hub::SqliteHubStore& store, const std::vector<hub::CanonicalMessage>& messages);

// {"ok", "draft", "signatureLine", "preview", "signature"}. Blocking.
nlohmann::ordered_json draft_view_json(hub::SqliteHubStore& store, const std::optional<hub::StoredDraft>& draft,
                                       const std::optional<std::string>& line, std::optional<bool> line_enabled);

// The recipient rule: at most 254 bytes, one "@" neither first nor last, no white space, no
// control character and none of "," ";" "<" ">".
bool is_email_address(std::string_view to);
// "draftId" of the arguments ("invalid_request", "draftId is required").
std::expected<std::string, core::AppError> draft_id_arg(const nlohmann::ordered_json& args);
// The stored draft ("unknown_draft" when there is none). Blocking.
std::expected<hub::StoredDraft, core::AppError> draft_load(hub::SqliteHubStore& store, const std::string& draft_id);
// Writes the draft under its lookup key. Blocking.
std::expected<void, core::AppError> draft_save(hub::SqliteHubStore& store, const hub::StoredDraft& draft);

core::Task<CommandResult> draft_get(HubStateHandle state, nlohmann::ordered_json args);
core::Task<CommandResult> draft_add_part(HubStateHandle state, nlohmann::ordered_json args);
core::Task<CommandResult> draft_edit_part(HubStateHandle state, nlohmann::ordered_json args);
core::Task<CommandResult> draft_remove_part(HubStateHandle state, nlohmann::ordered_json args);
core::Task<CommandResult> draft_discard(HubStateHandle state, nlohmann::ordered_json args);

}  // namespace pellacrest::hub
