/*
 * Sends one outgoing mail under a dispatch lock and records what became of it. dispatch_email
 * wraps dispatch_steps, which passes the store gate, the leadership check, the token refresh and
 * the connector lookup before it takes the lock. From there a mail goes either through a
 * registered connector's own send or through the SMTP submission with its sent copy. An accepted
 * mail ends in record_success and a failed one in lock_decide, both run as blocking work. The
 * shared lock_taken flag tells the catch handler which side of the lock an exception came from.
 */
#include "hub/email/email_dispatch.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub/error_codes.hpp"
#include "hub/email/connector_answers.hpp"
#include "hub/email/delivery_trace.hpp"
#include "hub/email/email_text.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/email/outgoing_record.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/smtp/send_session.hpp"
#include "connectors/smtp/smtp_outcome.hpp"
#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "email-parser/threading/threading.hpp"
#include "hub/error.hpp"
#include "hub/orchestrator/election.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

namespace {

using hub::DeliveryTraceEntry;
using hub::DeliveryTraceStep;

DispatchOutcome failed(core::AppError error, bool lock_kept) {
  return std::unexpected(DispatchFailure{std::move(error), lock_kept});
}

// The account's connector: the live e-mail connector of the runtime table (configuration
// copied, since a token refresh may put a new one in its place), else the registered one.
struct ConnectorChoice {
  // connector_find sets exactly one of the two members. dispatch_steps tests registered first and
  // then dereferences config without a check, so a choice with neither set must not be built.
  std::optional<connectors::ConnectorConfig> config;
  std::shared_ptr<connectors::ChannelConnector> registered;
};

// The live table wins when both tables know the account, and a null entry counts as absent in
// either.
std::optional<ConnectorChoice> connector_find(HubState& state, std::string_view channel_account_id) {
  {
    // The inner scope drops this table handle before the second table is read, so the two are not
    // held together.
    auto live = hub_account_connectors_read(state);
    auto it = live->find(channel_account_id);
    if (it != live->end() && it->second) return ConnectorChoice{it->second->config(), nullptr};
  }
  auto table = hub_connectors_read(state);
  auto it = table->find(channel_account_id);
  // The choice takes its own share of the connector, which keeps it alive across the awaited send
  // even if the table drops it meanwhile.
  if (it != table->end() && it->second) return ConnectorChoice{std::nullopt, it->second};
  return std::nullopt;
}

hub::ChannelKind registered_kind(const connectors::ChannelConnector& connector) {
  const std::uint32_t kind = connector.channel_kind();
  // A number above voice_call becomes email_imap instead of being cast. A kind added after
  // voice_call would also read as email_imap until this bound moves.
  return kind <= static_cast<std::uint32_t>(hub::ChannelKind::voice_call) ? static_cast<hub::ChannelKind>(kind)
                                                                          : hub::ChannelKind::email_imap;
}

DeliveryTraceEntry sent_copy_entry(const connectors::SentCopyOutcome& copy, std::uint64_t at_ms,
                                   std::string_view device_id) {
  using Kind = connectors::SentCopyOutcome::Kind;
  // Starting from the failed step means that Kind::Failed, and a value no case lists, yields
  // sent_copy_failed without a reason. The two skipped cases share one step and differ only in the
  // reason: NoSentFolder gives sent_copy_skipped with "no_sent_folder".
  DeliveryTraceStep step = DeliveryTraceStep::sent_copy_failed;
  std::optional<std::string> reason;
  switch (copy.kind) {
    case Kind::Stored: step = DeliveryTraceStep::sent_copy_stored; break;
    case Kind::TurnedOff: step = DeliveryTraceStep::sent_copy_skipped; reason = "turned_off"; break;
    case Kind::ProviderKept: step = DeliveryTraceStep::sent_copy_provider_kept; break;
    case Kind::NoSentFolder: step = DeliveryTraceStep::sent_copy_skipped; reason = "no_sent_folder"; break;
    case Kind::Failed: break;
  }
  auto entry = hub::delivery_trace_entry_new(step, at_ms, device_id);
  if (reason) {
    hub::DeliveryTraceFacts facts;
    facts.reasonCode = std::move(reason);
    entry = hub::delivery_trace_entry_with_facts(std::move(entry), std::move(facts));
  }
  return entry;
}

DeliveryTraceEntry submission_failed_entry(const connectors::ConnectorError& error, const core::AppError& failure,
                                           std::uint64_t at_ms, std::string_view device_id) {
  auto outcome = connectors::connector_error_smtp_outcome(error);
  // A status of 0 counts as no server reply. Status 550 gives smtp_refused with provider code
  // "550"; status 0 or no outcome at all gives smtp_failed without a provider code.
  const bool refused = outcome && outcome->status != 0;
  auto entry = hub::delivery_trace_entry_new(refused ? DeliveryTraceStep::smtp_refused : DeliveryTraceStep::smtp_failed,
                                             at_ms, device_id);
  if (refused) delivery_trace_set_provider_code(entry, std::to_string(outcome->status));
  // The failure's code is the outcome's code when there is one.
  if (auto code = parse_simple_id(failure.code)) {
    // Facts are added only for a code that parse_simple_id accepts. Otherwise the entry is still
    // returned, just without an error code.
    hub::DeliveryTraceFacts facts;
    facts.errorCode = std::move(code);
    entry = hub::delivery_trace_entry_with_facts(std::move(entry), std::move(facts));
  }
  return entry;
}

// Once per account: the provider files the copy itself, so the account view can say so.
void mark_sent_copy_by_provider(HubState& state, std::string_view channel_account_id) {
  // Carries the decision out of the inner block, so that the file is saved after the registry's
  // write handle is gone.
  bool changed = false;
  {
    auto registry = hub_channels_write(state);
    auto account = registry->find(channel_account_id);
    if (account != registry->end() && account->is_object()) {
      auto flag = account->find("sentCopyByProvider");
      // Anything but a JSON true counts as unset. Once the flag is set, later sends skip both the
      // write and the save.
      if (flag == account->end() || *flag != true) {
        (*account)["sentCopyByProvider"] = true;
        changed = true;
      }
    }
  }
  if (changed) (void)channels_file_save(state);
}

// Step after an accepted submission: bind, store the row (or find the queued one), trace, "sent".
DispatchResult record_success(HubState& state, const connectors::OutgoingEmail& email, const std::string& lock_id,
                              const connectors::SendReceipt& receipt, const connectors::SentCopyOutcome& copy,
                              hub::ChannelKind kind, bool traced) {
  (void)hub::store_dispatch_lock_bind(*state.store, lock_id, receipt.message_id);
  // The mail is already accepted here, so a store error below does not turn into a dispatch
  // failure. The early returns answer with this result while its message is still empty.
  DispatchResult result{std::nullopt, receipt.message_id, copy};
  const auto accepted_at = static_cast<std::uint64_t>(receipt.accepted_at_ms);
  auto record = outgoing_message_record(state, email, receipt.message_id, accepted_at, kind);
  if (!record) return result;
  // Three answers are possible: an error, true for a new row and false for a row that was already
  // there. The trace below is attempted in each case, and only then does an error end the
  // function.
  auto inserted = hub::store_message_insert(*state.store, *record);
  if (traced) {
    auto accepted = hub::delivery_trace_entry_new(DeliveryTraceStep::smtp_accepted, accepted_at, state.device_id);
    delivery_trace_set_provider_code(accepted, receipt.reply_code);
    // The sent copy gets the present time, while the acceptance entry keeps the time from the
    // receipt.
    const auto now = static_cast<std::uint64_t>(core::now_unix_ms());
    delivery_trace_append(*state.store, record->id, record->channel_account_id,
                          {std::move(accepted), sent_copy_entry(copy, now, state.device_id)});
  }
  if (!inserted) return result;
  // insert-or-ignore that found the queued row stored it too: the answer is that row.
  if (!*inserted) {
    // If this read fails or finds nothing, the freshly built record stays in use.
    auto stored = hub::store_message_get(*state.store, record->id);
    if (stored && *stored) record = std::move(**stored);
  }
  message_send_state_set(state, *record, hub::SendState::sent, std::nullopt);
  result.message = std::move(record);
  return result;
}

// After a failed submission: keep the lock when the mail may be out, else release it.
bool lock_decide(HubState& state, const std::string& lock_id, const connectors::ConnectorError& error) {
  // Returns whether the lock row stays. This test comes first because a released lock would let a
  // resend deliver the mail a second time.
  if (hub::send_may_have_reached_server(error)) return true;
  auto released = hub::store_dispatch_lock_release(*state.store, lock_id);
  // Only a confirmed release counts as released. An error, or an answer of false, is reported as a
  // kept lock.
  return !(released && *released);
}

// The parameters are taken by value so that the coroutine frame owns them across each suspension.
// The blocking lambdas can capture by reference because each one is awaited on the spot.
core::Task<DispatchOutcome> dispatch_steps(HubStateHandle state, connectors::OutgoingEmail email, std::int64_t now_ms,
                                           std::shared_ptr<bool> lock_taken) {
  if (auto gate = hub_store_handles(*state); !gate) co_return failed(std::move(gate.error()), false);

  // The trimmed key is also written back to the mail, so the lock row and the connector see the
  // same text: " k1 " becomes "k1" for both. A key of white space alone is refused.
  const std::string lock_id(core::trim_white_space(email.key));
  if (lock_id.empty()) co_return failed(core::app_error_new("invalid_request", "dispatch lock is required"), false);
  email.key = lock_id;

  // Without the clamp a negative time would wrap to a huge unsigned one: -1 would become
  // 18446744073709551615. The lock row below still gets now_ms as it was passed.
  const auto now = static_cast<std::uint64_t>(now_ms < 0 ? 0 : now_ms);
  auto pipeline = hub_pipeline(*state);
  if (!pipeline || !hub::hub_is_sync_leader(*pipeline, now)) {
    // With no pipeline the device counts as not leading, and the error then names no leader.
    std::optional<std::string> leader;
    if (pipeline) {
      if (auto current = hub::hub_current_leader(*pipeline, now)) leader = current->device_id;
    }
    co_return failed(hub_error_code(hub::HubError::not_leader(std::move(leader)), "send_failed"), false);
  }

  // A Microsoft token near its end is refreshed first, so the connector carries live secrets.
  auto live = co_await refresh_microsoft_token(state, email.channel_account_id, ms_token_refresher_default());
  if (!live) co_return failed(std::move(live.error()), false);
  // This lookup has to follow the refresh: it copies the configuration, and a copy made earlier
  // would keep the old token.
  auto choice = connector_find(*state, email.channel_account_id);
  if (!choice) co_return failed(channel_missing_error(*state, email.channel_account_id), false);

  // The checks above come before this step so that their failures leave no lock row behind that
  // would block a later attempt.
  auto acquired = co_await state->runtime->run_blocking([&state, &lock_id, &email, now_ms] {
    return hub::store_dispatch_lock_acquire(*state->store, lock_id, email.channel_account_id, now_ms);
  });
  if (!acquired) co_return failed(hub_error_code(acquired.error(), "send_failed"), false);
  // The existing row belongs to another attempt with the same key, so this call reports it as kept
  // and does not release it.
  if (!*acquired) co_return failed(hub_error_code(hub::HubError::duplicate_dispatch(lock_id), "send_failed"), true);
  *lock_taken = true;

  if (choice->registered) {
    auto connector = choice->registered;
    auto sent = co_await connector->send(email);
    if (!sent) {
      const auto& error = sent.error();
      const bool kept = co_await state->runtime->run_blocking([&] { return lock_decide(*state, lock_id, error); });
      co_return failed(core::app_error_new(connector_error_code(error), error.display()), kept);
    }
    // The connector's send reports no copy of its own.
    const auto copy = connectors::SentCopyOutcome::turned_off();
    // With traced false no SMTP steps are written for this path, and the row carries the
    // connector's own kind.
    co_return co_await state->runtime->run_blocking([&] {
      return record_success(*state, email, lock_id, *sent, copy, registered_kind(*connector), false);
    });
  }

  const connectors::ConnectorConfig& config = *choice->config;
  const std::vector<std::string> secrets = credential_secret_strings(config);
  // The builder's Message-ID names the row of this attempt, also when the submission fails.
  std::optional<std::string> message_id;
  // The built message serves only for its id, since the submission below takes the mail itself. If
  // building fails, the id stays empty and a failed submission is not traced.
  if (auto built = connectors::build_outgoing_message(email, config.smtp)) message_id = built->message_id;

  auto sent = co_await connectors::send_email_and_file_sent(config, email);
  if (!sent) {
    const auto& error = sent.error();
    auto failure = connector_failure_reply(error, ConnectorSide::smtp, secrets);
    const bool kept = co_await state->runtime->run_blocking([&] {
      if (message_id) {
        // The row id is computed from the account and the Message-ID, without a lookup. When the
        // meta of that row cannot be opened, nothing is appended and the lock decision still
        // follows.
        const std::string key = email_parser::thread_key_of(email.channel_account_id, *message_id);
        const auto at = static_cast<std::uint64_t>(core::now_unix_ms());
        delivery_trace_append(*state->store, hub::vadu_message_id(key), email.channel_account_id,
                              {submission_failed_entry(error, failure, at, state->device_id)});
      }
      // The release comes after the trace, so a resend with the same key cannot take the lock
      // while this attempt is still being recorded.
      return lock_decide(*state, lock_id, error);
    });
    co_return failed(std::move(failure), kept);
  }

  co_return co_await state->runtime->run_blocking([&] {
    if (sent->sent_copy.kind == connectors::SentCopyOutcome::Kind::ProviderKept)
      mark_sent_copy_by_provider(*state, email.channel_account_id);
    return record_success(*state, email, lock_id, sent->receipt, sent->sent_copy, hub::ChannelKind::email_imap, true);
  });
}

}  // namespace

core::Task<DispatchOutcome> dispatch_email(HubStateHandle state, connectors::OutgoingEmail email, std::int64_t now_ms) {
  // Set by dispatch_steps once the lock is acquired and read after that coroutine has ended. A
  // throw during the token refresh therefore reports the lock as not kept, one during the
  // submission as kept.
  auto lock_taken = std::make_shared<bool>(false);
  try {
    co_return co_await dispatch_steps(std::move(state), std::move(email), now_ms, lock_taken);
  } catch (...) {
    // Past the lock nobody knows how far the mail got: keep it, so a resend asks first.
    co_return failed(core::app_error_new("internal_error", "the send failed unexpectedly"), *lock_taken);
  }
}

}  // namespace pellacrest::hub
