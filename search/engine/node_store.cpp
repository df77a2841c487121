/*
 * Keeps semantic nodes in SQLite and maintains the links between them. Inserting a node filters
 * its proposed neighbours against the table, writes the row, then adds the node's id to each kept
 * neighbour's list, all inside one transaction. Relinking repeats only that last step for a node
 * already stored. Both go through the same link-back routine, which opens no transaction itself
 * and so depends on its callers for atomicity. Reads decode whole rows through one shared column
 * list, and database and JSON failures are turned into SearchError on the way out.
 */
#include "search/engine/node_store.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json_write.hpp"

namespace pellacrest::search {

namespace sql = core::sqlite;
using nlohmann::ordered_json;

// The record is built on the first call and shared afterwards. Its names are the keys inside
// stored metadata_json, so changing one affects how rows already written are read.
const core::JsonRecord<NodeMetadata>& NodeMetadata::json_record() {
  using M = NodeMetadata;
  static const auto r = core::record<M>(
      "NodeMetadata", core::required("channel_account_id", &M::channel_account_id),
      core::required("message_id", &M::message_id),
      core::optional("thread_id", &M::thread_id).null_when_absent(),
      core::optional("sender_handle", &M::sender_handle).null_when_absent(),
      core::optional("subject", &M::subject).null_when_absent(),
      core::required("channel_kind", &M::channel_kind), core::required("chunk_index", &M::chunk_index),
      core::required("generation", &M::generation), core::required("received_at_ms", &M::received_at_ms));
  return r;
}

namespace {

// Counts neighbours that passed the checks, not candidates looked at, and is separate from
// neighbor_limit, which bounds only the lists that receive back-links.
constexpr std::size_t max_kept_candidates = 32;
// read_node picks columns by position, so a change of order here needs the same change there.
constexpr std::string_view columns = "id, text, vector, neighbors_json, metadata_json, created_at_ms";

SearchError storage(const core::SqliteFailure& failure) { return SearchError::storage(failure.message); }

// Integers above the signed 64-bit range are stored as its largest value.
std::int64_t clamp_i64(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, max));
}

std::string neighbors_to_json(std::span<const std::string> ids) {
  ordered_json list = ordered_json::array();
  for (const std::string& id : ids) list.push_back(id);
  return core::json_write_compact(list);
}

// Text that does not parse as an array of strings becomes a JSON error rather than a storage
// error, which tells bad content apart from a failing database.
std::expected<std::vector<std::string>, SearchError> neighbors_from_json(std::string_view text) {
  auto ids = core::read_json_text<std::vector<std::string>>(text);
  if (!ids) return std::unexpected(SearchError::json(ids.error().text()));
  return std::move(*ids);
}

// A row of the column list above.
std::expected<SemanticNode, SearchError> read_node(const sql::Statement& row) {
  SemanticNode node;
  node.id = row.column_text(0);
  node.text = row.column_text(1);
  auto vector = vector_from_blob(row.column_blob_view(2));
  if (!vector) return std::unexpected(std::move(vector.error()));
  node.vector = std::move(*vector);
  auto neighbors = neighbors_from_json(row.column_text(3));
  if (!neighbors) return std::unexpected(std::move(neighbors.error()));
  node.neighbors = std::move(*neighbors);
  // Generation and the other metadata come from this JSON; the separate table columns of the same
  // name are not read back.
  auto metadata = core::read_json_text<NodeMetadata>(row.column_text(4));
  if (!metadata) return std::unexpected(SearchError::json(metadata.error().text()));
  node.metadata = std::move(*metadata);
  std::int64_t created = row.column_int64(5);
  // A negative stored time reads as 0, since the field is unsigned.
  node.created_at_ms = created > 0 ? static_cast<std::uint64_t>(created) : 0;
  return node;
}

