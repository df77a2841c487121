// Send states, their event, the connector failure answer and bounce reports (email_dispatch.hpp).
#include <functional>
#include <string>
#include <utility>

#include "hub/email/email_dispatch.hpp"
#include "hub/email/email_text.hpp"
#include "hub/email/message_view.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "connectors/smtp/smtp_outcome.hpp"
#include "core/clock.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/store_txn.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

std::uint64_t now_ms() { return static_cast<std::uint64_t>(core::now_unix_ms()); }

// One read-change-write of the meta through `modify`; a missing or unreadable meta starts from
// the default (`put` writes a fresh one in place of one that cannot be opened), so a send state
// is never lost to a damaged record. Answers the meta written.
template <class Modify, class Put>
std::optional<hub::MessageMeta> meta_rewrite(Modify&& modify, Put&& put,
                                             const std::function<void(hub::MessageMeta&)>& change) {
  std::optional<hub::MessageMeta> written;
  auto modified = modify([&](std::optional<hub::MessageMeta> stored) -> std::optional<hub::MessageMeta> {
    hub::MessageMeta meta = stored ? std::move(*stored) : hub::MessageMeta{};
    change(meta);
    written = meta;
    return meta;
  });
  if (modified && *modified) return written;
  if (modified) return std::nullopt;
  hub::MessageMeta meta;
  change(meta);
  if (!put(meta)) return std::nullopt;
  return meta;
}

std::optional<hub::MessageMeta> meta_update(HubState& state, const hub::CanonicalMessage& message,
                                            const std::function<void(hub::MessageMeta&)>& change) {
  return meta_rewrite(
      [&](const auto& edit) {
        return hub::store_message_meta_modify(*state.store, message.id, message.channel_account_id, edit);
      },
      [&](const hub::MessageMeta& meta) {
        return static_cast<bool>(hub::store_message_meta_put(*state.store, message.id, message.channel_account_id, meta));
      },
      change);
}

// What the bounce marks read and write: the store itself, or a transaction the caller holds.
struct BounceRows {
  std::function<std::optional<hub::CanonicalMessage>(std::string_view account, std::string_view external_id)> find;
  std::function<bool(const hub::CanonicalMessage&)> outgoing;
  std::function<std::optional<hub::MessageMeta>(const hub::CanonicalMessage&,
                                                const std::function<void(hub::MessageMeta&)>&)>
      update;
};

BounceRows store_bounce_rows(HubState& state) {
  return BounceRows{
      [&state](std::string_view account, std::string_view external_id) -> std::optional<hub::CanonicalMessage> {
        auto found = hub::store_message_by_external_id(*state.store, account, external_id);
        if (!found || !*found) return std::nullopt;
        return std::move(**found);
      },
      [&state](const hub::CanonicalMessage& m) { return vadu_message_filtered_out(*state.store, m); },
      [&state](const hub::CanonicalMessage& m, const std::function<void(hub::MessageMeta&)>& change) {
        return meta_update(state, m, change);
      }};
}

BounceRows held_bounce_rows(hub::StoreTxn& txn) {
  auto meta_of = [&txn](std::string_view id) -> std::optional<hub::MessageMeta> {
    auto meta = txn.meta_get(id);
    return meta ? *meta : std::nullopt;
  };
  return BounceRows{
      [&txn](std::string_view account, std::string_view external_id) -> std::optional<hub::CanonicalMessage> {
        auto found = txn.message_by_external_id(account, external_id);
        if (!found || !*found) return std::nullopt;
        return std::move(**found);
      },
      [&txn, meta_of](const hub::CanonicalMessage& m) {
        return message_is_outgoing(m, txn.message_in_sent_place(m.id).value_or(false), meta_of(m.id));
      },
      [&txn](const hub::CanonicalMessage& m, const std::function<void(hub::MessageMeta&)>& change) {
        return meta_rewrite([&](const auto& edit) { return txn.meta_modify(m.id, m.channel_account_id, edit); },
                            [&](const hub::MessageMeta& meta) {
                              return static_cast<bool>(txn.meta_put(m.id, m.channel_account_id, meta));
                            },
                            change);
      }};
}

// The outgoing message a report names, when its id and failed recipient both match.
std::optional<hub::CanonicalMessage> bounced_message(const BounceRows& rows, const DeliveryStatusReport& report) {
  if (!report.original_message_id) return std::nullopt;
  const std::string bare = email_parser::normalize_message_id(*report.original_message_id);
  if (bare.empty()) return std::nullopt;
  auto candidate = rows.find(report.channel_account_id, bare);
  if (!candidate) candidate = rows.find(report.channel_account_id, "<" + bare + ">");
  if (!candidate || !rows.outgoing(*candidate)) return std::nullopt;
  if (!report.failed_recipient || report.failed_recipient->find('@') == std::string::npos) return std::nullopt;
  if (email_parser::normalize_message_id(candidate->external_message_id) != bare) return std::nullopt;
  if (email_parser::normalize_address(*report.failed_recipient) !=
      email_parser::normalize_address(candidate->recipient_handle))
    return std::nullopt;
  return candidate;
}

