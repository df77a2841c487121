// The hub's channel accounts as the window sees them: the record of one account as kept in the
// registry and "channels.json" (read leniently), the account view with its health, and the
// channel list, which also shows connectors that have no record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view kAccessModeDirectKeySync = "direct_key_sync";

// One record as read back: a member that is missing or of another type takes its default.
struct ChannelAccountRecord {
  std::string channel_account_id;
  std::string kind = "email_imap";
  std::string label;  // default: the id
  std::string sender_address;
  bool sent_copy_by_provider = false;
  bool microsoft_sign_in = false;  // "signIn" is exactly "microsoft"
  std::string imap_host;           // settings.imap.host, empty when absent
  std::optional<std::string> imap_username;  // settings.imap.username when it is a text
};

ChannelAccountRecord channel_account_record_read(std::string_view channel_account_id,
                                                 const nlohmann::ordered_json& record);

// The kind's text ("email_imap", ...) for a connector's kind number; "email_imap" when unknown.
std::string channel_kind_text(std::uint32_t kind);

// The view of one registry account, none when the id is not in the registry. Takes the
// registry, status and connector-table locks one at a time. Blocking (store counts).
std::optional<nlohmann::ordered_json> channel_account_view(HubState& state, std::string_view channel_account_id);

// The gate, then {"channels": [...]}: every registry account's view and a stub for each
// connector without a record, sorted by lower-cased label, then id. Blocking.
CommandResult channel_list_view(HubState& state);

}  // namespace pellacrest::hub
