// Fixtures shared by the search tests: a temporary database file with the semantic_nodes table
// and nodes built with only what a test cares about.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "search/engine/node_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::search::test {

using TempDir = ::pellacrest::test::TempDir;

// Applies the schema right after opening. Without it, node store calls fail with "no such table".
inline core::sqlite::Database open_store(const std::string& path) {
  auto db = core::sqlite::Database::open(path);
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->execute_batch(semantic_nodes_schema).has_value());
  // db is an lvalue inside the expected, so the move is needed to hand the connection over; a
  // plain *db would ask for a copy.
  return std::move(*db);
}

inline std::int64_t count_rows(core::sqlite::Database& db) {
  auto s = db.prepare("SELECT count(*) FROM semantic_nodes");
  EXPECT_TRUE(s.has_value());
  // count(*) yields one row even for an empty table, so a step without a row is a failure.
  EXPECT_TRUE(*s->step());
  return s->column_int64(0);
}

// id -> rowid, to see that nothing was rewritten.
inline std::map<std::string, std::int64_t> rowids(core::sqlite::Database& db) {
  // The map is sorted by id, so two snapshots compare equal whatever order SQLite returns the rows
  // in.
  std::map<std::string, std::int64_t> out;
  auto s = db.prepare("SELECT id, rowid FROM semantic_nodes");
  while (*s->step()) out[s->column_text(0)] = s->column_int64(1);
  return out;
}

inline NodeMetadata metadata(std::string account, std::string message = "<m1@example.org>",
                             std::uint32_t chunk = 0) {
  // Fields not set here, such as the thread id and subject, appear as null in the stored JSON.
  NodeMetadata m;
  m.channel_account_id = std::move(account);
  m.message_id = std::move(message);
  m.channel_kind = "email";
  m.chunk_index = chunk;
  m.generation = 1;
  m.received_at_ms = 1700000000000;
  return m;
}

inline SemanticNode node(std::string id, std::string account, Vector vector = {1, 0},
                         std::vector<std::string> neighbors = {}) {
  SemanticNode n;
  n.id = std::move(id);
  n.vector = std::move(vector);
  // Reads n.id because id has already been moved from.
  n.text = "text of " + n.id;
  n.neighbors = std::move(neighbors);
  n.metadata = metadata(std::move(account));
  // One millisecond later than received_at_ms, so a test that compares both would notice them
  // swapped.
  n.created_at_ms = 1700000000001;
  return n;
}

}  // namespace pellacrest::search::test
