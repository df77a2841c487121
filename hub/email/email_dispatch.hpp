// Sending one prepared outgoing mail at most once: the dispatch lock row committed before the
// first SMTP byte, the submission and sent copy, the stored row and its trace, the send states
// with their "vadu://send-state" event, the failure answer of a connector error, and the
// delivery status reports that mark a sent message bounced.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/runtime/hub_state.hpp"
#include "connectors/connector_error.hpp"
#include "connectors/smtp/message_builder.hpp"
#include "connectors/smtp/sent_copy.hpp"
#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "email-parser/dsn/dsn.hpp"
#include "hub/records/message_records.hpp"
#include "hub/store/store_txn.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view kSendStateEvent = "vadu://send-state";

struct DispatchResult {
  // The stored outgoing row (the queued row when it was already there); none when the account
  // has no sender address or the store failed.
  std::optional<hub::CanonicalMessage> message;
  std::string external_message_id;
  connectors::SentCopyOutcome sent_copy;
};

struct DispatchFailure {
  core::AppError error;
  // The lock row stays: the mail may have reached the server, so a resend needs confirmation.
  bool lock_kept = false;
};

using DispatchOutcome = std::expected<DispatchResult, DispatchFailure>;

// Takes the mail as the drafts code prepared it (thread root already among its References).
// Checks the gate, the lock id and leadership, finds the account's connector, takes the lock,
// sends, files the copy, binds the lock and stores the row as "sent" with its trace. A failed
// submission traces smtp_refused/smtp_failed and keeps or releases the lock; failures before
// the lock is taken report it as not kept. A throw after the lock was taken keeps it.
core::Task<DispatchOutcome> dispatch_email(HubStateHandle state, connectors::OutgoingEmail email, std::int64_t now_ms);

// The "sentCopy" answer: "stored", "skipped", "no_sent_folder" or "failed".
std::string_view sent_copy_answer(const connectors::SentCopyOutcome& outcome);

// The event payload of a meta with a send state; none without one.
std::optional<nlohmann::ordered_json> send_state_event_json(const hub::CanonicalMessage& message,
                                                            const hub::MessageMeta& meta);
// Emits the event through hub_emit; nothing for a meta without a send state.
void send_state_event_emit(HubState& state, const hub::CanonicalMessage& message, const hub::MessageMeta& meta);

// One meta write of the state and code (bounce members cleared unless "bounced"), then the
// event. A missing or unreadable meta starts from the default. false when nothing was written.
// Blocking.
bool message_send_state_set(HubState& state, const hub::CanonicalMessage& message, hub::SendState send_state,
                            std::optional<std::string> error_code);
// "failed" with the code and lock_kept in a single meta write, then one event carrying
// "lockKept" when kept. false when nothing was written. Blocking.
bool message_send_failed_record(HubState& state, const hub::CanonicalMessage& message, std::string_view error_code,
                                bool lock_kept);

// One delivery status report found by a sync pass, as stored.
struct DeliveryStatusReport {
  std::string message_id;  // the report's own stored message id
  std::string channel_account_id;
  email_parser::BounceCategory reason = email_parser::BounceCategory::other;
  std::optional<std::string> original_message_id;
  std::optional<std::string> failed_recipient;
  std::optional<std::string> reporting_host;
};

// Marks the outgoing message each report names "bounced" when its recipient matches, and
// records bounce_of on the report's own meta (message id absent when none matched). Blocking.
void bounce_reports_apply(HubState& state, const std::vector<DeliveryStatusReport>& reports);
// The same marks inside a transaction the caller holds, without events: answers each bounced
// message with its new meta, for send_state_event_emit once the transaction has committed.
std::vector<std::pair<hub::CanonicalMessage, hub::MessageMeta>> bounce_reports_apply_held(
    hub::StoreTxn& txn, const std::vector<DeliveryStatusReport>& reports);

}  // namespace pellacrest::hub
