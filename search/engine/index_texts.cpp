// Indexing of one message's chunks (declared in search_engine.hpp).
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.hpp"
#include "search/engine/search_engine.hpp"

namespace pellacrest::search {

namespace {

using Expected = std::expected<std::vector<std::string>, SearchError>;

// Runs before the store is read, so a malformed batch costs no store work. An empty or repeated id
// would let two texts claim one row, or leave a row without a usable name.
std::expected<void, SearchError> check_replay_ids(const std::vector<std::string>& ids, std::size_t text_count) {
  if (ids.size() != text_count)
    return std::unexpected(SearchError::node_id_mismatch(
        "replay ids must carry exactly one id per text (got " + std::to_string(ids.size()) + " ids for " +
        std::to_string(text_count) + " texts)"));
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].empty())
      return std::unexpected(SearchError::node_id_mismatch("replay id at index " + std::to_string(i) + " is empty"));
    if (!seen.insert(ids[i]).second)
      return std::unexpected(SearchError::node_id_mismatch("duplicate replay id in batch"));
  }
  return {};
}

// Borrows its vector from `preexisting` or `vectors`; neither container may be resized while the
// write loop runs.
struct WorkingNode {
  std::string id;
  const Vector* vector;
};

}  // namespace

// Works in three stages: look up replayed nodes, embed the texts that have none, then link and
// store text by text. The order matters because a replay mismatch or a bad embedding must end the
// call before the first write.
core::Task<Expected> index_texts(SearchEngine& engine, NodeMetadata base, std::vector<std::string> texts,
                                 std::optional<std::vector<std::string>> replay_ids) {
  if (texts.empty()) co_return std::vector<std::string>{};
  const SearchSettings& settings = engine.settings();

  // Stored nodes that a replay id names and that match this text, by text index.
  std::vector<std::optional<SemanticNode>> preexisting(texts.size());
  if (replay_ids) {
    if (auto ok = check_replay_ids(*replay_ids, texts.size()); !ok) co_return std::unexpected(std::move(ok.error()));
    auto read = [&](core::sqlite::Database& db) -> std::expected<void, SearchError> {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& id = (*replay_ids)[i];
        auto node = node_store_get(db, id);
        if (!node) return std::unexpected(std::move(node.error()));
        // An id with no row is not an error: its slot stays empty, and the text is embedded and
        // inserted under that replay id.
        if (!*node) continue;
        const NodeMetadata& m = (*node)->metadata;
        // Only account, message, generation and text are compared. A node that differs in other
        // metadata, such as subject, is still reused and keeps its stored values.
        if (m.channel_account_id != base.channel_account_id || m.message_id != base.message_id ||
            m.generation != base.generation || (*node)->text != texts[i])
          return std::unexpected(SearchError::node_id_mismatch(
              "existing node '" + id +
              "' carries a different channel/message/generation/text payload than this replay"));
        preexisting[i] = std::move(**node);
      }
      return {};
    };
    if (auto ok = co_await engine.with_store(read); !ok) co_return std::unexpected(std::move(ok.error()));
  }

  std::vector<std::string> to_embed;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (!preexisting[i]) to_embed.push_back(texts[i]);
  std::vector<Vector> vectors;
  if (!to_embed.empty()) {
    // Taken before the move below, which gives the list away.
    const std::size_t sent = to_embed.size();
    auto embedded = co_await engine.embedder().embed(std::move(to_embed));
    if (!embedded) co_return std::unexpected(std::move(embedded.error()));
    // Vectors are matched to texts by position alone, so a missing or extra one would attach
    // embeddings to the wrong text.
    if (embedded->size() != sent)
      co_return std::unexpected(SearchError::embedder("embedder returned " + std::to_string(embedded->size()) +
                                                      " vectors for " + std::to_string(sent) + " inputs"));
    for (const Vector& v : *embedded)
      if (auto ok = embedding_check(v, settings.expected_dimensions); !ok)
        co_return std::unexpected(std::move(ok.error()));
    vectors = std::move(*embedded);
  }

  // Everything from here on is store work and scoring: one job on the blocking pool, each store
  // operation under its own hold of the store mutex.
  auto write = [&]() -> Expected {
    // Read once, before the loop, so nodes inserted by this batch do not show up in `stored`; the
    // working list supplies those as candidates instead.
    std::vector<std::string> accounts{base.channel_account_id};
    auto list = [&](core::sqlite::Database& db) { return node_store_list(db, accounts, stored_node_read_limit); };
    auto stored = engine.locked(list);
    if (!stored) return std::unexpected(std::move(stored.error()));

    std::vector<WorkingNode> working;
    std::unordered_set<std::string_view> working_ids;
    std::vector<std::string> answer;
    answer.reserve(texts.size());  // working_ids views its strings
    std::vector<std::span<const float>> stored_rows;
    stored_rows.reserve(stored->size());
    // These spans point into the vectors of `stored`, which must stay unchanged until the loop
    // ends. Row s, score s and stored node s belong together.
    for (const SemanticNode& n : *stored) stored_rows.emplace_back(n.vector);
    std::vector<float> stored_scores(stored->size());
    // Counts only texts that were embedded. If text 0 of three is reused, texts 1 and 2 take
    // vectors 0 and 1.
    std::size_t next_vector = 0;

    for (std::size_t i = 0; i < texts.size(); ++i) {
      NodeMetadata metadata = base;
      metadata.chunk_index = base.chunk_index + static_cast<std::uint32_t>(i);
      if (preexisting[i]) {
        const SemanticNode& reused = *preexisting[i];
        // A reused node keeps its row and its neighbour list as they are; only missing back-links
        // in its neighbours' lists are added. It still joins the working list, so later texts can
        // link to it.
        auto relink = [&](core::sqlite::Database& db) {
          return node_relink_neighbors(db, reused.id, reused.neighbors, settings.neighbor_limit);
        };
        if (auto ok = engine.locked(relink); !ok) return std::unexpected(std::move(ok.error()));
        working.push_back({reused.id, &reused.vector});
        working_ids.insert(reused.id);
        answer.push_back(reused.id);
        continue;
      }

      SemanticNode node;
      // Without replay ids the id follows from the message and chunk position, so indexing the
      // same chunk again replaces its row instead of adding a second one.
      node.id = replay_ids ? (*replay_ids)[i]
                           : semantic_node_id(base.channel_account_id, base.message_id, base.generation,
                                              metadata.chunk_index);
      node.vector = std::move(vectors[next_vector++]);
      node.text = texts[i];
      node.metadata = std::move(metadata);
      // A clock before the epoch is stored as 0; converted directly, a negative value would wrap
      // to a huge unsigned one.
      node.created_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(core::now_unix_ms(), 0));

      struct Candidate {
        const std::string* id;
        float score;
      };
      std::vector<Candidate> candidates;
      for (const WorkingNode& w : working)
        if (w.id != node.id) candidates.push_back({&w.id, cosine_similarity(node.vector, *w.vector)});
      cosine_similarity_many(node.vector, stored_rows, stored_scores);
      for (std::size_t s = 0; s < stored->size(); ++s) {
        const std::string& id = (*stored)[s].id;
        // Skips the snapshot's copy of a node this batch has already handled, since the working
        // list has scored it with its current vector and the id would otherwise appear twice.
        if (id != node.id && !working_ids.contains(id)) candidates.push_back({&id, stored_scores[s]});
      }
      // Written as a negated >= so that a NaN score is dropped too; with a plain < it would stay
      // and break the ordering the sort relies on.
      std::erase_if(candidates, [&](const Candidate& c) { return !(c.score >= settings.neighbor_similarity_floor); });
      // Stability settles ties: nodes of this batch come before stored ones, and stored ones keep
      // their insertion order.
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
      if (candidates.size() > settings.neighbor_limit) candidates.resize(settings.neighbor_limit);
      for (const Candidate& c : candidates) node.neighbors.push_back(*c.id);

      // Each node commits in its own transaction, so a failure at the third text leaves the first
      // two stored although the call answers an error.
      auto insert = [&](core::sqlite::Database& db) { return node_store_insert(db, node, settings.neighbor_limit); };
      auto kept = engine.locked(insert);
      if (!kept) return std::unexpected(std::move(kept.error()));
      answer.push_back(node.id);
      // The working list keeps the node's id and vector; its vector lives on in `vectors`.
      vectors[next_vector - 1] = std::move(node.vector);
      working.push_back({answer.back(), &vectors[next_vector - 1]});
      working_ids.insert(answer.back());
    }
    return answer;
  };
  // The job is passed by reference and itself captures locals by reference. They live in this
  // coroutine's frame, which stays suspended here until the job has finished.
  co_return co_await engine.runtime().run_blocking(std::ref(write));
}

}  // namespace pellacrest::search
