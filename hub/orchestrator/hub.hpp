// The hub orchestrator: the object the ingest and the dispatch work through, with its
// configuration (identity, role, presence table), store port, connectors, repeated-subject
// table, optional decision and search engines, and the queue of recently ingested messages.
// Built by HubBuilder (every step takes and answers the builder by value) and shared by
// reference count; a pipeline rebuild makes a new Hub over the same store and subject table.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/hub_config.hpp"
#include "core/poison_mutex.hpp"
#include "hub/orchestrator/subject_table.hpp"
#include "hub/records/message_records.hpp"
#include "hub/store/hub_store_port.hpp"

namespace pellacrest::connectors {
class ChannelConnector;
}
namespace pellacrest::ai {
struct AiEngines;
}
namespace pellacrest::search {
class SearchEngine;
}

namespace pellacrest::hub {

using ConnectorHandle = std::shared_ptr<connectors::ChannelConnector>;
// Keyed by the connector's own channel account id.
using ConnectorMap = std::map<std::string, ConnectorHandle, std::less<>>;

// One ingested message as the queue keeps it: which one, not a copy (the store has it).
struct BroadcastEntry {
  std::string id;
  std::string channel_account_id;
};

// The newest ingested messages. Nothing consumes them, so the queue is bounded and drops its
// oldest message; its length is what the hub status reports.
class BroadcastQueue {
 public:
  static constexpr std::size_t kCapacity = 1000;

  void push(const CanonicalMessage& message);
  std::vector<BroadcastEntry> snapshot();
  std::size_t size();

 private:
  core::PoisonMutex<std::deque<BroadcastEntry>> messages_;
};

class HubBuilder;

class Hub {
 public:
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const core::HubConfig& config() const { return config_; }
  const std::shared_ptr<HubStore>& store() const { return store_; }
  const ConnectorMap& connectors() const { return connectors_; }
  const std::shared_ptr<SubjectTable>& subject_table() const { return subject_table_; }
  const std::shared_ptr<const ai::AiEngines>& ai_engines() const { return ai_engines_; }
  const std::shared_ptr<search::SearchEngine>& search_engine() const { return search_engine_; }
  BroadcastQueue& broadcast() { return broadcast_; }

 private:
  friend class HubBuilder;
  friend std::shared_ptr<Hub> hub_builder_build(HubBuilder builder);
  explicit Hub(core::HubConfig config) : config_(std::move(config)) {}

  core::HubConfig config_;
  std::shared_ptr<HubStore> store_;
  ConnectorMap connectors_;
  std::shared_ptr<SubjectTable> subject_table_;
  std::shared_ptr<const ai::AiEngines> ai_engines_;
  std::shared_ptr<search::SearchEngine> search_engine_;
  BroadcastQueue broadcast_;
};

class HubBuilder {
 public:
  HubBuilder(HubBuilder&&) noexcept = default;
  HubBuilder& operator=(HubBuilder&&) = delete;

 private:
  friend HubBuilder hub_builder_new(core::HubConfig config, std::shared_ptr<HubStore> store);
  friend HubBuilder hub_builder_with_subject_table(HubBuilder builder, std::shared_ptr<SubjectTable> table);
  friend HubBuilder hub_builder_with_ai(HubBuilder builder, std::shared_ptr<const ai::AiEngines> engine);
  friend HubBuilder hub_builder_with_search(HubBuilder builder, std::shared_ptr<search::SearchEngine> engine);
  friend HubBuilder hub_builder_add_connector(HubBuilder builder, ConnectorHandle connector);
  friend std::shared_ptr<Hub> hub_builder_build(HubBuilder builder);
  HubBuilder(core::HubConfig config, std::shared_ptr<HubStore> store);

  core::HubConfig config_;
  std::shared_ptr<HubStore> store_;
  ConnectorMap connectors_;
  std::shared_ptr<SubjectTable> subject_table_;
  std::shared_ptr<const ai::AiEngines> ai_engines_;
  std::shared_ptr<search::SearchEngine> search_engine_;
};

// A builder with no connectors, a new empty subject table and no engines.
HubBuilder hub_builder_new(core::HubConfig config, std::shared_ptr<HubStore> store);
HubBuilder hub_builder_with_subject_table(HubBuilder builder, std::shared_ptr<SubjectTable> table);
HubBuilder hub_builder_with_ai(HubBuilder builder, std::shared_ptr<const ai::AiEngines> engine);
HubBuilder hub_builder_with_search(HubBuilder builder, std::shared_ptr<search::SearchEngine> engine);
// Stored under the connector's channel account id, replacing one stored under it before.
HubBuilder hub_builder_add_connector(HubBuilder builder, ConnectorHandle connector);
std::shared_ptr<Hub> hub_builder_build(HubBuilder builder);

void hub_broadcast_push(Hub& hub, const CanonicalMessage& message);
std::vector<BroadcastEntry> hub_broadcast_snapshot(Hub& hub);
std::size_t hub_broadcast_len(Hub& hub);

}  // namespace pellacrest::hub
