// The sync pass of one e-mail account: under the account's sync lock, fresh credentials, the
// retry of one skipped message, then up to the cycle limit of ingest batches. Each batch commits
// its rows, trace, skipped rows, bounce and unread marks and cursor together (ingest_batch's
// final transaction), then the pass sends its events and translates the new mail. The
// background task runs it with counts only; sync now keeps what it brought in. Also the
// account's disconnect.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"
#include "connectors/imap/fetch.hpp"
#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "hub/records/message_records.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view kMessagesEvent = "vadu://messages";

// What one pass brought in. The background pass fills only the counts, so its memory does not
// grow with the mailbox.
struct SyncPassResult {
  std::vector<hub::CanonicalMessage> messages;      // sync now only, in batch order
  std::vector<connectors::SkippedMessage> skipped;  // sync now only
  std::uint64_t new_count = 0;
  std::uint64_t skipped_count = 0;
  bool has_more = false;
  std::int64_t synced_at_ms = 0;
};

// One pass of the background task, installed as HubHooks::sync_pass.
core::Task<HubResult> email_sync_task(HubStateHandle state, std::string channel_account_id);
// The same pass for vadu_sync_now, keeping its messages and skipped items; it queues behind a
// running pass of the account.
core::Task<std::expected<SyncPassResult, core::AppError>> sync_channel_now(HubStateHandle state,
                                                                          std::string channel_account_id);

// Puts email_sync_task in the hub's hooks.
void email_sync_install(HubState& state);

// {"channelAccountId", "messages": [message view, ...]} as "vadu://messages"; nothing for an
// empty list. Blocking (the views read the store).
void sync_messages_emit(HubState& state, std::string_view channel_account_id,
                        const std::vector<hub::CanonicalMessage>& messages);

// The body of vadu_disconnect_channel: waits for a running pass and token refresh, stops the
// task, drops connector, token and secret, deletes the account's rows, registry entry and status,
// and saves the channel file. {"ok": true}, or the failure of the step that stopped it.
core::Task<CommandResult> disconnect_channel(HubStateHandle state, std::string channel_account_id);

}  // namespace pellacrest::hub
