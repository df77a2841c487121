#include "hub/email/outgoing_record.hpp"

#include <string>
#include <utility>

#include "hub/email/email_text.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "core/unicode.hpp"
#include "email-parser/threading/threading.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

namespace {

std::optional<std::string> sender_address(HubState& state, std::string_view channel_account_id) {
  auto registry = hub_channels_read(state);
  auto account = registry->find(channel_account_id);
  if (account == registry->end() || !account->is_object()) return std::nullopt;
  auto address = account->find("senderAddress");
  if (address == account->end() || !address->is_string()) return std::nullopt;
  return address->get<std::string>();
}

// The thread of the stored message the reply answers, tried as written, bare and in "<>".
std::optional<std::string> replied_thread(hub::SqliteHubStore& store, std::string_view account,
                                          std::string_view in_reply_to) {
  const std::string core_id = trim_then_check(in_reply_to);
  const std::string candidates[] = {std::string(core::trim_white_space(in_reply_to)), core_id,
                                    core_id.empty() ? std::string() : "<" + core_id + ">"};
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    auto found = hub::store_message_by_external_id(store, account, candidate);
    if (found && *found) return (*found)->thread_id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<hub::CanonicalMessage> outgoing_message_record(HubState& state, const connectors::OutgoingEmail& email,
                                                             std::string_view message_id, std::uint64_t time_ms,
                                                             hub::ChannelKind kind) {
  auto sender = sender_address(state, email.channel_account_id);
  if (!sender) return std::nullopt;

  hub::CanonicalMessage m;
  m.idempotency_key = email_parser::thread_key_of(email.channel_account_id, message_id);
  m.id = hub::vadu_message_id(m.idempotency_key);
  m.channel = kind;
  m.channel_account_id = email.channel_account_id;
  m.external_message_id = std::string(message_id);

  if (email.in_reply_to) {
    if (auto thread = replied_thread(*state.store, email.channel_account_id, *email.in_reply_to)) {
      m.thread_id = std::move(*thread);
    } else {
      // A reply to mail this hub never stored joins the thread that mail would open.
      m.thread_id = trim_then_check(*email.in_reply_to);
      if (m.thread_id.empty()) m.thread_id = trim_then_check(message_id);
    }
  } else {
    m.thread_id = trim_then_check(message_id);
  }

  m.sender_handle = std::move(*sender);
  m.recipient_handle = email.to;
  if (email.subject) {
    m.subject = email.subject;
  } else if (email.in_reply_to) {
    auto newest = hub::store_thread_messages(*state.store, email.channel_account_id, m.thread_id, std::nullopt, 1);
    if (newest && !newest->empty()) m.subject = newest->front().subject;
  }
  m.original_text = email.text;
  m.received_at_ms = time_ms;
  m.body.sent_by_hub = true;
  return m;
}

}  // namespace pellacrest::hub
