// The stored form of a mail the hub sends: a CanonicalMessage whose id and idempotency key come
// from the account and the Message-ID, in the thread of the message it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "hub/runtime/hub_state.hpp"
#include "connectors/smtp/message_builder.hpp"
#include "hub/records/mail_forms.hpp"
#include "hub/records/message_records.hpp"

namespace pellacrest::hub {

// None when the account's registry record has no "senderAddress" text. The thread is that of
// the stored message the In-Reply-To names (tried as written, bare and in "<>"), else the
// In-Reply-To's core, else the Message-ID's core. Blocking.
std::optional<hub::CanonicalMessage> outgoing_message_record(HubState& state, const connectors::OutgoingEmail& email,
                                                             std::string_view message_id, std::uint64_t time_ms,
                                                             hub::ChannelKind kind);

}  // namespace pellacrest::hub
