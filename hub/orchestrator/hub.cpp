/*
 * Assembles a Hub step by step and keeps its bounded queue of recent messages. A builder is moved
 * through each step and emptied by hub_builder_build, which hands its parts to a new shared Hub.
 * The broadcast functions at the end pass through to the hub's queue, whose methods each take the
 * lock for themselves.
 */
#include "hub/orchestrator/hub.hpp"

#include <utility>

#include "connectors/channel_connector.hpp"

namespace pellacrest::hub {

void BroadcastQueue::push(const CanonicalMessage& message) {
  // Built before locking, so the string copies do not hold up other users of the queue.
  BroadcastEntry entry{message.id, message.channel_account_id};
  auto queue = messages_.lock_ignoring_poison();
  // Dropping first keeps the length at kCapacity or below: the 1001st message pushes out the
  // first.
  if (queue->size() >= kCapacity) queue->pop_front();
  queue->push_back(std::move(entry));
}

// Copies under the lock, oldest entry first; later pushes do not change the result.
std::vector<BroadcastEntry> BroadcastQueue::snapshot() {
  auto queue = messages_.lock_ignoring_poison();
  return std::vector<BroadcastEntry>(queue->begin(), queue->end());
}

std::size_t BroadcastQueue::size() { return messages_.lock_ignoring_poison()->size(); }

// The subject table starts out new, so a hub shares one with another hub only if
// hub_builder_with_subject_table puts it in.
HubBuilder::HubBuilder(core::HubConfig config, std::shared_ptr<HubStore> store)
    : config_(std::move(config)), store_(std::move(store)), subject_table_(std::make_shared<SubjectTable>()) {}

HubBuilder hub_builder_new(core::HubConfig config, std::shared_ptr<HubStore> store) {
  return HubBuilder(std::move(config), std::move(store));
}

HubBuilder hub_builder_with_subject_table(HubBuilder builder, std::shared_ptr<SubjectTable> table) {
  builder.subject_table_ = std::move(table);
  return builder;
}

HubBuilder hub_builder_with_ai(HubBuilder builder, std::shared_ptr<const ai::AiEngines> engine) {
  builder.ai_engines_ = std::move(engine);
  return builder;
}

HubBuilder hub_builder_with_search(HubBuilder builder, std::shared_ptr<search::SearchEngine> engine) {
  builder.search_engine_ = std::move(engine);
  return builder;
}

HubBuilder hub_builder_add_connector(HubBuilder builder, ConnectorHandle connector) {
  // A null handle leaves the builder as it was; the id below is read through the pointer.
  if (!connector) return builder;
  std::string id = connector->channel_account_id();
  builder.connectors_.insert_or_assign(std::move(id), std::move(connector));
  return builder;
}

std::shared_ptr<Hub> hub_builder_build(HubBuilder builder) {
  // The constructor is private and open to this friend, which std::make_shared is not, hence the
  // plain new.
  std::shared_ptr<Hub> hub(new Hub(std::move(builder.config_)));
  hub->store_ = std::move(builder.store_);
  hub->connectors_ = std::move(builder.connectors_);
  hub->subject_table_ = std::move(builder.subject_table_);
  hub->ai_engines_ = std::move(builder.ai_engines_);
  hub->search_engine_ = std::move(builder.search_engine_);
  return hub;
}

void hub_broadcast_push(Hub& hub, const CanonicalMessage& message) { hub.broadcast().push(message); }

std::vector<BroadcastEntry> hub_broadcast_snapshot(Hub& hub) { return hub.broadcast().snapshot(); }

std::size_t hub_broadcast_len(Hub& hub) { return hub.broadcast().size(); }

}  // namespace pellacrest::hub
