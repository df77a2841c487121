/*
 * Builds the answer of a hub that runs as a single node. The command resolves the hub state, then
 * the builder gathers account ids from two tables, sorts them and wraps them in one lease.
 */
#include "app/commands/lease_state.hpp"

#include <algorithm>
#include <stdexcept>

#include "hub/runtime/channel_registry.hpp"
#include "core/clock.hpp"
#include "hub/orchestrator/election.hpp"

namespace pellacrest::app {

namespace {

constexpr std::int64_t kLeaseMs = 60000;

}  // namespace

Json lease_state_answer(hub::HubState& state) {
  // Read once and used for both times, so leaseUntil minus at is exactly 60000.
  const std::int64_t at = core::now_unix_ms();
  std::vector<std::string> ids;
  {
    auto registry = hub_channels_read(state);
    for (const auto& [id, record] : registry->items()) ids.push_back(id);
  }
  {
    // The registry handle ended with its own block, so the two tables are not held together.
    auto connectors = hub_connectors_read(state);
    for (const auto& [id, connector] : *connectors) {
      // An account found in both tables must appear once.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());

  Json lease = Json::object();
  lease["t"] = "hub.lease";
  lease["deviceId"] = state.device_id;
  lease["role"] = std::string(json_enum(state.device_profile).name(state.device_profile));
  lease["priority"] = hub::device_profile_priority(state.device_profile);
  lease["channelAccountIds"] = ids;
  lease["leaseUntil"] = at + kLeaseMs;
  lease["at"] = at;

  Json answer = Json::object();
  answer["mode"] = "single_node";
  answer["leaderDeviceId"] = state.device_id;
  answer["otherDevices"] = 0;
  answer["candidates"] = Json::array({std::move(lease)});
  return answer;
}

core::Task<Json> vadu_lease_state(HubCall call) {
  auto state = call.hub<hub::HubState>();
  // A state of another type stops the command before an answer is built.
  if (!state) throw std::logic_error("the managed hub state is not a HubState");
  co_return lease_state_answer(*state);
}

}  // namespace pellacrest::app
