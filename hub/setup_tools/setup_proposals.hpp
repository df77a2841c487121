// The setup proposals kept for the person to confirm or reject: the hub clock, creation with
// its per-source limit and de-duplication, housekeeping (expiry, interrupted applies, the kept
// finished ones), bulk expiry, the listings, rejection, the removal of a disconnected
// account's proposals, their two JSON views and the "vadu://setup-proposal" event.
// Store work runs on the blocking pool under the proposals lock, never across a wait; events
// go out while the lock is held.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/setup_tools/setup_tool_call.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view kSetupProposalEvent = "vadu://setup-proposal";

inline constexpr std::size_t kMaxPendingPerSource = 5;
inline constexpr std::uint64_t kProposalLifeMs = 900000;

using ProposalsGuard = core::PoisonMutex<std::monostate>::Guard;

// The proposals lock of this hub, held across every read-modify-write of the proposals; a
// poisoned lock is taken all the same.
ProposalsGuard hub_proposals_lock(HubState& state);

// The wall clock plus the hub's clock offset, saturating at the largest value.
std::uint64_t hub_now_ms(const HubState& state);

// Emits {"id", "state"} as "vadu://setup-proposal".
void setup_proposal_event(HubState& state, std::string_view id, std::string_view proposal_state);

// "applied", "failed", "rejected" and "expired".
bool setup_state_is_final(std::string_view state);

// The tools' view: proposalId, kind, state, createdAtMs, expiresAtMs, summary, then errorCode
// and result when set.
nlohmann::ordered_json setup_proposal_status_json(const StoredProposal& proposal);
// The hub window's view: id, kind, source, sourceName, createdAtMs, expiresAtMs, summary,
// args, state, then errorCode and result when set.
nlohmann::ordered_json setup_proposal_json(const StoredProposal& proposal);

// Stores the proposal; a store failure as its AppError ("storage_error" unless it has its own
// code). Blocking.
std::expected<void, core::AppError> setup_proposal_save(HubState& state, const StoredProposal& proposal);

// Expires what is due, fails confirmed proposals whose apply is not running, deletes finished
// ones older than a day after their last change or beyond the 50 newest, and answers the rest
// newest first. Saves and deletes that fail are tried again next time; a list the store cannot
// read is the store's failure. Blocking; the caller holds the proposals lock.
std::expected<std::vector<StoredProposal>, core::AppError> setup_proposals_housekeep(HubState& state,
                                                                                     const ProposalsGuard& held,
                                                                                     std::uint64_t now);

// Records a new pending proposal of the caller and answers its status view with "ok" and
// "next"; an equal pending one of the same source (same kind, equal args in any member order)
// is answered instead with "alreadyPending". "too_many_pending" at five of the source's.
core::Task<SetupResult> setup_proposal_create(HubStateHandle hub, SetupCaller caller, std::string kind,
                                              nlohmann::ordered_json args, nlohmann::ordered_json summary,
                                              std::optional<std::string> channel_account_id);

// Expires the pending proposals of `source`, or of every paired program when none is given,
// with `error_code`. Failures are ignored.
core::Task<void> setup_proposals_expire_for_source(HubStateHandle hub, std::optional<std::string> source,
                                                   std::string error_code);

// vadu_setup_proposals_list: {"ok", "proposals"}, the open ones first, each group newest first.
core::Task<SetupResult> setup_proposals_list_all(HubStateHandle hub);
// vadu_setup_proposal_reject with {"id"}: rejects a pending proposal of any source.
core::Task<SetupResult> setup_proposal_reject(HubStateHandle hub, nlohmann::ordered_json args);

// Deletes every proposal of the account in one statement and announces each as "removed"; a
// failed delete announces nothing. The caller holds the proposals lock. Blocking.
void setup_proposals_remove_for_channel(HubState& state, const ProposalsGuard& held,
                                        std::string_view channel_account_id);

// The tool proposals_list: the caller's open proposals, then at most 20 of its finished ones.
core::Task<SetupResult> setup_proposals_list_own(HubStateHandle hub, SetupCaller caller);
// The tool proposal_status with {"proposalId"}: one of the caller's own proposals.
core::Task<SetupResult> setup_proposal_status_tool(HubStateHandle hub, SetupCaller caller,
                                                   nlohmann::ordered_json args);

}  // namespace pellacrest::hub