// Answers whether the query yields a row. An id that exists only under another account counts as
// absent, which keeps links within one account.
std::expected<bool, SearchError> exists_in_account(sql::Database& db, std::string_view id,
                                                   std::string_view account) {
  auto stmt = db.cached("SELECT 1 FROM semantic_nodes WHERE id = ?1 AND channel_account_id = ?2");
  if (!stmt) return std::unexpected(storage(stmt.error()));
  if (auto ok = (*stmt)->bind_text(1, id); !ok) return std::unexpected(storage(ok.error()));
  if (auto ok = (*stmt)->bind_text(2, account); !ok) return std::unexpected(storage(ok.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(storage(row.error()));
  return *row;
}

}  // namespace

// Hashes the four inputs in a fixed byte layout. Any change to the layout gives every chunk a new
// id, so indexing a message again would add rows beside the old ones instead of replacing them.
std::string semantic_node_id(std::string_view channel_account_id, std::string_view message_id,
                             std::uint64_t generation, std::uint32_t chunk_index) {
  core::Bytes input;
  // The 15 extra bytes are three separators, eight bytes of generation and four of chunk index.
  input.reserve(channel_account_id.size() + message_id.size() + 15);
  auto append = [&](std::string_view text) { input.insert(input.end(), text.begin(), text.end()); };
  append(channel_account_id);
  // The separator keeps the boundary between the fields in the hash: account "ab" with message "c"
  // and account "a" with message "bc" would otherwise feed in the same bytes.
  input.push_back(0x1F);
  append(message_id);
  input.push_back(0x1F);
  // Most significant byte first, whatever the machine's byte order; generation 258 ends in the
  // bytes 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(generation >> shift));
  input.push_back(0x1F);
  for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(chunk_index >> shift));
  std::array<std::uint8_t, 32> digest = core::sha256(input);
  // Half of the digest is used: 16 bytes give 32 hex digits, so an id is 37 characters long.
  return "node_" + core::hex_lower(core::ByteView(digest.data(), 16));
}

std::expected<std::vector<std::string>, SearchError> node_store_insert(sql::Database& db,
                                                                       const SemanticNode& node,
                                                                       std::size_t neighbor_limit) {
  // Commit is reached only after the row and all back-links have succeeded; each earlier return
  // leaves the transaction uncommitted.
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(storage(tx.error()));
  const std::string& account = node.metadata.channel_account_id;

  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  for (const std::string& candidate : node.neighbors) {
    if (kept.size() >= max_kept_candidates) break;
    // For node a, the candidates b, a, b, c keep only b when c belongs to another account. Order
    // is preserved, so the most similar stays first.
    if (candidate == node.id || !seen.insert(candidate).second) continue;
    auto exists = exists_in_account(db, candidate, account);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) kept.push_back(candidate);
  }

  core::Bytes blob = vector_to_blob(node.vector);
  std::string neighbors_json = neighbors_to_json(kept);
  std::string metadata_json = core::json_write_compact(core::write_json_value(node.metadata));
  // REPLACE deletes the old row and inserts a new one. The node therefore moves to the end of the
  // rowid order that node_store_list uses, and back-links other nodes had added to its old list
  // are gone unless they are among the kept ids.
  auto stmt = db.cached(
      "INSERT OR REPLACE INTO semantic_nodes (id, channel_account_id, message_id, generation, text, "
      "vector, neighbors_json, metadata_json, created_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!stmt) return std::unexpected(storage(stmt.error()));
  sql::Statement& s = **stmt;
  // All nine binds run, in order, before the first result is checked.
  for (auto ok : {s.bind_text(1, node.id), s.bind_text(2, account), s.bind_text(3, node.metadata.message_id),
                  s.bind_int64(4, clamp_i64(node.metadata.generation)), s.bind_text(5, node.text),
                  s.bind_blob(6, blob), s.bind_text(7, neighbors_json), s.bind_text(8, metadata_json),
                  s.bind_int64(9, clamp_i64(node.created_at_ms))})
    if (!ok) return std::unexpected(storage(ok.error()));
  if (auto done = s.execute(); !done) return std::unexpected(storage(done.error()));

  // A neighbour whose list is full does not take the new id, so links can be one-way: this node
  // names the neighbour but not the reverse.
  for (const std::string& neighbor : kept)
    if (auto ok = node_link_back(db, neighbor, node.id, account, neighbor_limit); !ok)
      return std::unexpected(std::move(ok.error()));
  if (auto ok = tx->commit(); !ok) return std::unexpected(storage(ok.error()));
  return kept;
}

std::expected<std::optional<SemanticNode>, SearchError> node_store_get(sql::Database& db, std::string_view id) {
  auto stmt = db.cached(fmt::format("SELECT {} FROM semantic_nodes WHERE id = ?1", columns));
  if (!stmt) return std::unexpected(storage(stmt.error()));
  if (auto ok = (*stmt)->bind_text(1, id); !ok) return std::unexpected(storage(ok.error()));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(storage(row.error()));
  // No row is a successful empty answer, which callers must tell apart from an error.
  if (!*row) return std::optional<SemanticNode>{};
  auto node = read_node(**stmt);
  if (!node) return std::unexpected(std::move(node.error()));
  return std::optional<SemanticNode>(std::move(*node));
}

