// The semantic node store: one row per indexed chunk in the `semantic_nodes` table, with its
// embedding, its neighbour list (most similar nodes of the same channel account) and its
// metadata. Every function works on a connection the caller holds exclusively (the engine's
// store mutex); none of them locks anything itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "core/sqlite.hpp"
#include "search/engine/search_error.hpp"
#include "search/math/vector_math.hpp"

namespace pellacrest::search {

// Creates the table (id unique) and its channel-account index when missing. Whoever sets up an
// engine's database runs it; the store's own statements never create anything.
inline constexpr std::string_view semantic_nodes_schema =
    "CREATE TABLE IF NOT EXISTS semantic_nodes ("
    "id TEXT NOT NULL UNIQUE, "
    "channel_account_id TEXT NOT NULL, "
    "message_id TEXT NOT NULL, "
    "generation INTEGER NOT NULL, "
    "text TEXT NOT NULL, "
    "vector BLOB NOT NULL, "
    "neighbors_json TEXT NOT NULL, "
    "metadata_json TEXT NOT NULL, "
    "created_at_ms INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS semantic_nodes_channel_account "
    "ON semantic_nodes (channel_account_id);";

struct NodeMetadata {
  std::string channel_account_id;
  std::string message_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> sender_handle;
  std::optional<std::string> subject;
  std::string channel_kind;
  std::uint32_t chunk_index = 0;
  std::uint64_t generation = 0;
  std::uint64_t received_at_ms = 0;

  static const core::JsonRecord<NodeMetadata>& json_record();
  bool operator==(const NodeMetadata&) const = default;
};

struct SemanticNode {
  std::string id;
  Vector vector;
  std::string text;
  std::vector<std::string> neighbors;  // most similar first
  NodeMetadata metadata;
  std::uint64_t created_at_ms = 0;
};

// "node_" and 32 lower-case hex digits of SHA-256 over account, message id, generation and chunk
// index; the same four inputs always give the same id.
std::string semantic_node_id(std::string_view channel_account_id, std::string_view message_id,
                             std::uint64_t generation, std::uint32_t chunk_index);

// Writes `node` (a row with the same id is replaced whole) with the ids of node.neighbors that
// exist in its channel account (self and repeats dropped, at most 32), and appends its id to each
// kept neighbour's list while that list is below `neighbor_limit`. One transaction: on failure
// the table is as before. Answers the kept neighbour ids.
std::expected<std::vector<std::string>, SearchError> node_store_insert(core::sqlite::Database& db,
                                                                       const SemanticNode& node,
                                                                       std::size_t neighbor_limit);

std::expected<std::optional<SemanticNode>, SearchError> node_store_get(core::sqlite::Database& db,
                                                                       std::string_view id);

// The oldest `limit` nodes of these accounts, in insertion order. A row that does not decode
// fails the whole list.
std::expected<std::vector<SemanticNode>, SearchError> node_store_list(
    core::sqlite::Database& db, std::span<const std::string> channel_account_ids, std::size_t limit);

// Appends new_id to target's neighbour list when target exists in that account, does not list
// new_id yet and lists fewer than `neighbor_limit` ids. Runs inside the caller's transaction.
std::expected<void, SearchError> node_link_back(core::sqlite::Database& db, std::string_view target_id,
                                                std::string_view new_id,
                                                std::string_view channel_account_id,
                                                std::size_t neighbor_limit);

// Puts the back-links of an existing node in place again (node_link_back for each neighbour), in
// one transaction; nothing when the node does not exist.
std::expected<void, SearchError> node_relink_neighbors(core::sqlite::Database& db, std::string_view node_id,
                                                       std::span<const std::string> neighbor_ids,
                                                       std::size_t neighbor_limit);

}  // namespace pellacrest::search
