#include "hub/setup_tools/setup_proposals.hpp"

#include <string>
#include <vector>

#include "hub/runtime/channel_registry.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::hub {

ProposalsGuard hub_proposals_lock(HubState& /*state*/) {
  static core::PoisonMutex<std::monostate> proposals;
  return proposals.lock_ignoring_poison();
}

void setup_proposal_event(HubState& state, std::string_view id, std::string_view proposal_state) {
  hub_emit(state, kSetupProposalEvent, nlohmann::ordered_json{{"id", id}, {"state", proposal_state}});
}

void setup_proposals_remove_for_channel(HubState& state, const ProposalsGuard& /*held*/,
                                        std::string_view channel_account_id) {
  std::vector<std::string> ids;
  // A list that cannot be read names nothing; the delete below still runs.
  if (auto all = hub::store_setup_proposals_list(*state.store)) {
    for (const auto& proposal : *all) {
      if (proposal.channel_account_id == channel_account_id) ids.push_back(proposal.proposal_id);
    }
  }
  if (!hub::store_setup_proposals_delete_by_channel(*state.store, channel_account_id)) return;
  for (const auto& id : ids) setup_proposal_event(state, id, "removed");
}

}  // namespace pellacrest::hub
