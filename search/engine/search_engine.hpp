// The search engine: the node store's connection behind its mutex, the embedder, an optional
// summariser and the settings of indexing and search, all set by whoever builds it. It is held
// through a shared handle (the hub's search slot); store work runs on the runtime's blocking
// pool, one store operation per lock hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/poison_mutex.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "search/engine/node_store.hpp"
#include "search/engine/search_error.hpp"
#include "search/math/vector_math.hpp"

namespace pellacrest::search {

// Texts in, one vector per text (same order) out.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual core::Task<std::expected<std::vector<Vector>, SearchError>> embed(std::vector<std::string> texts) = 0;
};

// Texts in, one summary out; its own failures are Summarizer errors.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual core::Task<std::expected<std::string, SearchError>> summarize(std::vector<std::string> texts) = 0;
};

struct SearchSettings {
  // Indexing.
  std::optional<std::size_t> expected_dimensions;
  std::size_t neighbor_limit = 0;
  float neighbor_similarity_floor = 0;
  // Search.
  float search_similarity_floor = 0;
  std::size_t max_seeds = 0;
  std::size_t min_cluster_links = 0;
  std::size_t max_stage_two_candidates = 0;
  std::size_t max_searches = 0;
  std::size_t max_node_reads = 0;
  std::size_t max_model_calls = 0;
  std::uint64_t search_deadline_ms = 0;
};

class SearchEngine {
 public:
  // `runtime` must outlive the engine. The store should already hold the semantic_nodes table
  // (semantic_nodes_schema).
  SearchEngine(core::Runtime& runtime, core::sqlite::Database store, std::shared_ptr<Embedder> embedder,
               std::shared_ptr<Summarizer> summarizer, SearchSettings settings)
      : runtime_(runtime),
        store_(std::move(store)),
        embedder_(std::move(embedder)),
        summarizer_(std::move(summarizer)),
        settings_(settings) {}
  SearchEngine(const SearchEngine&) = delete;
  SearchEngine& operator=(const SearchEngine&) = delete;

  const SearchSettings& settings() const { return settings_; }
  Embedder& embedder() { return *embedder_; }
  Summarizer* summarizer() { return summarizer_.get(); }
  core::Runtime& runtime() { return runtime_; }

  // Runs fn(connection) on the blocking pool while holding the store mutex; fn answers
  // std::expected<T, SearchError>. A poisoned mutex answers Storage.
  template <class F>
  auto with_store(F fn) -> core::Task<std::invoke_result_t<F&, core::sqlite::Database&>> {
    auto job = [this, fn = std::move(fn)]() mutable { return locked(fn); };
    co_return co_await runtime_.run_blocking(std::move(job));
  }

  // The same, for a caller already on the blocking pool.
  template <class F>
  auto locked(F& fn) -> std::invoke_result_t<F&, core::sqlite::Database&> {
    using R = std::invoke_result_t<F&, core::sqlite::Database&>;
    auto guard = store_.lock();
    if (!guard) return R(std::unexpect, SearchError::storage("node store lock poisoned"));
    return fn(guard->get());
  }

 private:
  core::Runtime& runtime_;
  core::PoisonMutex<core::sqlite::Database> store_;
  std::shared_ptr<Embedder> embedder_;
  std::shared_ptr<Summarizer> summarizer_;  // may be null
  SearchSettings settings_;
};

// The limit indexing and search read the stored nodes of their accounts with.
inline constexpr std::size_t stored_node_read_limit = 20000;

// Embeds and stores `texts` as nodes of one message (chunk_index of `base` is the first text's)
// and answers their ids in text order. With replay ids (one per text), a text whose id already
// names a node of the same account, message, generation and text reuses that node without
// embedding it again; a mismatch fails before anything is embedded or written.
core::Task<std::expected<std::vector<std::string>, SearchError>> index_texts(
    SearchEngine& engine, NodeMetadata base, std::vector<std::string> texts,
    std::optional<std::vector<std::string>> replay_ids);

}  // namespace pellacrest::search
