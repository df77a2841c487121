// The setup proposals kept for the person to confirm or reject: the proposals lock, the
// "vadu://setup-proposal" event and the removal of a disconnected account's proposals.
#pragma once

#include <string_view>

#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view kSetupProposalEvent = "vadu://setup-proposal";

using ProposalsGuard = core::PoisonMutex<std::monostate>::Guard;

// The proposals lock, held across every read-modify-write of the proposals; a poisoned lock is
// taken all the same. The program runs one hub, so one lock serves it (hubs of tests share it).
ProposalsGuard hub_proposals_lock(HubState& state);

// Emits {"id", "state"} as "vadu://setup-proposal".
void setup_proposal_event(HubState& state, std::string_view id, std::string_view proposal_state);

// Deletes every proposal of the account in one statement and announces each as "removed"; a
// failed delete announces nothing. The caller holds the proposals lock. Blocking.
void setup_proposals_remove_for_channel(HubState& state, const ProposalsGuard& held,
                                        std::string_view channel_account_id);

}  // namespace pellacrest::hub
