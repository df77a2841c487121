/*
 * Brings new mail of one account into the store in batches and announces it, and removes an
 * account under the same sync lock. Both sync entry points run sync_pass_run, which settles
 * sign-in and token, picks a skipped message to retry and then loops over ingest batches until no
 * more mail waits or the cycle limit is reached. In each cycle a BatchMarks object is filled
 * inside the store transaction and read by the parts callback after the commit, which sends the
 * events and starts the translation. A failed batch ends the pass.
 */
#include "hub/email/email_sync.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <utility>

#include "hub/error_codes.hpp"
#include "hub/email/channel_status.hpp"
#include "hub/email/connector_answers.hpp"
#include "hub/email/email_dispatch.hpp"
#include "hub/email/incoming_translation.hpp"
#include "hub/email/message_view.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/email/read_state.hpp"
#include "hub/email/sync_skipped.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "hub/orchestrator/ingest_batch.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/vault/vault.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;
using Outcome = std::expected<SyncPassResult, core::AppError>;

// The program's constant for a status code that only a new Microsoft sign-in clears; none for
// every other code.
const char* sign_in_blocked_code(std::string_view code) {
  // The literal is returned, not the text passed in, so the pointer stays valid after the status
  // it was compared with is gone.
  for (const char* blocked : {"reauth_required", "oauth_refused", "not_configured"})
    if (code == blocked) return blocked;
  return nullptr;
}

// Without a live connector the list is empty. The secrets go to the functions that turn a
// connector error into an answer.
std::vector<std::string> redaction_secrets(HubState& state, std::string_view channel_account_id) {
  auto table = hub_account_connectors_read(state);
  auto it = table->find(channel_account_id);
  if (it == table->end() || !it->second) return {};
  return credential_secret_strings(it->second->config());
}

// Connector errors come first because they carry a nested error with its own answer. A full disk
// gets a text of its own, and the rest goes through hub_error_code.
core::AppError batch_failure(const hub::HubError& error, std::span<const std::string> secrets) {
  if (error.kind() == hub::HubErrorKind::Connector)
    return connector_failure_reply_nested(error.nested(), ConnectorSide::imap, secrets);
  if (hub::hub_error_is_disk_full(error)) return core::app_error_new("storage_error", hub::hub_disk_full_text("the hub store"));
  return hub_error_code(error, "sync_failed");
}

// Two ids meet here: message_id is the stored report itself, original_message_id the mail that
// bounced. Swapping them would put the bounce mark on the report.
DeliveryStatusReport status_report_of(const hub::DsnReportItem& item) {
  DeliveryStatusReport report;
  report.message_id = item.message_id;
  report.channel_account_id = item.channel_account_id;
  report.reason = item.report.category;
  report.original_message_id = item.report.bounced_message_id;
  report.failed_recipient = item.report.recipient;
  report.reporting_host = item.report.reporting_mta;
  return report;
}

// What a batch's final transaction marked, announced once it has committed.
struct BatchMarks {
  std::vector<std::pair<hub::CanonicalMessage, hub::MessageMeta>> bounced;
  // Account first, then thread, the order in which read_state_emit takes them.
  std::vector<std::pair<std::string, std::string>> unread_threads;
};

// Bounce marks first: a delivery report's own meta then carries its bounce reference, which
// keeps the report itself from being marked unread.
hub::IngestFinalWrites batch_marks_writes(BatchMarks& marks) {
  // The callback holds marks by reference, so the object must outlive the request. Both members
  // are assigned, not appended to, so a further call replaces the earlier marks and they are not
  // announced twice.
  return [&marks](hub::StoreTxn& txn, const hub::IngestBatchResult& batch) -> std::expected<void, hub::HubError> {
    std::vector<DeliveryStatusReport> reports;
    for (const auto& item : batch.delivery_reports) reports.push_back(status_report_of(item));
    marks.bounced = bounce_reports_apply_held(txn, reports);
    marks.unread_threads = sync_mark_new_unread_held(txn, batch.stored);
    return {};
  };
}

