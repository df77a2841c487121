// The sync pass the hub runtime's peer tests and benchmark install in HubState until the
// ingest is built: the connector's own sync passes (up to the cycle limit), the orchestrator's
// ingest steps over each fetched message, sealed upserts through the store port and the cursor
// stored after the batch it covers; each stored message is pushed to the broadcast queue.
// Compiled once (hub_test_pass.cpp): its Asio parallel group is costly to compile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "connectors/channel_connector.hpp"
#include "hub/records/message_records.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::testing {

hub::CanonicalMessage canonical_of_fetched(const connectors::FetchedMessage& m);

struct PassCounts {
  std::atomic<std::uint64_t> fetched{0};
  std::atomic<std::uint64_t> stored{0};  // upserts that made a new row
};

// Batch k is written while batch k+1 is fetched (from batch k's cursor in memory); the stored
// cursor still moves only with the rows it covers.
core::Task<hub::HubResult> connector_store_pass(hub::HubStateHandle state, std::string id,
                                                std::shared_ptr<PassCounts> counts);

}  // namespace pellacrest::testing