// Both marks of each report; answers each bounced message with its new meta.
std::vector<std::pair<hub::CanonicalMessage, hub::MessageMeta>> bounce_marks(
    const BounceRows& rows, const std::vector<DeliveryStatusReport>& reports) {
  std::vector<std::pair<hub::CanonicalMessage, hub::MessageMeta>> bounced_out;
  for (const auto& report : reports) {
    const std::string reason(email_parser::bounce_category_text(report.reason));
    auto bounced = bounced_message(rows, report);
    if (bounced) {
      auto meta = rows.update(*bounced, [&](hub::MessageMeta& m) {
        m.send_state = hub::SendState::bounced;
        m.error_code.reset();
        m.bounce_reason = reason;
        m.bounced_recipient = report.failed_recipient;
        m.bounce_reported_by = report.reporting_host;
        m.updated_at_ms = now_ms();
      });
      if (meta) bounced_out.emplace_back(*bounced, std::move(*meta));
    }
    hub::CanonicalMessage report_row;
    report_row.id = report.message_id;
    report_row.channel_account_id = report.channel_account_id;
    rows.update(report_row, [&](hub::MessageMeta& m) {
      m.bounce_of = hub::BounceOf{bounced ? std::optional<std::string>(bounced->id) : std::nullopt, reason,
                                  report.failed_recipient, report.reporting_host};
      m.updated_at_ms = now_ms();
    });
  }
  return bounced_out;
}

}  // namespace

std::string_view sent_copy_answer(const connectors::SentCopyOutcome& outcome) {
  using Kind = connectors::SentCopyOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Stored: return "stored";
    case Kind::TurnedOff:
    case Kind::ProviderKept: return "skipped";
    case Kind::NoSentFolder: return "no_sent_folder";
    case Kind::Failed: break;
  }
  return "failed";
}

std::optional<Json> send_state_event_json(const hub::CanonicalMessage& message, const hub::MessageMeta& meta) {
  if (!meta.send_state) return std::nullopt;
  Json payload = Json::object();
  payload["messageId"] = message.id;
  payload["threadKey"] = join_with_colon(message.channel_account_id, message.thread_id);
  payload["channelAccountId"] = message.channel_account_id;
  payload["sendState"] = std::string(hub::send_state_text(*meta.send_state));
  if (meta.error_code) payload["errorCode"] = *meta.error_code;
  if (meta.bounce_reason) payload["bounceReason"] = *meta.bounce_reason;
  if (meta.bounced_recipient) payload["bouncedRecipient"] = *meta.bounced_recipient;
  if (meta.bounce_reported_by) payload["bounceReportedBy"] = *meta.bounce_reported_by;
  if (meta.lock_kept) payload["lockKept"] = true;
  return payload;
}

void send_state_event_emit(HubState& state, const hub::CanonicalMessage& message, const hub::MessageMeta& meta) {
  if (auto payload = send_state_event_json(message, meta)) hub_emit(state, kSendStateEvent, std::move(*payload));
}

namespace {

bool state_write(HubState& state, const hub::CanonicalMessage& message, hub::SendState send_state,
                 std::optional<std::string> error_code, std::optional<bool> lock_kept) {
  auto meta = meta_update(state, message, [&](hub::MessageMeta& m) {
    m.send_state = send_state;
    m.error_code = error_code;
    if (send_state != hub::SendState::bounced) {
      m.bounce_reason.reset();
      m.bounced_recipient.reset();
    }
    if (lock_kept) m.lock_kept = *lock_kept;
    m.updated_at_ms = now_ms();
  });
  if (!meta) return false;
  send_state_event_emit(state, message, *meta);
  return true;
}

}  // namespace

bool message_send_state_set(HubState& state, const hub::CanonicalMessage& message, hub::SendState send_state,
                            std::optional<std::string> error_code) {
  return state_write(state, message, send_state, std::move(error_code), std::nullopt);
}

bool message_send_failed_record(HubState& state, const hub::CanonicalMessage& message, std::string_view error_code,
                                bool lock_kept) {
  // State, code and flag in one write: a crash between two writes could leave an attempt that
  // may have gone out looking safe to resend.
  return state_write(state, message, hub::SendState::failed, std::string(error_code), lock_kept);
}

void bounce_reports_apply(HubState& state, const std::vector<DeliveryStatusReport>& reports) {
  for (const auto& [message, meta] : bounce_marks(store_bounce_rows(state), reports))
    send_state_event_emit(state, message, meta);
}

std::vector<std::pair<hub::CanonicalMessage, hub::MessageMeta>> bounce_reports_apply_held(
    hub::StoreTxn& txn, const std::vector<DeliveryStatusReport>& reports) {
  return bounce_marks(held_bounce_rows(txn), reports);
}

}  // namespace pellacrest::hub
