/*
 * Copies the account ids and the search slot out of the hub state, then awaits the search on those
 * copies.
 */
#include "hub/runtime/hub_search.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "search/engine/semantic_search.hpp"

namespace pellacrest::hub {

core::Task<std::expected<nlohmann::ordered_json, std::string>> vadu_search_run(HubState& state,
                                                                               nlohmann::ordered_json args) {
  std::vector<std::string> accounts;
  {
    auto table = hub_runtime_lock_channels(state);
    accounts.reserve(table->size());
    for (const auto& [id, connector] : *table) accounts.push_back(id);
  }
  // The read guard is a temporary, so the slot's lock ends with this statement and is not held
  // across the co_await.
  search::SearchSlot engine = *state.search_engine.read_ignoring_poison();
  co_return co_await search::vadu_search_run(std::move(args), std::move(accounts), std::move(engine));
}

}  // namespace pellacrest::hub
