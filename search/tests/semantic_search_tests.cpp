/*
 * Runs whole searches through vadu_search_run and checks the JSON answer or error string. A query
 * is embedded and matched against stored nodes, the matches become seeds, and linked seeds form
 * clusters. Where no cluster forms, a second stage can summarise groups and search again with the
 * summaries. The fakes script the model answers and log the calls, so the tests can show which
 * steps ran and what the budgets allowed.
 */
#include <gtest/gtest.h>

#include "core/json_write.hpp"
#include "search/engine/semantic_search.hpp"
#include "search/tests/engine_fakes.hpp"

namespace pellacrest::search {
namespace {

using nlohmann::ordered_json;
using test::at_score;

class SemanticSearch : public test::EngineFixture {
 protected:
  // These accounts go along with each search. A request can narrow them but not widen them: acct-3
  // is named in a later test, and its node stays out of the answer.
  std::vector<std::string> known{"acct-1", "acct-2"};

  std::expected<ordered_json, std::string> search(const std::shared_ptr<SearchEngine>& e, ordered_json args) {
    return run(vadu_search_run(std::move(args), known, e));
  }
  std::expected<ordered_json, std::string> ask(const std::shared_ptr<SearchEngine>& e, std::string query) {
    return search(e, ordered_json{{"query", query}});
  }
  // Cluster node ids, one list per cluster.
  static std::vector<std::vector<std::string>> cluster_ids(const ordered_json& answer) {
    std::vector<std::vector<std::string>> out;
    // The const operator[] of the JSON library needs the key to exist, so answer must hold a real
    // result; a null result has no clusters to read.
    for (const auto& c : answer["result"]["clusters"]) {
      out.emplace_back();
      for (const auto& n : c["nodes"]) out.back().push_back(n["id"].get<std::string>());
    }
    return out;
  }
};

TEST_F(SemanticSearch, ArgumentsAndSlotFailures) {
  auto e = engine();
  // Lists are checked element by element: in the last case "acct-1" is accepted and the number
  // after it fails the request.
  struct Case {
    ordered_json args;
    const char* text;
  } cases[] = {
      {ordered_json::object(), "invalid_request: query: required string"},
      {ordered_json{{"query", 5}}, "invalid_request: query: required string"},
      {ordered_json{{"query", "x"}, {"channel_account_ids", "acct-1"}},
       "invalid_request: channel_account_ids: invalid type: string \"acct-1\", expected a sequence"},
      {ordered_json{{"query", "x"}, {"channel_account_ids", ordered_json::array({"acct-1", 2})}},
       "invalid_request: channel_account_ids: invalid type: integer `2`, expected a string"},
  };
  for (const Case& c : cases) {
    auto r = search(e, c.args);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  auto empty_slot = ask(nullptr, "anything");
  ASSERT_FALSE(empty_slot);
  EXPECT_EQ(empty_slot.error(), "semantic search is not configured");
  // A bad argument is reported before the empty slot.
  EXPECT_EQ(search(nullptr, ordered_json::object()).error(), "invalid_request: query: required string");
  EXPECT_TRUE(embedder->calls.empty());
}

TEST_F(SemanticSearch, NothingToSearchAnswersANullResultWithoutEmbedding) {
  store("a", "acct-1", at_score(0.9f));
  auto e = engine();
  const ordered_json null_result{{"result", nullptr}};
  // The query holds a space, a tab and a no-break space (U+00A0), so blankness is not judged by
  // ASCII spaces alone.
  EXPECT_EQ(*ask(e, " \t\u00a0 "), null_result);
  EXPECT_EQ(*search(e, ordered_json{{"query", "q"}, {"channel_account_ids", ordered_json::array({"acct-9"})}}),
            null_result);
  // An empty list selects no accounts and ends before the embedder. The null further down counts
  // as no filter, so that search does embed its query, which is the one call counted at the end.
  EXPECT_EQ(*search(e, ordered_json{{"query", "q"}, {"channel_account_ids", ordered_json::array()}}), null_result);
  EXPECT_TRUE(embedder->calls.empty());
  EXPECT_EQ(*search(e, ordered_json{{"query", "q"}, {"channel_account_ids", nullptr}}), null_result);  // no seeds
  EXPECT_EQ(embedder->calls.size(), 1u);
}

TEST_F(SemanticSearch, BudgetAndEmbedderFailures) {
  // Without a query vector there is nothing to search with, so this cap is an error. Budgets that
  // run out in the second stage end the search with a null result instead.
  settings.max_model_calls = 0;
  auto capped = ask(engine(), "q");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "retrieval budget exceeded: model call cap reached before the query embedding");

  settings.max_model_calls = 10;
  auto e = engine();
  embedder->script_next(std::vector<Vector>{{1, 0}, {0, 1}});
  EXPECT_EQ(ask(e, "q").error(), "embedder error: embedder returned 2 vectors for 1 input");
  embedder->script_next(std::vector<Vector>{{}});
  EXPECT_EQ(ask(e, "q").error(), "invalid embedding: embedding vector is empty");
  // The row belongs to a searched account and has a one-byte vector. It fails the whole search and
  // is not skipped.
  ASSERT_TRUE(look.execute_batch("INSERT INTO semantic_nodes VALUES ('bad', 'acct-1', 'm', 1, 't', x'00', '[]', '{}', 0)"));
  embedder->plant("q", {1, 0});
  EXPECT_EQ(ask(e, "q").error(), "invalid embedding: stored vector blob is 1 bytes, not a multiple of 4");
}

TEST_F(SemanticSearch, LinkedSeedsFormAClusterWrittenInMemberOrder) {
  // B scores best, so the component starts there, but A was stored first and is found through
  // B's neighbour list.
  store("A", "acct-1", at_score(0.8f));
  store("B", "acct-1", at_score(0.9f), {"A"});
  store("C", "acct-2", at_score(0.7f));
  store("D", "acct-3", at_score(0.95f));  // not in the lease table
  store("E", "acct-1", at_score(-0.5f));  // below the floor
  embedder->plant("where is the invoice", {1, 0});
  auto e = engine();
  auto answer = search(e, ordered_json{{"query", "where is the invoice"},
                                       {"channel_account_ids", ordered_json::array({"acct-3", "acct-1", "acct-2"})}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(embedder->calls, (std::vector<std::vector<std::string>>{{"where is the invoice"}}));
  // C (0.7) is also a seed, as the three node reads show, but it has no link to the others and so
  // forms no cluster here.
  EXPECT_EQ(cluster_ids(*answer), (std::vector<std::vector<std::string>>{{"B", "A"}}));
  // This is a reference into the answer, so setting elapsed_ms to 0 changes the text compared
  // below. The time differs from run to run and is only checked against a bound first.
  ordered_json& spend = (*answer)["result"]["spend"];
  EXPECT_LT(spend["elapsed_ms"].get<std::uint64_t>(), 60000u);
  spend["elapsed_ms"] = 0;
  // Compares the exact text, key order included. It also pins the short score: 0.9f widened to
  // double would print as 0.8999999761581421.
  EXPECT_EQ(core::json_write_compact(*answer),
            R"({"result":{"clusters":[{"nodes":[)"
            R"({"id":"B","text":"text of B","score":0.9,"metadata":{"channel_account_id":"acct-1",)"
            R"("message_id":"<m1@example.org>","thread_id":null,"sender_handle":null,"subject":null,)"
            R"("channel_kind":"email","chunk_index":0,"generation":1,"received_at_ms":1700000000000},)"
            R"("created_at_ms":1700000000001},)"
            R"({"id":"A","text":"text of A","score":0.8,"metadata":{"channel_account_id":"acct-1",)"
            R"("message_id":"<m1@example.org>","thread_id":null,"sender_handle":null,"subject":null,)"
            R"("channel_kind":"email","chunk_index":0,"generation":1,"received_at_ms":1700000000000},)"
            R"("created_at_ms":1700000000001}],"coherence":2,"top_score":0.9}],)"
            R"("stage2_used":false,"spend":{"searches":1,"node_reads":3,"model_calls":1,"elapsed_ms":0,)"
            R"("deadline_ms":60000}}})");
}

TEST_F(SemanticSearch, ComponentsAndLinkCounts) {
  SemanticNode a = test::node("A", "x", {}, {"B"});
  SemanticNode b = test::node("B", "x", {}, {"A", "outside"});
  SemanticNode c = test::node("C", "x", {}, {"gone"});
  // Each match points at a node above and does not own it, so the nodes must outlive the seeds.
  std::vector<Match> seeds{{&a, 0.9f}, {&b, 0.8f}, {&c, 0.7f}};
  auto found = topic_clusters(seeds, 1);
  ASSERT_EQ(found.all.size(), 2u);
  EXPECT_EQ(found.all[0].members, (std::vector<std::string>{"A", "B"}));
  // Each direction counts once: A lists B and B lists A, which makes 2. The ids "outside" and
  // "gone" are not among the seeds and add nothing, so C has 0 links and misses the minimum of 1.
  EXPECT_EQ(found.all[0].links, 2u);
  EXPECT_EQ(found.all[1].members, std::vector<std::string>{"C"});
  EXPECT_EQ(found.all[1].links, 0u);
  ASSERT_EQ(found.clusters.size(), 1u);
  EXPECT_EQ(found.clusters[0].members, (std::vector<std::string>{"A", "B"}));

  // Scores all below 0 give a top score of 0.
  std::vector<Match> negative{{&a, -0.2f}, {&b, -0.4f}};
  EXPECT_EQ(build_topic_cluster(found.clusters[0], negative).top_score, 0.0);
}

TEST_F(SemanticSearch, ARefusedSeedEndsTheSeedList) {
  // Two reads admit A and B. Refusing C is no error: the search goes on with the seeds it has, and
  // the spend stays at 2.
  settings.max_node_reads = 2;
  settings.min_cluster_links = 0;  // every component is a cluster
  store("A", "acct-1", at_score(0.9f));
  store("B", "acct-1", at_score(0.8f));
  store("C", "acct-1", at_score(0.7f));
  embedder->plant("q", {1, 0});
  auto answer = ask(engine(), "q");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(cluster_ids(*answer), (std::vector<std::vector<std::string>>{{"A"}, {"B"}}));
  EXPECT_EQ((*answer)["result"]["spend"]["node_reads"], 2);

  settings.max_node_reads = 50;
  settings.max_seeds = 1;
  answer = ask(engine(), "q");
  EXPECT_EQ(cluster_ids(*answer), (std::vector<std::vector<std::string>>{{"A"}}));
}

// Seeds A and C are unlinked; a summary of A's group finds B, which links to A.
class StageTwo : public SemanticSearch {
 protected:
  void SetUp() override {
    store("A", "acct-1", {1, 0, 0});
    store("B", "acct-1", {0, 1, 0}, {"A"});
    store("C", "acct-1", {0.6f, 0, 0.8f});
    // This vector's length is about 0.995, so A scores about 0.90, C about 0.78 and B about -0.30
    // against a floor of 0.1. The vector for "about A" equals B's, so it scores 1 with B and 0
    // with A and C.
    embedder->plant("q", {0.9f, -0.3f, 0.3f});  // A and C match, B does not
    embedder->plant("about A", {0, 1, 0});
    settings.search_similarity_floor = 0.1f;
  }
};

TEST_F(StageTwo, ASummaryFindsTheMissingLink) {
  summarizer->script(std::string("   "));       // first candidate: blank, not embedded
  summarizer->script(std::string("about A"));
  auto answer = ask(engine(), "q");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["result"]["stage2_used"], true);
  EXPECT_EQ(cluster_ids(*answer), (std::vector<std::vector<std::string>>{{"A", "B"}}));
  ASSERT_EQ(summarizer->calls.size(), 2u);
  EXPECT_EQ(summarizer->calls[0], std::vector<std::string>{"text of A"});
  // The second answer belongs to C's text, not A's. What finds B is the vector planted for the
  // returned summary, whichever group was summarised.
  EXPECT_EQ(summarizer->calls[1], std::vector<std::string>{"text of C"});
  EXPECT_EQ(embedder->calls, (std::vector<std::vector<std::string>>{{"q"}, {"about A"}}));
  const ordered_json& spend = (*answer)["result"]["spend"];
  EXPECT_EQ(spend["searches"], 2);
  // Four calls: the query embedding, two summaries and the embedding of the second one. The blank
  // summary costs its own call but no embedding and no search, hence two searches.
  EXPECT_EQ(spend["model_calls"], 4);
  EXPECT_EQ(spend["node_reads"], 3);
}

TEST_F(StageTwo, BudgetsEndStageTwoWithoutAFailure) {
  const ordered_json null_result{{"result", nullptr}};
  settings.max_model_calls = 2;  // the query plus one would leave no room for a summary and its embedding
  EXPECT_EQ(*ask(engine(), "q"), null_result);
  EXPECT_TRUE(summarizer->calls.empty());

  settings.max_model_calls = 10;
  // The query's own search uses up the single one allowed, so a summary could not be searched for
  // and is not requested.
  settings.max_searches = 1;
  EXPECT_EQ(*ask(engine(), "q"), null_result);
  EXPECT_TRUE(summarizer->calls.empty());

  settings.max_searches = 5;
  settings.search_deadline_ms = 0;
  EXPECT_EQ(*ask(engine(), "q"), null_result);
  EXPECT_TRUE(summarizer->calls.empty());

  settings.search_deadline_ms = 60000;
  // A and C take both reads, so B is refused when the summary finds it. Both candidates are still
  // summarised, and the outcome is a null result, not an error.
  settings.max_node_reads = 2;  // B cannot be admitted
  summarizer->script(std::string("about A"));
  EXPECT_EQ(*ask(engine(), "q"), null_result);
  EXPECT_EQ(summarizer->calls.size(), 2u);

  EXPECT_EQ(*ask(engine(false), "q"), null_result);  // no summariser at all
}

TEST_F(StageTwo, SummarizerFailureEndsTheSearch) {
  // Unlike a spent budget, a failing summariser is passed on as the error of the whole search.
  summarizer->script(std::unexpected(SearchError::summarizer("model refused")));
  auto answer = ask(engine(), "q");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "summarizer error: model refused");
}

}  // namespace
}  // namespace pellacrest::search
