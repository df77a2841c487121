// The query side of the search library: a question embedded once, matched against the stored
// nodes of some channel accounts, the best matches grouped into topic clusters along their
// neighbour links, and, when no cluster is strong enough, a second stage that summarises weak
// groups and searches again with each summary. Every search runs against a retrieval budget
// and reports what it spent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/runtime.hpp"
#include "search/engine/node_store.hpp"
#include "search/engine/search_engine.hpp"

namespace pellacrest::search {

struct RetrievalBudget {
  std::set<std::string> seen;
  std::uint64_t searches = 0;
  std::uint64_t node_reads = 0;
  std::uint64_t model_calls = 0;
  std::uint64_t deadline_ms = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

struct RetrievalSpend {
  std::uint64_t searches = 0;
  std::uint64_t node_reads = 0;
  std::uint64_t model_calls = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t deadline_ms = 0;
  static const core::JsonRecord<RetrievalSpend>& json_record();
};

struct ClusterMatchNode {
  std::string id;
  std::string text;
  double score = 0;  // the 32-bit score in its shortest decimal form (0.9, not 0.8999999761581421)
  NodeMetadata metadata;
  std::uint64_t created_at_ms = 0;
  static const core::JsonRecord<ClusterMatchNode>& json_record();
};

struct TopicCluster {
  std::vector<ClusterMatchNode> nodes;
  std::uint64_t coherence = 0;  // the component's link count
  double top_score = 0;         // never below 0
  static const core::JsonRecord<TopicCluster>& json_record();
};

struct SearchResult {
  std::vector<TopicCluster> clusters;
  bool stage2_used = false;
  RetrievalSpend spend;
  static const core::JsonRecord<SearchResult>& json_record();
};

// A node with its score against the vector searched with.
struct Match {
  const SemanticNode* node;
  float score;
};

// A component of matches (ids in visiting order) with its link count.
struct Component {
  std::vector<std::string> members;
  std::size_t links = 0;
};

struct TopicClusters {
  std::vector<Component> all;       // in component order
  std::vector<Component> clusters;  // those with at least min_cluster_links links
};

// An id seen before is admitted again without counting; a new one only below the cap.
bool retrieval_admit_node(RetrievalBudget& budget, const std::string& id, std::size_t max_node_reads);
bool retrieval_deadline_passed(const RetrievalBudget& budget);
RetrievalSpend retrieval_spend(const RetrievalBudget& budget);

// Breadth-first along neighbour lists, only through ids of `matches`, in first-match order.
std::vector<std::vector<std::string>> seed_components(std::span<const Match> matches);
// Neighbour-list entries of members that point at members (a mutual pair counts twice).
std::size_t component_links(std::span<const std::string> component, std::span<const Match> matches);
TopicClusters topic_clusters(std::span<const Match> matches, std::size_t min_cluster_links);
TopicCluster build_topic_cluster(const Component& component, std::span<const Match> matches);

// One embedder call with exactly `text`; its single vector checked with embedding_check.
core::Task<std::expected<Vector, SearchError>> search_embed_query(SearchEngine& engine, std::string text);

// The engine's query over these accounts; none when nothing matched well enough.
core::Task<std::expected<std::optional<SearchResult>, SearchError>> semantic_search(
    SearchEngine& engine, std::string query, std::vector<std::string> channel_account_ids);

// The search command's run from its argument object {"query", "channel_account_ids"?}, given
// what the hub state holds: the keys of its lease table (copied under that table's lock) and the
// search slot's handle (taken under the slot's lock, null when empty). Answers {"result": the
// SearchResult or null}, or a failure text.
core::Task<std::expected<nlohmann::ordered_json, std::string>> vadu_search_run(
    nlohmann::ordered_json args, std::vector<std::string> known_channel_accounts,
    std::shared_ptr<SearchEngine> engine);

// What the hub state's search slot holds.
using SearchSlot = std::shared_ptr<SearchEngine>;

}  // namespace pellacrest::search