core::Task<Outcome> sync_pass_run(HubStateHandle state, std::string id, bool keep) {
  if (auto gate = hub_store_handles(*state); !gate) co_return std::unexpected(std::move(gate.error()));
  core::Runtime& runtime = *state->runtime;
  auto sync_lock = hub_channel_sync_lock(*state, id);
  // The hold stays in the frame until the pass ends, so events and translation also run under the
  // lock.
  auto held = co_await sync_lock->lock();

  ms_sign_in_pending_drop_expired(*state);
  const ChannelSyncStatus status = channel_status_current(*state, id);
  const char* blocked = status.last_error_code ? sign_in_blocked_code(*status.last_error_code) : nullptr;
  // A blocking code alone does not stop the pass; the account must also have a cached Microsoft
  // token. With both, the pass ends here without trying another refresh.
  if (blocked != nullptr && ms_token_cache_get(*state, id))
    co_return std::unexpected(core::app_error_new(blocked, "sign in with Microsoft again"));
  if (auto fresh = co_await refresh_microsoft_token(state, id, ms_token_refresher_default()); !fresh)
    co_return std::unexpected(std::move(fresh.error()));

  if (hub_connector_registered(*state, id))
    co_await runtime.run_blocking([&] { channel_sync_started_notice(*state, id); });
  // Read after the refresh, since a list taken earlier could lack the token the refresh has just
  // put in place.
  const std::vector<std::string> secrets = redaction_secrets(*state, id);
  const std::optional<std::string> candidate =
      co_await runtime.run_blocking([&] { return sync_retry_pick(*state, id, core::now_unix_ms()); });

  SyncPassResult result;
  bool candidate_skipped_again = false;
  // A limit of 0 still runs one batch.
  const std::uint64_t cycles = std::max<std::uint64_t>(1, state->sync.cycle_limit);
  hub::IngestAhead ahead;  // the next batch's fetch while this one is stored
  for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
    // New for each cycle and declared before the request, whose callbacks refer to it and which is
    // therefore destroyed first.
    BatchMarks marks;
    // The last value says whether another cycle may follow: with a limit of 3 it is true for
    // cycles 0 and 1 and false for cycle 2.
    hub::IngestBatchRequest request{id, core::now_unix_ms(), batch_marks_writes(marks), &ahead, cycle + 1 < cycles};
    std::shared_ptr<hub::Hub> pipeline = hub_pipeline(*state);
    // Each part once it has committed, so that a long pass holds none of its records.
    request.parts = [&](hub::IngestBatchResult part) -> core::Task<void> {
      co_await runtime.run_blocking([&] {
        // The views and the translation show the texts the batch left on disk.
        if (pipeline->store()) hub::ingest_texts_read_back(*pipeline->store(), part.stored);
        for (const auto& [message, meta] : marks.bounced) send_state_event_emit(*state, message, meta);
        // New messages are emitted before the read state of their threads.
        sync_messages_emit(*state, id, part.stored);
        for (const auto& [account, thread] : marks.unread_threads) read_state_emit(*state, account, thread);
      });
      IncomingTranslationInputs inputs =
          incoming_translation_inputs(*state, hub_ai_state(*state), static_cast<std::uint64_t>(core::now_unix_ms()));
      // Listeners have already been sent these messages untranslated. The ones returned here are
      // emitted a second time with their translation.
      auto translated = co_await incoming_translation_phase(*state, std::move(inputs), part.stored);
      if (!translated.empty()) co_await runtime.run_blocking([&] { sync_messages_emit(*state, id, translated); });
      result.new_count += part.stored.size();
      // The move comes last because the emits and the translation above still need the messages.
      // Without keep they are freed with the part.
      if (keep) std::move(part.stored.begin(), part.stored.end(), std::back_inserter(result.messages));
    };
    auto ingested = co_await hub::ingest_batch(pipeline, std::move(request));
    if (!ingested) {
      // Batches stored by earlier cycles stay in the store, but their counts are lost with the
      // result.
      core::AppError failure = batch_failure(ingested.error(), secrets);
      // Registration is asked again here, so a channel that is no longer registered gets no error
      // status.
      if (hub_connector_registered(*state, id))
        co_await runtime.run_blocking([&] { channel_status_set_error(*state, id, failure.code); });
      co_return std::unexpected(std::move(failure));
    }
    hub::IngestBatchResult& batch = *ingested;

    // This has to run before the move below, which takes the ids out of the items.
    for (const auto& item : batch.skipped_recorded)
      if (candidate && item.id == *candidate) candidate_skipped_again = true;
    result.skipped_count += batch.skipped_recorded.size();
    if (keep) std::move(batch.skipped_recorded.begin(), batch.skipped_recorded.end(), std::back_inserter(result.skipped));
    // After the loop this holds the last batch's answer. If the limit ended the pass with mail
    // still waiting, the retried message may not have been reached yet, so its skipped row is
    // kept.
    result.has_more = batch.has_more;
    if (!batch.has_more) break;
  }
  result.synced_at_ms = core::now_unix_ms();

  // The retried message came in this time: its row goes.
  if (candidate && !result.has_more && !candidate_skipped_again)
    co_await runtime.run_blocking([&] { (void)hub::store_skipped_delete(*state->store, id, *candidate); });
  if (hub_connector_registered(*state, id))
    co_await runtime.run_blocking([&] { channel_state_emit(*state, id, true, result.synced_at_ms); });
  co_return result;
}

}  // namespace

