/*
 * Answers a search in one or two stages. vadu_search_run checks the arguments and narrows the
 * accounts, then semantic_search embeds the query, reads and ranks the stored nodes, admits the
 * best as seeds and groups them by their links. If no group has enough links and a summarizer
 * exists, weak groups are summarised and each summary is searched with in turn. One
 * RetrievalBudget counts the work through both stages. A Match only points at its node, so the
 * node list read at the start must stay alive and unchanged until the result has been built.
 */
#include "search/engine/semantic_search.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/json_write.hpp"
#include "core/unicode.hpp"

namespace pellacrest::search {

using nlohmann::ordered_json;

const core::JsonRecord<RetrievalSpend>& RetrievalSpend::json_record() {
  using S = RetrievalSpend;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the other json_record functions work the same way.
  static const auto r = core::record<S>(
      "RetrievalSpend", core::required("searches", &S::searches), core::required("node_reads", &S::node_reads),
      core::required("model_calls", &S::model_calls), core::required("elapsed_ms", &S::elapsed_ms),
      core::required("deadline_ms", &S::deadline_ms));
  return r;
}

const core::JsonRecord<ClusterMatchNode>& ClusterMatchNode::json_record() {
  using N = ClusterMatchNode;
  static const auto r = core::record<N>("ClusterMatchNode", core::required("id", &N::id),
                                        core::required("text", &N::text), core::required("score", &N::score),
                                        core::required("metadata", &N::metadata),
                                        core::required("created_at_ms", &N::created_at_ms));
  return r;
}

const core::JsonRecord<TopicCluster>& TopicCluster::json_record() {
  using C = TopicCluster;
  static const auto r = core::record<C>("TopicCluster", core::required("nodes", &C::nodes),
                                        core::required("coherence", &C::coherence),
                                        core::required("top_score", &C::top_score));
  return r;
}

const core::JsonRecord<SearchResult>& SearchResult::json_record() {
  using R = SearchResult;
  static const auto r = core::record<R>("SearchResult", core::required("clusters", &R::clusters),
                                        core::required("stage2_used", &R::stage2_used),
                                        core::required("spend", &R::spend));
  return r;
}

namespace {

// How many of the top ranks each summary search looks at; nodes already admitted use up places
// too.
constexpr std::size_t stage_two_look = 10;

// The double nearest to the float's shortest decimal form, so JSON shows 0.9 for 0.9f.
double json_number(float value) {
  // NaN and infinities have no decimal digits to go through, so they are passed on unchanged.
  if (!std::isfinite(value)) return value;
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  // The plainly widened value stands in if the text conversion fails.
  double out = value;
  if (ec == std::errc()) std::from_chars(text, end, out);
  return out;
}

std::uint64_t elapsed_ms(const RetrievalBudget& budget) {
  auto elapsed = std::chrono::steady_clock::now() - budget.started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

using MatchIndex = std::unordered_map<std::string_view, const Match*>;

// The keys are views of the node ids and the values point into `matches`, so the index must not
// outlive either, nor a reallocation of the vector behind `matches`. If an id occurs twice, the
// first match wins.
MatchIndex index_matches(std::span<const Match> matches) {
  MatchIndex by_id;
  by_id.reserve(matches.size());
  for (const Match& m : matches) by_id.emplace(m.node->id, &m);
  return by_id;
}

// Scores every node against `vector` and keeps those at or above the floor, best first, equal
// scores in read order.
std::vector<Match> rank(std::span<const SemanticNode> nodes, const Vector& vector, float floor) {
  // Views of the stored vectors, not copies, in node order, so that scores[i] belongs to nodes[i].
  std::vector<std::span<const float>> rows;
  rows.reserve(nodes.size());
  for (const SemanticNode& n : nodes) rows.emplace_back(n.vector);
  std::vector<float> scores(nodes.size());
  cosine_similarity_many(vector, rows, scores);
  std::vector<Match> matches;
  // A node whose vector has another length than the query scores 0, so it is dropped by a positive
  // floor but kept by a floor of 0 or less.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (scores[i] >= floor) matches.push_back({&nodes[i], scores[i]});
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
  return matches;
}

// `matches` must be the list the clusters were found in, since members are looked up there by id.
// The spend is taken last, so its elapsed time includes building the clusters.
SearchResult result_of(const TopicClusters& found, std::span<const Match> matches, bool stage2,
                       const RetrievalBudget& budget) {
  SearchResult result;
  for (const Component& c : found.clusters) result.clusters.push_back(build_topic_cluster(c, matches));
  result.stage2_used = stage2;
  result.spend = retrieval_spend(budget);
  return result;
}

}  // namespace

bool retrieval_admit_node(RetrievalBudget& budget, const std::string& id, std::size_t max_node_reads) {
  if (budget.seen.contains(id)) return true;
  if (budget.node_reads >= max_node_reads) return false;
  // The set and the counter change together, so here the count keeps step with the number of
  // distinct ids. A refused id leaves the budget untouched.
  budget.seen.insert(id);
  ++budget.node_reads;
  return true;
}

bool retrieval_deadline_passed(const RetrievalBudget& budget) {
  // The steady clock is unaffected by changes to the system time. Because of the >=, a deadline of
  // 0 has passed at once.
  return std::chrono::steady_clock::now() - budget.started >= std::chrono::milliseconds(budget.deadline_ms);
}

RetrievalSpend retrieval_spend(const RetrievalBudget& budget) {
  return {budget.searches, budget.node_reads, budget.model_calls, elapsed_ms(budget), budget.deadline_ms};
}

// Links are followed only in the direction they are listed. If A comes first and does not list B,
// while B lists A, the walk from A ends with A alone; B then starts its own component, because A
// is already visited. Every match id lands in exactly one component.
std::vector<std::vector<std::string>> seed_components(std::span<const Match> matches) {
  MatchIndex by_id = index_matches(matches);
  std::unordered_set<std::string_view> visited;
  std::vector<std::vector<std::string>> components;
  for (const Match& first : matches) {
    if (visited.contains(first.node->id)) continue;
    std::vector<std::string> component;
    std::deque<std::string_view> queue{first.node->id};
    while (!queue.empty()) {
      std::string_view id = queue.front();
      queue.pop_front();
      auto found = by_id.find(id);
      // An id can be queued by several neighbours before its first visit, so it is checked again
      // when taken out; without this it would appear twice in the component.
      if (visited.contains(id) || found == by_id.end()) continue;
      visited.insert(found->first);
      component.emplace_back(id);
      for (const std::string& next : found->second->node->neighbors)
        if (!visited.contains(next) && by_id.contains(next)) queue.push_back(next);
    }
    components.push_back(std::move(component));
  }
  return components;
}

// Example: A lists B and C, and both list A back, which gives 2 + 1 + 1 = 4 links. A single node
// that does not list itself has 0.
std::size_t component_links(std::span<const std::string> component, std::span<const Match> matches) {
  MatchIndex by_id = index_matches(matches);
  std::unordered_set<std::string_view> members(component.begin(), component.end());
  std::size_t links = 0;
  for (const std::string& id : component) {
    auto found = by_id.find(id);
    if (found == by_id.end()) continue;
    for (const std::string& next : found->second->node->neighbors) links += members.contains(next) ? 1 : 0;
  }
  return links;
}

TopicClusters topic_clusters(std::span<const Match> matches, std::size_t min_cluster_links) {
  TopicClusters out;
  for (auto& members : seed_components(matches)) {
    // Counted before the members are moved into `all` on the next line. With a minimum of 0, even
    // a lone node becomes a cluster.
    std::size_t links = component_links(members, matches);
    out.all.push_back({std::move(members), links});
    if (links >= min_cluster_links) out.clusters.push_back(out.all.back());
  }
  return out;
}

// Nodes keep the component's visiting order, which need not be score order; a caller wanting the
// best score reads top_score. Ids without a match are skipped.
TopicCluster build_topic_cluster(const Component& component, std::span<const Match> matches) {
  MatchIndex by_id = index_matches(matches);
  TopicCluster cluster;
  cluster.coherence = component.links;
  // Starting at 0 means that scores of -0.2 and -0.1 give a top score of 0.
  float top = 0;
  for (const std::string& id : component.members) {
    auto found = by_id.find(id);
    if (found == by_id.end()) continue;
    const Match& m = *found->second;
    cluster.nodes.push_back({m.node->id, m.node->text, json_number(m.score), m.node->metadata, m.node->created_at_ms});
    if (m.score > top) top = m.score;  // a NaN never compares greater
  }
  cluster.top_score = json_number(top);
  return cluster;
}

core::Task<std::expected<Vector, SearchError>> search_embed_query(SearchEngine& engine, std::string text) {
  std::vector<std::string> one;
  one.push_back(std::move(text));
  auto vectors = co_await engine.embedder().embed(std::move(one));
  if (!vectors) co_return std::unexpected(std::move(vectors.error()));
  // Must come before front() is used, which is undefined on an empty list.
  if (vectors->size() != 1)
    co_return std::unexpected(
        SearchError::embedder("embedder returned " + std::to_string(vectors->size()) + " vectors for 1 input"));
  if (auto ok = embedding_check(vectors->front(), engine.settings().expected_dimensions); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return std::move(vectors->front());
}

core::Task<std::expected<std::optional<SearchResult>, SearchError>> semantic_search(
    SearchEngine& engine, std::string query, std::vector<std::string> channel_account_ids) {
  using Answer = std::expected<std::optional<SearchResult>, SearchError>;
  const SearchSettings& settings = engine.settings();
  // A blank query or an empty account list ends as "nothing found" before any model call is made.
  if (core::trim_white_space(query).empty() || channel_account_ids.empty()) co_return std::nullopt;

  RetrievalBudget budget;
  budget.deadline_ms = settings.search_deadline_ms;
  // The count is still 0 here, so this fails only when the cap itself is 0.
  if (budget.model_calls >= settings.max_model_calls)
    co_return std::unexpected(SearchError::budget_exceeded("model call cap reached before the query embedding"));
  ++budget.model_calls;
  auto query_vector = co_await search_embed_query(engine, std::move(query));
  if (!query_vector) co_return std::unexpected(std::move(query_vector.error()));
  ++budget.searches;

  // Reading and scoring 20000 rows is blocking work: both run on the pool, scoring after the
  // store mutex is released.
  std::vector<SemanticNode> nodes;
  std::vector<Match> matches;
  // Captures locals of this coroutine by reference. They live in its frame, and the co_await below
  // keeps that frame waiting until the job is done.
  auto read_and_rank = [&]() -> std::expected<void, SearchError> {
    auto list = [&](core::sqlite::Database& db) {
      return node_store_list(db, channel_account_ids, stored_node_read_limit);
    };
    auto read = engine.locked(list);
    if (!read) return std::unexpected(std::move(read.error()));
    // From here on `nodes` must not be resized or reassigned: every Match in `matches`, `seeds`
    // and `working` points into it.
    nodes = std::move(*read);
    matches = rank(nodes, *query_vector, settings.search_similarity_floor);
    return {};
  };
  if (auto ok = co_await engine.runtime().run_blocking(std::ref(read_and_rank)); !ok)
    co_return std::unexpected(std::move(ok.error()));

  std::vector<Match> seeds;
  // The seed cap is tested first, so a match beyond it is never counted as a node read. With
  // max_seeds 10 and max_node_reads 4, the four best matches become seeds.
  for (const Match& m : matches) {
    if (seeds.size() >= settings.max_seeds || !retrieval_admit_node(budget, m.node->id, settings.max_node_reads))
      break;
    seeds.push_back(m);
  }
  if (seeds.empty()) co_return std::nullopt;

  TopicClusters first = topic_clusters(seeds, settings.min_cluster_links);
  if (!first.clusters.empty()) co_return Answer(result_of(first, seeds, false, budget));
  Summarizer* summarizer = engine.summarizer();
  if (summarizer == nullptr) co_return std::nullopt;

  // Every component here fell short of min_cluster_links. The stable sort tries the most linked
  // first and leaves ties in order of their best-ranked match.
  std::vector<Component> candidates = first.all;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Component& a, const Component& b) { return a.links > b.links; });
  if (candidates.size() > settings.max_stage_two_candidates) candidates.resize(settings.max_stage_two_candidates);

