// The hub side of the search run: what HubState holds for it (the accounts of the connector
// table and the search slot), each taken under its own lock and released before the search.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "hub/runtime/hub_state.hpp"
#include "core/runtime.hpp"

namespace pellacrest::hub {

core::Task<std::expected<nlohmann::ordered_json, std::string>> vadu_search_run(HubState& state,
                                                                               nlohmann::ordered_json args);

}  // namespace pellacrest::hub
