/*
 * Tests the storage layer of the search engine from the bottom up: error texts, node ids, the
 * vector blob format, vector checks and cosine scores, then the node table itself. The table tests
 * insert nodes into a temporary SQLite file and read them back, with raw SQL to damage rows or to
 * inspect columns. They pin down two rules in particular: neighbour links stay within one account,
 * and a write that fails partway leaves nothing behind.
 */
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "search/engine/node_store.hpp"
#include "search/engine/search_error.hpp"
#include "search/math/vector_math.hpp"
#include "search/tests/store_fixture.hpp"

namespace pellacrest::search {
namespace {

using test::node;

TEST(SearchErrorText, EachCaseHasItsPrefix) {
  const std::pair<SearchError, const char*> cases[] = {
      {SearchError::node_id_mismatch("d"), "node payload mismatch: d"},
      {SearchError::embedding_invalid("d"), "invalid embedding: d"},
      {SearchError::embedder("d"), "embedder error: d"},
      {SearchError::summarizer("d"), "summarizer error: d"},
      {SearchError::storage("d"), "storage error: d"},
      {SearchError::json("d"), "JSON error: d"},
      {SearchError::budget_exceeded("d"), "retrieval budget exceeded: d"},
      {SearchError::invalid_config("d"), "invalid search configuration: d"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(SemanticNodeId, HashesTheFourInputsInTheirByteLayout) {
  std::string id = semantic_node_id("acct-1", "<m1@example.org>", 1, 2);
  // The literal pins the byte layout of the hash input. If that layout changed, the same message
  // would get another id and no longer match rows already stored.
  EXPECT_EQ(id, "node_2e0e79f9a3cf0f76241e422030d90a20");
  // 37 characters are the 5 of "node_" plus 32 hex digits.
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(semantic_node_id("acct-1", "<m1@example.org>", 1, 2), id);
  EXPECT_NE(semantic_node_id("acct-1", "<m1@example.org>", 1, 3), id);
  // Widest generation and chunk index, non-ASCII account.
  EXPECT_EQ(semantic_node_id("Kontö", "<x@y>", std::numeric_limits<std::uint64_t>::max(),
                             std::numeric_limits<std::uint32_t>::max()),
            "node_f9e4c5a01f223695b591d2bd0b21b022");
}

TEST(VectorBlob, LittleEndianSinglesAndTheLengthRule) {
  core::Bytes blob = vector_to_blob(Vector{1.0f, -2.5f});
  // 1.0f has the bits 0x3F800000 and -2.5f has 0xC0200000; written lowest byte first they give
  // these eight bytes.
  EXPECT_EQ(blob, (core::Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  auto back = vector_from_blob(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Vector{1.0f, -2.5f}));
  EXPECT_TRUE(vector_from_blob({})->empty());

  // Six bytes are one and a half floats. The blob is refused as a whole and not cut down to the
  // one float that fits.
  core::Bytes six(6, 0);
  auto refused = vector_from_blob(six);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SearchError::Kind::embedding_invalid);
  EXPECT_EQ(refused.error().text(), "invalid embedding: stored vector blob is 6 bytes, not a multiple of 4");
}

TEST(EmbeddingCheck, FirstFailingRuleWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The rules run in the order empty, non-finite, dimensions. {1, nan} also has the wrong length
  // for 3 but is reported as NaN. Without an expected size the length is not checked.
  struct Case {
    Vector v;
    std::optional<std::size_t> expected;
    const char* text;  // empty: passes
  } cases[] = {
      {{}, 3, "invalid embedding: embedding vector is empty"},
      {{}, std::nullopt, "invalid embedding: embedding vector is empty"},
      {{1, nan}, 3, "invalid embedding: embedding vector contains NaN or infinite values"},
      {{-inf}, std::nullopt, "invalid embedding: embedding vector contains NaN or infinite values"},
      {{1, 2}, 3, "invalid embedding: embedding has 2 dimensions, expected 3"},
      {{1, 2, 3}, 3, ""},
      {{1, 2}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto r = embedding_check(c.v, c.expected);
    if (*c.text == '\0') {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // result that holds success.
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST(CosineSimilarity, EdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Vector v{0.3f, -1.2f, 4.0f};
  EXPECT_NEAR(cosine_similarity(v, v), 1.0f, 1e-6);
  // Pairs that have no meaningful angle score exactly 0 and give no error or NaN: unequal lengths,
  // a zero vector, two empty vectors, or a NaN or infinite element.
  EXPECT_EQ(cosine_similarity(v, Vector{0.3f, -1.2f}), 0.0f);
  EXPECT_EQ(cosine_similarity(v, Vector{0, 0, 0}), 0.0f);
  EXPECT_EQ(cosine_similarity(Vector{}, Vector{}), 0.0f);
  EXPECT_EQ(cosine_similarity(v, Vector{1, nan, 1}), 0.0f);
  EXPECT_EQ(cosine_similarity(v, Vector{1, std::numeric_limits<float>::infinity(), 1}), 0.0f);
  EXPECT_NEAR(cosine_similarity(Vector{1, 0}, Vector{-1, 0}), -1.0f, 1e-6);
  // The dot product is 1 and the lengths are 1 and the square root of 2, so the score is 1 /
  // 1.41421 = 0.70711.
  EXPECT_NEAR(cosine_similarity(Vector{1, 0}, Vector{1, 1}), 0.70710677f, 1e-6);
}

TEST(CosineSimilarity, ManyRowsGiveTheOneRowScoresBitForBit) {
  // A fixed seed gives the same rows on each run of a build, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  auto random_vector = [&](std::size_t n) {
    Vector v(n);
    for (float& x : v) x = dist(rng);
    return v;
  };
  Vector query = random_vector(33);
  std::vector<Vector> rows;
  // 23 rows make five batches of four and a tail of three, rows 20 to 22. The length 33 is odd, so
  // elements are also left over after any even-sized step within a row.
  for (int i = 0; i < 23; ++i) rows.push_back(random_vector(33));
  rows[3] = random_vector(32);                                 // another length
  rows[5][7] = std::numeric_limits<float>::quiet_NaN();        // inside a batch of four
  rows[21][0] = std::numeric_limits<float>::infinity();        // in the tail
  rows[9] = Vector(33, 0.0f);
  // The spans point into the rows' own buffers, so they are taken only after the replacements
  // above. Assigning a new vector to a row may free the buffer an earlier span refers to.
  std::vector<std::span<const float>> spans(rows.begin(), rows.end());
  std::vector<float> scores(rows.size());
  cosine_similarity_many(query, spans, scores);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    float one = cosine_similarity(query, rows[i]);
    // Comparing bits is stricter than comparing floats: 0.0 and -0.0 would count as equal floats,
    // while equal NaNs would not.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scores[i]), std::bit_cast<std::uint32_t>(one)) << "row " << i;
  }
  EXPECT_EQ(scores[5], 0.0f);
}

class NodeStore : public ::testing::Test {
 protected:
  // dir must stay declared before db. The initialiser of db needs the path, and members are
  // destroyed in reverse order, so the database goes before its directory object.
  test::TempDir dir;
  core::sqlite::Database db = test::open_store(dir.file("nodes.sqlite"));

  // ASSERT_TRUE returns from put only. The calling test is marked as failed but carries on with
  // its next line.
  void put(const SemanticNode& n, std::size_t limit = 8) { ASSERT_TRUE(node_store_insert(db, n, limit)); }
  // A missing row is reported as a failure, so an empty list without one means that the node
  // exists and has no neighbours.
  std::vector<std::string> neighbors_of(const std::string& id) {
    auto n = node_store_get(db, id);
    EXPECT_TRUE(n && *n) << id;
    return n && *n ? (*n)->neighbors : std::vector<std::string>{};
  }
  void raw(const std::string& sql) { ASSERT_TRUE(db.execute_batch(sql)) << sql; }
};

TEST_F(NodeStore, RoundTripsEveryField) {
  SemanticNode n = node("a", "acct-1", {1.0f, -2.5f, 0.125f});
  n.metadata.thread_id = "t-1";
  n.metadata.subject = "Grüße";
  n.metadata.generation = std::numeric_limits<std::uint64_t>::max();
  put(n);
  auto back = node_store_get(db, "a");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->vector, n.vector);
  EXPECT_EQ((*back)->text, n.text);
  EXPECT_EQ((*back)->metadata, n.metadata);
  EXPECT_EQ((*back)->created_at_ms, n.created_at_ms);
  // An unknown id is a successful read with an empty optional, not an error; the star unwraps the
  // result and the check looks at the optional.
  EXPECT_FALSE(*node_store_get(db, "missing"));

  auto s = db.prepare("SELECT channel_account_id, message_id, generation, metadata_json FROM semantic_nodes");
  ASSERT_TRUE(*s->step());
  EXPECT_EQ(s->column_text(0), "acct-1");
  EXPECT_EQ(s->column_text(1), "<m1@example.org>");
  // The largest unsigned 64-bit value does not fit SQLite's signed integer, so the column holds
  // the signed maximum. The metadata JSON keeps the full number, which is what lets the round trip
  // above return it unchanged.
  EXPECT_EQ(s->column_int64(2), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(s->column_text(3),
            R"({"channel_account_id":"acct-1","message_id":"<m1@example.org>","thread_id":"t-1",)"
            R"("sender_handle":null,"subject":"Grüße","channel_kind":"email","chunk_index":0,)"
            R"("generation":18446744073709551615,"received_at_ms":1700000000000})");
}

TEST_F(NodeStore, NegativeStoredTimeReadsAsZero) {
  put(node("a", "acct-1"));
  // The field is unsigned, so a plain conversion of -5 would turn into a time far in the future;
  // the read gives 0 instead.
  raw("UPDATE semantic_nodes SET created_at_ms = -5");
  EXPECT_EQ((*node_store_get(db, "a"))->created_at_ms, 0u);
}

TEST_F(NodeStore, InsertKeepsTheFirst32ValidCandidatesAndLinksBack) {
  put(node("other", "acct-2"));
  // The list starts with the entries to be dropped: the new node itself, a repeat of v0, a node of
  // another account and an id that is not stored. The loop skips v0 because it is already here.
  std::vector<std::string> candidates{"new", "v0", "v0", "other", "gone"};
  for (int i = 0; i < 40; ++i) {
    std::string id = "v" + std::to_string(i);
    put(node(id, "acct-1"));
    if (i > 0) candidates.push_back(id);
  }
  auto kept = node_store_insert(db, node("new", "acct-1", {1, 0}, candidates), 8);
  ASSERT_TRUE(kept);
  std::vector<std::string> expected;
  // Dropped entries do not use up places: of 40 valid candidates v0 to v31 are kept. The argument
  // 8 does not shorten the new node's own list. v32 was not kept, so it gets no back-link.
  for (int i = 0; i < 32; ++i) expected.push_back("v" + std::to_string(i));
  EXPECT_EQ(*kept, expected);
  EXPECT_EQ(neighbors_of("new"), expected);
  EXPECT_EQ(neighbors_of("v31"), std::vector<std::string>{"new"});
  EXPECT_TRUE(neighbors_of("v32").empty());
  EXPECT_TRUE(neighbors_of("other").empty());
}

TEST_F(NodeStore, LinkBackNeverGrowsAFullListOrRepeatsAnId) {
  put(node("a", "acct-1"));
  put(node("b", "acct-1"));
  put(node("c", "acct-1"));
  put(node("t", "acct-1", {1, 0}, {"a", "b"}));
  // A link that cannot be added still counts as success, so each refused case has to be checked by
  // reading the list again. Here t already holds two ids and the limit is 2.
  ASSERT_TRUE(node_link_back(db, "t", "c", "acct-1", 2));  // at the limit
  EXPECT_EQ(neighbors_of("t"), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(node_link_back(db, "t", "a", "acct-1", 8));  // already listed
  EXPECT_EQ(neighbors_of("t"), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(node_link_back(db, "t", "c", "acct-2", 8));  // other account: no such target
  ASSERT_TRUE(node_link_back(db, "t", "t", "acct-1", 8));  // itself
  EXPECT_EQ(neighbors_of("t"), (std::vector<std::string>{"a", "b"}));
  // The same link goes through once the limit leaves a place: two ids are below 3, and c is
  // appended at the end.
  ASSERT_TRUE(node_link_back(db, "t", "c", "acct-1", 3));
  EXPECT_EQ(neighbors_of("t"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(NodeStore, RelinkPutsBackLinksInPlace) {
  put(node("a", "acct-1"));
  put(node("b", "acct-1"));
  put(node("n", "acct-1"));
  // Writes n into the lists of a and b. An id without a row is passed over and does not fail the
  // call.
  ASSERT_TRUE(node_relink_neighbors(db, "n", std::vector<std::string>{"a", "b", "missing"}, 8));
  EXPECT_EQ(neighbors_of("a"), std::vector<std::string>{"n"});
  EXPECT_EQ(neighbors_of("b"), std::vector<std::string>{"n"});
  // "nobody" has no row of its own, so a must not receive a link to it.
  ASSERT_TRUE(node_relink_neighbors(db, "nobody", std::vector<std::string>{"a"}, 8));
  EXPECT_EQ(neighbors_of("a"), std::vector<std::string>{"n"});
}

TEST_F(NodeStore, ListKeepsInsertionOrderPerAccountsAndLimit) {
  put(node("a1", "acct-1"));
  put(node("b1", "acct-2"));
  put(node("a2", "acct-1"));
  put(node("c1", "acct-3"));
  auto ids = [&](std::vector<std::string> accounts, std::size_t limit) {
    auto list = node_store_list(db, accounts, limit);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> out;
    for (const auto& n : *list) out.push_back(n.id);
    return out;
  };
  // An empty account list selects no nodes; it does not mean every account.
  EXPECT_EQ(ids({}, 10), std::vector<std::string>{});
  EXPECT_EQ(ids({"acct-1"}, 0), std::vector<std::string>{});
  EXPECT_EQ(ids({"acct-1"}, 1), std::vector<std::string>{"a1"});
  // Order follows insertion, not the order in which the accounts are named: a1 comes before b1
  // although acct-2 is first in the request.
  EXPECT_EQ(ids({"acct-2", "acct-1"}, 10), (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(ids({"acct-1", "acct-2", "acct-3"}, 3), (std::vector<std::string>{"a1", "b1", "a2"}));
  // On 64-bit platforms this limit is larger than SQLite's signed integer can hold. It must still
  // act as a very large limit and return both rows.
  EXPECT_EQ(ids({"acct-1"}, std::numeric_limits<std::size_t>::max()), (std::vector<std::string>{"a1", "a2"}));
}

TEST_F(NodeStore, ReinsertReplacesTheWholeRow) {
  put(node("x", "acct-1"));
  put(node("a", "acct-1", {1, 0}, {"x"}));
  // The second version has no neighbours, and the old list {"x"} must not survive: the lists are
  // replaced and not merged.
  SemanticNode again = node("a", "acct-1", {0, 1});
  again.text = "second text";
  put(again);
  EXPECT_EQ(test::count_rows(db), 2);
  auto back = *node_store_get(db, "a");
  EXPECT_EQ(back->text, "second text");
  EXPECT_EQ(back->vector, (Vector{0, 1}));
  EXPECT_TRUE(back->neighbors.empty());
}

TEST_F(NodeStore, FailedInsertLeavesTheTableAsItWas) {
  put(node("a", "acct-1"));
  put(node("b", "acct-1"));
  // Breaks b's neighbour list so that adding a back-link to it fails. a stands before b in the
  // candidates, so the failure comes after a's link.
  raw("UPDATE semantic_nodes SET neighbors_json = 'not json' WHERE id = 'b'");
  auto before = test::rowids(db);
  auto failed = node_store_insert(db, node("new", "acct-1", {1, 0}, {"a", "b"}), 8);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SearchError::Kind::json);
  EXPECT_EQ(test::rowids(db), before);
  EXPECT_TRUE(neighbors_of("a").empty());  // its back-link was rolled back too
  // A transaction left open would take in later writes on this connection, such as the put below.
  EXPECT_FALSE(db.in_transaction());

  // The relink fails the same way and is rolled back as well.
  put(node("n", "acct-1"));
  auto relinked = node_relink_neighbors(db, "n", std::vector<std::string>{"a", "b"}, 8);
  ASSERT_FALSE(relinked);
  EXPECT_TRUE(neighbors_of("a").empty());
}

TEST_F(NodeStore, ABadRowFailsTheWholeList) {
  put(node("a", "acct-1"));
  put(node("b", "acct-1"));
  std::vector<std::string> accounts{"acct-1"};
  raw("UPDATE semantic_nodes SET vector = x'000000000000' WHERE id = 'b'");
  auto list = node_store_list(db, accounts, 10);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "invalid embedding: stored vector blob is 6 bytes, not a multiple of 4");
  // An empty blob is a valid empty vector, so the vector error is gone. The row now fails on its
  // metadata, where a number stands in place of the account string.
  raw("UPDATE semantic_nodes SET vector = x'', metadata_json = '{\"channel_account_id\":1}' WHERE id = 'b'");
  list = node_store_list(db, accounts, 10);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, SearchError::Kind::json);
  EXPECT_TRUE(list.error().text().starts_with("JSON error: "));
}

TEST(NodeStoreStorage, SqliteFailuresAreStorageErrors) {
  test::TempDir dir;
  // The schema is left out here on purpose, unlike in open_store, so the first statement that
  // names the table fails inside SQLite.
  auto db = core::sqlite::Database::open(dir.file("empty.sqlite"));
  ASSERT_TRUE(db);
  auto got = node_store_get(*db, "a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "storage error: no such table: semantic_nodes");
  auto inserted = node_store_insert(*db, node("a", "acct-1"), 8);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().kind, SearchError::Kind::storage);
  EXPECT_FALSE(db->in_transaction());
}

}  // namespace
}  // namespace pellacrest::search
