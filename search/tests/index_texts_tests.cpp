/*
 * Checks how index_texts turns a list of texts into stored, linked nodes. Each test runs an engine
 * over a fake embedder and a store, then reads rows back through look. The embedder's call log
 * shows what was sent for embedding, and the row ids show whether the table changed. The tests
 * cover fresh ids, neighbour choice, replays under ids given by the caller, and input or embedder
 * answers that must be refused without storing a row.
 */
#include <gtest/gtest.h>

#include "search/engine/node_store.hpp"
#include "search/engine/search_engine.hpp"
#include "search/tests/engine_fakes.hpp"

namespace pellacrest::search {
namespace {

using test::at_score;

class IndexTexts : public test::EngineFixture {
 protected:
  NodeMetadata base = test::metadata("acct-1", "<m1@example.org>", 0);

  // Passes base along with each call, so a test that edits base between calls changes the metadata
  // for the later call only.
  std::expected<std::vector<std::string>, SearchError> index(
      SearchEngine& e, std::vector<std::string> texts, std::optional<std::vector<std::string>> replay = std::nullopt) {
    return run(index_texts(e, base, std::move(texts), std::move(replay)));
  }
  // A missing row is recorded as a failure and an empty node is returned, so the caller's
  // comparison goes on without reading an empty optional.
  SemanticNode stored(const std::string& id) {
    auto n = node_store_get(look, id);
    EXPECT_TRUE(n && *n) << id;
    return n && *n ? **n : SemanticNode{};
  }
};

TEST_F(IndexTexts, NoTextsDoNothing) {
  auto e = engine();
  auto ids = index(*e, {});
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_TRUE(embedder->calls.empty());
}

TEST_F(IndexTexts, DerivedIdsChunkIndexesAndNeighboursWithinTheCall) {
  // base holds the index of the first text, and text i gets 4 + i. The two ids are therefore
  // hashed with 4 and 5, and the second row stores 5.
  base.chunk_index = 4;
  embedder->plant("first part", {1, 0});
  // Both planted vectors have length 1 (0.64 + 0.36 = 1), so their similarity is the dot product,
  // 0.8. The two texts link although neither was stored before this call.
  embedder->plant("second part", {0.8f, 0.6f});
  auto e = engine();
  auto ids = index(*e, {"first part", "second part"});
  ASSERT_TRUE(ids) << ids.error().text();
  ASSERT_EQ(embedder->calls.size(), 1u);
  EXPECT_EQ(embedder->calls[0], (std::vector<std::string>{"first part", "second part"}));
  EXPECT_EQ(*ids, (std::vector<std::string>{semantic_node_id("acct-1", "<m1@example.org>", 1, 4),
                                           semantic_node_id("acct-1", "<m1@example.org>", 1, 5)}));
  SemanticNode second = stored((*ids)[1]);
  EXPECT_EQ(second.metadata.chunk_index, 5u);
  EXPECT_EQ(second.text, "second part");
  EXPECT_EQ(second.neighbors, std::vector<std::string>{(*ids)[0]});
  EXPECT_EQ(stored((*ids)[0]).neighbors, std::vector<std::string>{(*ids)[1]});  // the back-link
  EXPECT_GT(second.created_at_ms, 0u);
}

TEST_F(IndexTexts, NeighboursAreTheBestAboveTheFloorInStableOrder) {
  settings.neighbor_limit = 3;
  settings.neighbor_similarity_floor = 0.4f;
  // Against floor 0.4 and limit 3, c3 (0.2) falls out. c0 and c2 tie at 0.9 and keep their stored
  // order, c4 (0.7) takes the last place, and c1 (0.5) passes the floor but finds no place left.
  const float scores[] = {0.9f, 0.5f, 0.9f, 0.2f, 0.7f};
  for (int i = 0; i < 5; ++i) store("c" + std::to_string(i), "acct-1", at_score(scores[i]));
  // This node has the highest score, so it would head the list if neighbours were not kept within
  // one account.
  store("elsewhere", "acct-2", at_score(1.0f));
  embedder->plant("the new chunk", {1, 0});
  auto e = engine();
  auto ids = index(*e, {"the new chunk"});
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(stored((*ids)[0]).neighbors, (std::vector<std::string>{"c0", "c2", "c4"}));
  EXPECT_EQ(stored("c4").neighbors, std::vector<std::string>{(*ids)[0]});
  EXPECT_TRUE(stored("c1").neighbors.empty());
}

TEST_F(IndexTexts, ReplayingTheSameIdsEmbedsAndWritesNothing) {
  // Giving "other" the fake's vector for "alpha" puts it close enough to "alpha beta" for r-1 to
  // list it, which the second half of the test relies on.
  store("other", "acct-1", embedder->vector_of("alpha"));
  auto e = engine();
  std::vector<std::string> texts{"alpha beta", "gamma delta", "alpha gamma"};
  std::vector<std::string> replay{"r-1", "r-2", "r-3"};
  auto first = index(*e, texts, replay);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, replay);
  ASSERT_EQ(embedder->calls.size(), 1u);
  auto rows = test::rowids(look);
  EXPECT_EQ(rows.size(), 4u);
  // A back-link lost meanwhile is put back by the replay.
  ASSERT_TRUE(look.execute_batch("UPDATE semantic_nodes SET neighbors_json = '[]' WHERE id = 'other'"));
  std::vector<std::string> links_of_r1 = stored("r-1").neighbors;

