// The receiver window's operations that run as a whole on the blocking pool (getState,
// setPaused, setLanguage, the folders, diagnostics, update dismissal, the admin page, business
// and phone pairing, links, rooms, the on-site address, the key recovery), the link operations
// that links handed to the program also use, and the two passphrase operations.
#pragma once

#include <string>
#include <string_view>

#include "receiver/bridge/desktop_ops.hpp"
#include "receiver/receiver_state.hpp"

namespace pellacrest::receiver {

// The 19 forwarded operations; any other op answers "bad_request". Blocks (disk, processes).
Json receiver_ui_action(ReceiverState& rx, std::string_view op, const Json& call, const ReceiverDesktop& desktop);

// Joins the room of a room link: "bad_link", "internal", "rooms_full", or the write answer.
Json receiver_join_room_link(ReceiverState& rx, std::string_view link);
// Stores a pair link as the personal pairing: "bad_link", "internal", "business_paired", or the
// write answer of the first failing write.
Json receiver_pair_link(ReceiverState& rx, std::string_view link);
// A link from the command line, a deep link or another instance: kept as the pending link for
// the window to confirm. Unreadable links are ignored.
void receiver_handle_link(ReceiverState& rx, std::string link);

// Cancels a pending host-phone pairing (under the receiver lock); its actions for the engine, none
// when the cancel failed.
std::vector<HostAction> host_pairing_cancel(ReceiverInner& in);

// secretsUnlock: "internal", "bad_state", or the refused-passphrase answer.
Json receiver_secrets_unlock(ReceiverState& rx, std::string_view passphrase);
// secretsSetPassphrase: "internal", "bad_state", "mismatch", or the refused-passphrase answer.
Json receiver_set_passphrase(ReceiverState& rx, std::string_view passphrase, std::string_view confirm);

}  // namespace pellacrest::receiver