std::expected<std::vector<SemanticNode>, SearchError> node_store_list(
    sql::Database& db, std::span<const std::string> channel_account_ids, std::size_t limit) {
  std::vector<SemanticNode> nodes;
  // With no accounts or a zero limit the answer is empty without a query.
  if (channel_account_ids.empty() || limit == 0) return nodes;
  // Only placeholders are written into the SQL; the account ids are bound later. Two accounts give
  // "IN (?1,?2) ORDER BY rowid LIMIT ?3".
  std::string text = fmt::format("SELECT {} FROM semantic_nodes WHERE channel_account_id IN (", columns);
  for (std::size_t i = 1; i <= channel_account_ids.size(); ++i) fmt::format_to(std::back_inserter(text), "{}?{}", i > 1 ? "," : "", i);
  fmt::format_to(std::back_inserter(text), ") ORDER BY rowid LIMIT ?{}", channel_account_ids.size() + 1);

  auto stmt = db.cached(text);
  if (!stmt) return std::unexpected(storage(stmt.error()));
  sql::Statement& s = **stmt;
  int index = 1;
  for (const std::string& account : channel_account_ids)
    if (auto ok = s.bind_text(index++, account); !ok) return std::unexpected(storage(ok.error()));
  // After the loop `index` is one past the last account, which is the number the LIMIT placeholder
  // was given.
  if (auto ok = s.bind_int64(index, clamp_i64(limit)); !ok) return std::unexpected(storage(ok.error()));
  // Capped so that a very large limit does not allocate memory for rows that may not exist.
  nodes.reserve(std::min<std::size_t>(limit, 20000));
  while (true) {
    auto row = s.step();
    if (!row) return std::unexpected(storage(row.error()));
    if (!*row) break;
    auto node = read_node(s);
    if (!node) return std::unexpected(std::move(node.error()));
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

// Reads the target's list, appends and writes it back as two statements, so it relies on the
// caller's transaction and exclusive connection to keep the pair together. Running it again with
// the same ids changes nothing.
std::expected<void, SearchError> node_link_back(sql::Database& db, std::string_view target_id,
                                                std::string_view new_id, std::string_view channel_account_id,
                                                std::size_t neighbor_limit) {
  if (target_id == new_id) return {};
  // Declared outside the block because the parsed ids must outlive the SELECT's handle, which goes
  // out of scope before the UPDATE is prepared.
  std::vector<std::string> list;
  {
    auto stmt = db.cached("SELECT neighbors_json FROM semantic_nodes WHERE id = ?1 AND channel_account_id = ?2");
    if (!stmt) return std::unexpected(storage(stmt.error()));
    if (auto ok = (*stmt)->bind_text(1, target_id); !ok) return std::unexpected(storage(ok.error()));
    if (auto ok = (*stmt)->bind_text(2, channel_account_id); !ok) return std::unexpected(storage(ok.error()));
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(storage(row.error()));
    // A target that is gone, or belongs to another account, is skipped without an error, so old
    // neighbour lists may name ids that no longer exist.
    if (!*row) return {};
    auto parsed = neighbors_from_json((*stmt)->column_text(0));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    list = std::move(*parsed);
  }
  // A full list is never cut or reordered; the new id just stays out.
  if (list.size() >= neighbor_limit || std::find(list.begin(), list.end(), new_id) != list.end()) return {};
  list.emplace_back(new_id);
  // The id alone is enough here: it is unique in the table, and the SELECT above has already
  // confirmed the account.
  auto stmt = db.cached("UPDATE semantic_nodes SET neighbors_json = ?1 WHERE id = ?2");
  if (!stmt) return std::unexpected(storage(stmt.error()));
  std::string json = neighbors_to_json(list);
  if (auto ok = (*stmt)->bind_text(1, json); !ok) return std::unexpected(storage(ok.error()));
  if (auto ok = (*stmt)->bind_text(2, target_id); !ok) return std::unexpected(storage(ok.error()));
  if (auto done = (*stmt)->execute(); !done) return std::unexpected(storage(done.error()));
  return {};
}

// Takes the account from the stored row rather than from the caller, so back-links cannot reach
// into another account. The node's own list is not touched.
std::expected<void, SearchError> node_relink_neighbors(sql::Database& db, std::string_view node_id,
                                                       std::span<const std::string> neighbor_ids,
                                                       std::size_t neighbor_limit) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(storage(tx.error()));
  std::optional<std::string> account;
  {
    auto stmt = db.cached("SELECT channel_account_id FROM semantic_nodes WHERE id = ?1");
    if (!stmt) return std::unexpected(storage(stmt.error()));
    if (auto ok = (*stmt)->bind_text(1, node_id); !ok) return std::unexpected(storage(ok.error()));
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(storage(row.error()));
    if (*row) account = (*stmt)->column_text(0);
  }
  // For an unknown node the loop is skipped and the transaction commits without changes.
  if (account)
    for (const std::string& neighbor : neighbor_ids)
      if (auto ok = node_link_back(db, neighbor, node_id, *account, neighbor_limit); !ok)
        return std::unexpected(std::move(ok.error()));
  if (auto ok = tx->commit(); !ok) return std::unexpected(storage(ok.error()));
  return {};
}

}  // namespace pellacrest::search