  auto second = index(*e, texts, replay);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, replay);
  EXPECT_EQ(embedder->calls.size(), 1u);
  EXPECT_EQ(test::rowids(look), rows);
  EXPECT_EQ(stored("r-1").neighbors, links_of_r1);
  // Only other's list was cleared, so r-1 must still name it here; otherwise the last check would
  // have no link to restore.
  ASSERT_NE(std::find(links_of_r1.begin(), links_of_r1.end(), "other"), links_of_r1.end());
  auto other = stored("other").neighbors;
  EXPECT_NE(std::find(other.begin(), other.end(), "r-1"), other.end());
}

TEST_F(IndexTexts, BadReplayIdsFailBeforeAnythingIsEmbedded) {
  auto e = engine();
  // Stores the one node that the later cases collide with. Its embedding is the single call that
  // the counter must still show at the end.
  ASSERT_TRUE(index(*e, {"stored text"}, std::vector<std::string>{"kept"}));
  ASSERT_EQ(embedder->calls.size(), 1u);
  auto rows = test::rowids(look);
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> ids;
    const char* text;
  } cases[] = {
      {{"a", "b", "c"}, {"x", "", "z"}, "node payload mismatch: replay id at index 1 is empty"},
      {{"a", "b"}, {"x", "x"}, "node payload mismatch: duplicate replay id in batch"},
      {{"a", "b", "c"}, {"x", "y"},
       "node payload mismatch: replay ids must carry exactly one id per text (got 2 ids for 3 texts)"},
      {{"new text", "another text"}, {"fresh", "kept"},
       "node payload mismatch: existing node 'kept' carries a different "
       "channel/message/generation/text payload than this replay"},
  };
  // In the last case "fresh" is a usable id, yet the clash on "kept" fails the whole batch. The
  // row comparison after the loop shows that "fresh" was not stored either.
  for (const Case& c : cases) {
    auto r = index(*e, c.texts, c.ids);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // The same text under another message is a mismatch too.
  base.message_id = "<other@example.org>";
  auto moved = index(*e, {"stored text"}, std::vector<std::string>{"kept"});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, SearchError::Kind::node_id_mismatch);
  EXPECT_EQ(embedder->calls.size(), 1u);
  EXPECT_EQ(test::rowids(look), rows);
}

TEST_F(IndexTexts, EmbedderAnswersAreChecked) {
  settings.expected_dimensions = 2;
  auto e = engine();
  embedder->script_next(std::vector<Vector>{{1, 0}, {0, 1}});
  auto r = index(*e, {"a", "b", "c"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "embedder error: embedder returned 2 vectors for 3 inputs");

  // The first vector is valid and only the second has the wrong length. The row count at the end
  // shows that the good half is not stored alone.
  embedder->script_next(std::vector<Vector>{{1, 0}, {1, 0, 0}});
  r = index(*e, {"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid embedding: embedding has 3 dimensions, expected 2");

  embedder->script_next(std::unexpected(SearchError::embedder("service down")));
  r = index(*e, {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "embedder error: service down");
  EXPECT_EQ(test::count_rows(look), 0);
}

}  // namespace
}  // namespace pellacrest::search
