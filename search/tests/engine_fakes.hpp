// The engine's services for tests: a deterministic embedder (planted vectors per text, else
// words hashed into a fixed dimension) and a scripted summariser, both recording their calls.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "search/engine/search_engine.hpp"
#include "search/tests/store_fixture.hpp"

namespace pellacrest::search::test {

class TestEmbedder : public Embedder {
 public:
  explicit TestEmbedder(std::size_t dimensions = 8) : dimensions_(dimensions) {}

  // The vector answered for exactly this text.
  void plant(const std::string& text, Vector vector) { planted_[text] = std::move(vector); }
  // The next call answers this instead of embedding.
  void script_next(std::expected<std::vector<Vector>, SearchError> answer) { scripted_.push_back(std::move(answer)); }

  core::Task<std::expected<std::vector<Vector>, SearchError>> embed(std::vector<std::string> texts) override {
    calls.push_back(texts);
    if (!scripted_.empty()) {
      auto answer = std::move(scripted_.front());
      scripted_.pop_front();
      co_return answer;
    }
    std::vector<Vector> out;
    for (const std::string& t : texts) out.push_back(vector_of(t));
    co_return out;
  }

  Vector vector_of(const std::string& text) const {
    if (auto it = planted_.find(text); it != planted_.end()) return it->second;
    Vector v(dimensions_, 0.0f);
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) v[std::hash<std::string>{}(text.substr(start, end - start)) % dimensions_] += 1.0f;
      start = end + 1;
    }
    return v;
  }

  std::vector<std::vector<std::string>> calls;

 private:
  std::size_t dimensions_;
  std::map<std::string, Vector> planted_;
  std::deque<std::expected<std::vector<Vector>, SearchError>> scripted_;
};

class ScriptedSummarizer : public Summarizer {
 public:
  void script(std::expected<std::string, SearchError> answer) { answers_.push_back(std::move(answer)); }

  core::Task<std::expected<std::string, SearchError>> summarize(std::vector<std::string> texts) override {
    calls.push_back(texts);
    if (answers_.empty()) co_return std::string();
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    co_return answer;
  }

  std::vector<std::vector<std::string>> calls;

 private:
  std::deque<std::expected<std::string, SearchError>> answers_;
};

}  // namespace pellacrest::search::test

namespace pellacrest::search::test {

// A 2-D unit vector whose cosine with (1, 0) is `score`; below 0 it points backwards.
inline Vector at_score(float score) {
  return Vector{score, std::sqrt(std::max(0.0f, 1.0f - score * score))};
}

// An engine over a database file, with a second connection for the test to look at the table.
class EngineFixture : public ::testing::Test {
 protected:
  TempDir dir;
  core::Runtime runtime{core::Runtime::Options{2, 2}};
  std::shared_ptr<TestEmbedder> embedder = std::make_shared<TestEmbedder>();
  std::shared_ptr<ScriptedSummarizer> summarizer = std::make_shared<ScriptedSummarizer>();
  SearchSettings settings = [] {
    SearchSettings s;
    s.neighbor_limit = 8;
    s.neighbor_similarity_floor = 0.0f;
    s.search_similarity_floor = 0.0f;
    s.max_seeds = 10;
    s.min_cluster_links = 1;
    s.max_stage_two_candidates = 3;
    s.max_searches = 5;
    s.max_node_reads = 50;
    s.max_model_calls = 10;
    s.search_deadline_ms = 60000;
    return s;
  }();
  core::sqlite::Database look = open_store(dir.file("nodes.sqlite"));

  std::shared_ptr<SearchEngine> engine(bool with_summarizer = true) {
    auto db = core::sqlite::Database::open(dir.file("nodes.sqlite"));
    EXPECT_TRUE(db);
    return std::make_shared<SearchEngine>(runtime, std::move(*db), embedder,
                                          with_summarizer ? summarizer : nullptr, settings);
  }

  // Stores a node directly; candidates that exist become mutual links.
  void store(const std::string& id, const std::string& account, Vector v, std::vector<std::string> links = {}) {
    SemanticNode n = node(id, account, std::move(v), std::move(links));
    ASSERT_TRUE(node_store_insert(look, n, settings.neighbor_limit));
  }

  template <class R>
  R run(core::Task<R> task) {
    return runtime.block_on(std::move(task));
  }
};

}  // namespace pellacrest::search::test