  // Grows from one candidate to the next, so nodes found by an earlier summary can still help to
  // form a cluster later.
  std::vector<Match> working = seeds;
  for (const Component& candidate : candidates) {
    // A round needs two model calls, one for the summary and one for its embedding, so both must
    // fit before it starts. With a cap of 4 and 1 call spent on the query, the first round passes
    // (1 + 2 = 3) and the second stops (3 + 2 = 5). The deadline is tested only here, so a round
    // under way is not cut short. Stopping gives no result rather than an error.
    if (budget.searches >= settings.max_searches || budget.model_calls + 2 > settings.max_model_calls ||
        retrieval_deadline_passed(budget))
      break;
    std::vector<std::string> texts;
    {
      // Scoped to this block because it points into `working`, whose elements may move when
      // matches are added below.
      MatchIndex by_id = index_matches(working);
      for (const std::string& id : candidate.members)
        if (auto found = by_id.find(id); found != by_id.end()) texts.push_back(found->second->node->text);
    }
    if (texts.empty()) continue;
    ++budget.model_calls;
    auto summary = co_await summarizer->summarize(std::move(texts));
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    // A blank summary has cost one model call, but no embedding is spent on it.
    if (core::trim_white_space(*summary).empty()) continue;
    ++budget.model_calls;
    auto summary_vector = co_await search_embed_query(engine, std::move(*summary));
    if (!summary_vector) co_return std::unexpected(std::move(summary_vector.error()));
    ++budget.searches;

    std::vector<Match> ranked;
    // Ranks the nodes read at the start again, so the second stage needs no further store read and
    // sees the same data.
    auto rank_job = [&] { ranked = rank(nodes, *summary_vector, settings.search_similarity_floor); };
    co_await engine.runtime().run_blocking(std::ref(rank_job));
    for (std::size_t i = 0; i < ranked.size() && i < stage_two_look; ++i) {
      const Match& m = ranked[i];
      // Seen nodes are already in `working`, so skipping them prevents duplicates. If 7 of the top
      // 10 were seen, at most 3 are added.
      if (budget.seen.contains(m.node->id)) continue;
      if (!retrieval_admit_node(budget, m.node->id, settings.max_node_reads)) break;
      // This score is against the summary, while seeds keep their score against the query, so one
      // cluster can hold both kinds.
      working.push_back(m);
    }
    // Regroups everything gathered so far, not just this candidate; the first round that yields a
    // cluster ends the search.
    TopicClusters again = topic_clusters(working, settings.min_cluster_links);
    if (!again.clusters.empty()) co_return Answer(result_of(again, working, true, budget));
  }
  co_return std::nullopt;
}

core::Task<std::expected<ordered_json, std::string>> vadu_search_run(ordered_json args,
                                                                    std::vector<std::string> known_channel_accounts,
                                                                    std::shared_ptr<SearchEngine> engine) {
  const ordered_json* query = nullptr;
  if (args.is_object()) {
    auto it = args.find("query");
    if (it != args.end() && it->is_string()) query = &*it;
  }
  // This also turns away arguments that are not an object, so the lookup below can rely on one.
  // `query` points into `args`, which must stay unmodified until the text is copied out.
  if (query == nullptr) co_return std::unexpected(std::string("invalid_request: query: required string"));

  std::optional<std::vector<std::string>> given;
  // An explicit null counts as absent.
  if (auto it = args.find("channel_account_ids"); it != args.end() && !it->is_null()) {
    auto ids = core::read_json_value<std::vector<std::string>>(*it);
    if (!ids) co_return std::unexpected("invalid_request: channel_account_ids: " + ids.error().text());
    given = std::move(*ids);
  }

  // Without a list, all known accounts are searched. With one, unknown ids are dropped silently:
  // if "a" and "b" are known, ["a", "x"] searches only "a", and ["x"] leaves no account, so the
  // result is null.
  std::vector<std::string> accounts;
  if (given) {
    std::unordered_set<std::string_view> known(known_channel_accounts.begin(), known_channel_accounts.end());
    for (std::string& id : *given)
      if (known.contains(id)) accounts.push_back(std::move(id));
  } else {
    accounts = std::move(known_channel_accounts);
  }

  // Tested after the arguments, so a malformed request is reported as such even without an engine.
  // The shared pointer held by this coroutine keeps the engine alive during the search.
  if (!engine) co_return std::unexpected(std::string("semantic search is not configured"));
  auto found = co_await semantic_search(*engine, query->get<std::string>(), std::move(accounts));
  if (!found) co_return std::unexpected(found.error().text());
  ordered_json answer = ordered_json::object();
  answer["result"] = *found ? core::write_json_value(**found) : ordered_json(nullptr);
  co_return answer;
}

}  // namespace pellacrest::search