// The caller learns only success or the error; the counts end here.
core::Task<HubResult> email_sync_task(HubStateHandle state, std::string channel_account_id) {
  auto pass = co_await sync_pass_run(std::move(state), std::move(channel_account_id), false);
  if (!pass) co_return std::unexpected(std::move(pass.error()));
  co_return HubResult{};
}

// Not a coroutine itself: it hands on the task of sync_pass_run, whose frame owns the moved
// arguments.
core::Task<Outcome> sync_channel_now(HubStateHandle state, std::string channel_account_id) {
  return sync_pass_run(std::move(state), std::move(channel_account_id), true);
}

void email_sync_install(HubState& state) { state.hooks.lock_ignoring_poison()->sync_pass = email_sync_task; }

void sync_messages_emit(HubState& state, std::string_view channel_account_id,
                        const std::vector<hub::CanonicalMessage>& messages) {
  if (messages.empty()) return;
  Json payload = Json::object();
  payload["channelAccountId"] = std::string(channel_account_id);
  payload["messages"] = message_views_collect(*state.store, messages);
  hub_emit(state, kMessagesEvent, std::move(payload));
}

core::Task<CommandResult> disconnect_channel(HubStateHandle state, std::string channel_account_id) {
  if (auto gate = hub_store_handles(*state); !gate) co_return std::unexpected(std::move(gate.error()));
  // Refers to this coroutine's own parameter, so it stays valid across the suspensions below.
  const std::string& id = channel_account_id;
  // Sync lock, then refresh lock: a running pass and a running refresh both finish first.
  auto sync_lock = hub_channel_sync_lock(*state, id);
  auto sync_held = co_await sync_lock->lock();
  // Checked only once the lock is held, so a second disconnect that waited here sees the channel
  // as the first one left it.
  if (!channel_known(*state, id))
    co_return std::unexpected(core::app_error_new("unknown_channel", "no channel " + id + " on this desktop hub"));
  auto refresh_lock = hub_channel_refresh_lock(*state, id);
  auto refresh_held = co_await refresh_lock->lock();

  // The task and the connector go first, so that neither keeps working for the account while its
  // rows are deleted.
  runtime_abort_task(*state, id);
  hub_unregister_channel(*state, id);
  ms_token_cache_remove(*state, id);
  state->refresh_locks.lock_ignoring_poison()->erase(id);

  auto removed = co_await state->runtime->run_blocking([&]() -> CommandResult {
    {
      // A failed deletion returns before the rows and the registry entry are touched. The inner
      // scope also frees the vault before the store work starts.
      auto vault = state->vault.lock_ignoring_poison();
      if (vault->has_value() && !hub::channel_secret_delete(**vault, id))
        return std::unexpected(core::app_error_new("vault_unavailable", "the secret cannot be deleted"));
    }
    if (auto reset = hub::store_channel_data_reset(*state->store, id); !reset)
      return std::unexpected(hub_error_code(reset.error(), "storage_error"));
    // The entry leaves the registry before the save, so that the saved channel list no longer
    // names the account.
    hub_channels_write(*state)->erase(id);
    hub_channel_status_write(*state)->erase(id);
    if (auto saved = channels_file_save(*state); !saved) {
      return std::unexpected(core::app_error_new(
          "storage_error", std::string("the channel list cannot be saved: ") + saved.error().code));
    }
    return Json{{"ok", true}};
  });
  co_return removed;
}

}  // namespace pellacrest::hub
