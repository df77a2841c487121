// Timed driver for semantic search. Builds a database file of 100,000 nodes of 768 dimensions
// in five accounts (20,000 each, interleaved, planted clusters of 40 per account, neighbour
// lists of at most 8 within a cluster) and reports, side by side in one run:
//   - the whole search over one account and over all five (each reads its 20,000-row limit),
//     next to (a) a plain loop that reads only id and vector through sqlite3 with the same
//     statement shape, scores them with a scalar loop and sorts them stably;
//   - our scoring pass over the 20,000 rows of one account and over all 100,000 vectors, next
//     to numpy on one thread (float64 matrix-vector product and row norms per query), whose
//     first 10 matches must be ours;
//   - index_texts of a 10-chunk message against 20,000 stored nodes, next to (a) doing the same
//     reads and scoring.
// Targets: search within 3x of (a), scoring within 1.5x of numpy, index_texts within 3x of (a).
//
// Usage: bench_search_bench [folder] [rounds]   (defaults: /dev/shm when present, 5 rounds; the
// best round of each is reported). numpy comes from python3-numpy with OpenBLAS
// (PELLACREST_BENCH=1 scripts/install-deps) and runs with /usr/bin/python3.

#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_write.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "search/engine/node_store.hpp"
#include "search/engine/search_engine.hpp"
#include "search/engine/semantic_search.hpp"
#include "search/math/vector_math.hpp"

// POSIX leaves this declaration to the program. run_numpy copies the list to build the child's
// environment.
extern char** environ;

namespace {

using namespace pellacrest;
using search::Vector;
using Clock = std::chrono::steady_clock;

// Some of these values are repeated as literals elsewhere: the Python script takes every fifth row
// and multiplies positions by 5, and plain_read stops at 20,000 rows, which is total_nodes /
// account_count. Change them together.
constexpr int dims = 768;
constexpr int account_count = 5;
constexpr int total_nodes = 100000;
constexpr int clusters_per_account = 500;
constexpr std::size_t neighbor_limit = 8;
constexpr int chunks_per_message = 10;

// "Grüße" brings multi-byte UTF-8 into the stored texts.
const char* const words[] = {"meeting", "budget", "quarter", "review", "project", "update", "schedule",
                             "report", "invoice", "shipment", "the", "and", "for", "with", "please",
                             "attached", "thanks", "draft", "numbers", "team", "launch", "Grüße"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Accounts take turns, so node 7 belongs to acct-2 and the rows of each account are spread over
// the whole rowid range.
std::string account_of(int i) { return fmt::format("acct-{}", i % account_count); }

struct Corpus {
  std::vector<Vector> centres;
  std::vector<Vector> vectors;  // node i
  std::vector<std::vector<int>> neighbors;
  // The seed is fixed and this one generator feeds build(), near() and text(). The data therefore
  // depends on the order of calls: an extra draw anywhere changes everything generated after it.
  std::mt19937 rng{20240611};

  // Centres have unit variance per coordinate. With spread 0.6 two members of a cluster have a
  // cosine of about 1 / 1.36 = 0.74, while vectors of different clusters stay close to 0.
  Vector near(const Vector& centre, float spread) {
    std::normal_distribution<float> noise(0.0f, spread);
    Vector v(centre);
    for (float& x : v) x += noise(rng);
    return v;
  }

  // Whole words are added until the size is reached, so the result can run over by part of a word.
  // The size counts bytes, not characters.
  std::string text(std::size_t chars) {
    std::string out;
    while (out.size() < chars) {
      if (!out.empty()) out += ' ';
      out += words[rng() % std::size(words)];
    }
    return out;
  }

  // All accounts share the same centres, but links are made per (account, cluster), so a neighbour
  // list never crosses accounts.
  void build() {
    std::normal_distribution<float> unit;
    centres.resize(clusters_per_account);
    for (Vector& c : centres) {
      c.resize(dims);
      for (float& x : c) x = unit(rng);
    }
    vectors.resize(total_nodes);
    neighbors.resize(total_nodes);
    // Members so far of each (account, cluster): a new node links to the latest 8, each of which
    // links back while its list has room, as indexing would leave them.
    std::map<std::pair<int, int>, std::vector<int>> members;
    for (int i = 0; i < total_nodes; ++i) {
      // Node 7 gives 7 / 5 = 1, cluster 1. The next node of the same account and cluster is 2507,
      // as 2507 / 5 = 501 and 501 % 500 = 1.
      int cluster = (i / account_count) % clusters_per_account;
      vectors[i] = near(centres[cluster], 0.6f);
      auto& group = members[{i % account_count, cluster}];
      // The walk goes from the newest member back. Once a group has nine members, each is linked
      // to the other eight and every list is full. The tenth links to the eight before it, but
      // none of them has room to link back, so from there on links run one way.
      for (auto it = group.rbegin(); it != group.rend() && neighbors[i].size() < neighbor_limit; ++it) {
        neighbors[i].push_back(*it);
        if (neighbors[*it].size() < neighbor_limit) neighbors[*it].push_back(i);
      }
      group.push_back(i);
    }
  }
};

std::string node_id(int i) { return fmt::format("node-{:06d}", i); }

// All rows go into a single transaction, which spares SQLite a commit per insert. The first
// failing step returns false, and main gives up.
bool write_database(core::sqlite::Database& db, Corpus& corpus) {
  if (!db.execute_batch(search::semantic_nodes_schema) || !db.execute_batch("BEGIN")) return false;
  auto stmt = db.prepare(
      "INSERT INTO semantic_nodes (id, channel_account_id, message_id, generation, text, vector, "
      "neighbors_json, metadata_json, created_at_ms) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return false;
  for (int i = 0; i < total_nodes; ++i) {
    search::NodeMetadata m;
    m.channel_account_id = account_of(i);
    // Three consecutive nodes share a message id and twelve share a thread: node 7 is chunk 1 of
    // message 2 in thread 0. As accounts alternate per node, the chunks of one message belong to
    // different accounts.
    m.message_id = fmt::format("<{:06d}@mail.example.net>", i / 3);
    m.thread_id = fmt::format("thread-{}", i / 12);
    m.sender_handle = fmt::format("sender{}@example.org", i % 300);
    m.subject = fmt::format("Re: project update number {}", i / 12);
    m.channel_kind = "email";
    m.chunk_index = static_cast<std::uint32_t>(i % 3);
    m.generation = 1;
    m.received_at_ms = 1700000000000ull + static_cast<std::uint64_t>(i) * 1000;
    nlohmann::ordered_json links = nlohmann::ordered_json::array();
    for (int n : corpus.neighbors[i]) links.push_back(node_id(n));
    // The requested size is between 400 and 1199 bytes. This draws from the corpus generator, so
    // the query and the chunks main makes later depend on it.
    std::string text = corpus.text(400 + corpus.rng() % 800);
    core::Bytes blob = search::vector_to_blob(corpus.vectors[i]);
    // The bound strings and the blob are locals of this iteration, so they are still alive when
    // execute() runs, whether the binding copies them or not.
    std::string id = node_id(i), account = m.channel_account_id;
    std::string links_json = core::json_write_compact(links);
    std::string meta_json = core::json_write_compact(core::write_json_value(m));
    if (!stmt->bind_text(1, id) || !stmt->bind_text(2, account) || !stmt->bind_text(3, m.message_id) ||
        !stmt->bind_text(4, text) || !stmt->bind_blob(5, blob) || !stmt->bind_text(6, links_json) ||
        !stmt->bind_text(7, meta_json) || !stmt->bind_int64(8, static_cast<std::int64_t>(m.received_at_ms)) ||
        !stmt->execute())
      return false;
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    stmt->reset();
  }
  // Without statistics SQLite answers a list over several accounts through the account index and
  // sorts every row of them by rowid; with them it scans in rowid order and stops at the limit.
  return db.execute_batch("COMMIT") && db.execute_batch("ANALYZE");
}

// Looks vectors up instead of computing them, so no model time enters the measurements. Answers
// are in the order of the texts. at() throws for an unknown text, so main has to plant every query
// and chunk before the engine asks for it.
class BenchEmbedder : public search::Embedder {
 public:
  std::map<std::string, Vector> planted;
  core::Task<std::expected<std::vector<Vector>, search::SearchError>> embed(std::vector<std::string> texts) override {
    std::vector<Vector> out;
    for (const std::string& t : texts) out.push_back(planted.at(t));
    co_return out;
  }
};

// (a): only id and vector, through sqlite3 itself, scored by the plain formula and sorted.
struct Plain {
  // The two lists are parallel: ids[r] and vectors[r] come from the same row, and plain_rank
  // answers such positions r.
  std::vector<std::string> ids;
  std::vector<Vector> vectors;
};

Plain plain_read(sqlite3* db, const std::vector<std::string>& accounts) {
  // Placeholders are numbered from 1 and the limit takes the next number: two accounts give IN
  // (?1,?2) and LIMIT ?3.
  std::string sql = "SELECT id, vector FROM semantic_nodes WHERE channel_account_id IN (";
  for (std::size_t i = 1; i <= accounts.size(); ++i) sql += fmt::format("{}?{}", i > 1 ? "," : "", i);
  sql += fmt::format(") ORDER BY rowid LIMIT ?{}", accounts.size() + 1);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  // SQLITE_STATIC tells SQLite not to copy the text, so the account strings must stay unchanged
  // until the statement is finalized.
  for (std::size_t i = 0; i < accounts.size(); ++i)
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), accounts[i].c_str(), -1, SQLITE_STATIC);
  // With five interleaved accounts the first 20,000 rows by rowid are 4,000 from each, so both
  // account lists read equally many rows.
  sqlite3_bind_int64(stmt, static_cast<int>(accounts.size() + 1), 20000);
  Plain out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    out.ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    // The pointer is valid only until the next step, and it has no promised alignment for float,
    // so the bytes are copied out. A blob of 3072 bytes gives 768 floats.
    const void* blob = sqlite3_column_blob(stmt, 1);
    Vector v(static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)) / 4);
    std::memcpy(v.data(), blob, v.size() * 4);
    out.vectors.push_back(std::move(v));
  }
  sqlite3_finalize(stmt);
  return out;
}

std::vector<std::size_t> plain_rank(const Plain& rows, const Vector& q) {
  std::vector<std::pair<float, std::size_t>> scored;
  scored.reserve(rows.vectors.size());
  for (std::size_t r = 0; r < rows.vectors.size(); ++r) {
    const Vector& b = rows.vectors[r];
    // The sums are kept in double, and the query's norm is computed again for each row, as the
    // plain formula has it.
    double dot = 0, bb = 0, aa = 0;
    for (std::size_t k = 0; k < q.size(); ++k) {
      dot += static_cast<double>(q[k]) * b[k];
      bb += static_cast<double>(b[k]) * b[k];
      aa += static_cast<double>(q[k]) * q[k];
    }
    double d = std::sqrt(bb) * std::sqrt(aa);
    // A zero vector scores 0 instead of dividing by zero. The resulting NaN would break the
    // ordering the sort relies on.
    scored.emplace_back(d != 0 ? static_cast<float>(dot / d) : 0.0f, r);
  }
  // Equal scores keep the order in which the rows were read, which is rowid order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> order;
  for (const auto& s : scored) order.push_back(s.second);
  return order;
}

// Our scoring pass (the one search and indexing use) and its best-first order.
std::vector<float> score_all(const Vector& q, const std::vector<const Vector*>& rows) {
  // The spans only view the vectors, so the rows must outlive the call. The output is sized
  // beforehand, and scores[i] belongs to rows[i].
  std::vector<std::span<const float>> spans;
  spans.reserve(rows.size());
  for (const Vector* v : rows) spans.emplace_back(*v);
  std::vector<float> scores(rows.size());
  search::cosine_similarity_many(q, spans, scores);
  return scores;
}

template <class F>
double best_of(int rounds, F fn) {
  // fn runs in full every round, side effects included. With zero rounds this start value would be
  // returned, which is why main raises the count to at least 1.
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    fn();
    best = std::min(best, ms_since(start));
  }
  return best;
}

// Loading and widening to float64 happen before the timer; the row norms are computed anew in each
// timed call. Positions in the subset are multiplied by 5 to get node numbers, so position 3 is
// node 15. Sorting the negated scores stably puts the earlier row first on a tie, as main's own
// ordering does. A missing numpy or threadpoolctl makes the script exit with an error.
const char* const numpy_script = R"PY(
import sys, time, json
import numpy as np
from threadpoolctl import threadpool_info
matrix_path, query_path, rounds, dims = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
M = np.fromfile(matrix_path, dtype=np.float32).reshape(-1, dims).astype(np.float64)
q = np.fromfile(query_path, dtype=np.float64)
subset = np.ascontiguousarray(M[0::5])   # the rows of acct-0, in rowid order
def score(X):
    return (X @ q) / (np.sqrt(np.einsum('ij,ij->i', X, X)) * np.sqrt(q @ q))
out = {}
for name, X in (("20000", subset), ("100000", M)):
    best = 1e300
    for _ in range(rounds):
        t = time.perf_counter(); s = score(X); best = min(best, time.perf_counter() - t)
    out[name] = best * 1000.0
top = np.argsort(-score(subset), kind='stable')[:10]
info = [f"{i.get('internal_api')} {i.get('version')} {i.get('architecture', '')} threads={i.get('num_threads')}"
        for i in threadpool_info()]
print(json.dumps({"ms": out, "top10": [int(x) * 5 for x in top], "kernel": "; ".join(info) or "none found",
                  "numpy": np.__version__}))
)PY";

// Runs the script with /usr/bin/python3 on one OpenBLAS thread; answers its output line.
std::string run_numpy(const std::string& folder, const std::string& matrix, const std::string& query, int rounds) {
  std::string script = folder + "/search_bench_numpy.py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(script) << numpy_script;
  std::vector<std::string> env;
  // Inherited OpenBLAS settings are left out so that the caller's shell can't choose the kernel or
  // the thread count, and so that OPENBLAS_NUM_THREADS appears once in the new list.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("OPENBLAS_CORETYPE=") || v.starts_with("OPENBLAS_L2_SIZE=") ||
        v.starts_with("OPENBLAS_NUM_THREADS="))
      continue;
    env.emplace_back(v);
  }
  env.emplace_back("OPENBLAS_NUM_THREADS=1");
  // These are pointers into the strings of env, so they are taken only after its last insertion.
  // Growing env could move the strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string rounds_text = std::to_string(rounds), dims_text = std::to_string(dims);
  std::string python = "/usr/bin/python3";
  // The order must match sys.argv in the script: matrix, query, rounds, dimensions. posix_spawn
  // wants a null-terminated array of non-const pointers, hence the casts.
  std::vector<char*> argv{python.data(), script.data(), const_cast<char*>(matrix.c_str()),
                          const_cast<char*>(query.c_str()), rounds_text.data(), dims_text.data(), nullptr};
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the child drops its copy of
  // the read end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its own write end, or the read loop would never see end of file.
  close(fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t n = 0;
  while (rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // The wait comes after the pipe is drained; the other way round, a child blocked on a full pipe
  // would never exit.
  if (rc == 0) waitpid(pid, &status, 0);
  // A failed spawn, death by signal and a nonzero exit all give an empty string, which main takes
  // to mean that numpy did not run.
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : std::string();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  return 1;
}

void line(const char* what, double ours, double reference, double target) {
  // The ratio is time over time, so lower is better: 30 ms against 12 ms is 2.5x and meets a
  // target of 3. A missed target is only printed and doesn't change the exit code.
  double ratio = ours / reference;
  std::printf("  %-44s %9.2f ms  vs %9.2f ms  = %5.2fx  (target %.1fx: %s)\n", what, ours, reference, ratio, target,
              ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  // atoi answers 0 for text that isn't a number, which the max turns into one round.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  folder += fmt::format("/pellacrest-search-bench-{}", getpid());
  std::filesystem::create_directories(folder);
  // Declared before the databases and the engine, so it is destroyed after them and the folder
  // goes once they are closed. It also runs when main returns through fail().
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{folder};
  const std::string path = folder + "/nodes.sqlite";

  Corpus corpus;
  auto start = Clock::now();
  corpus.build();
  {
    // The writing connection is closed at the end of this scope, before the file is measured and
    // opened again.
    auto db = core::sqlite::Database::open(path);
    if (!db || !write_database(*db, corpus)) return fail("could not write the database");
  }
  std::printf("database: %d nodes of %d dimensions in %d accounts, %.1f MB, built in %.1f s\n", total_nodes, dims,
              account_count, static_cast<double>(std::filesystem::file_size(path)) / 1e6, ms_since(start) / 1000);

  core::Runtime runtime(core::Runtime::Options{2, 2});
  auto embedder = std::make_shared<BenchEmbedder>();
  search::SearchSettings settings;
  settings.neighbor_limit = neighbor_limit;
  // Both floors lie well below the 0.74 expected between members of a planted cluster and well
  // above the near-zero score of unrelated vectors.
  settings.neighbor_similarity_floor = 0.3f;
  settings.search_similarity_floor = 0.3f;
  settings.max_seeds = 20;
  settings.min_cluster_links = 1;
  settings.max_stage_two_candidates = 3;
  settings.max_searches = 4;
  settings.max_node_reads = 200;
  settings.max_model_calls = 8;
  settings.search_deadline_ms = 10000;
  auto store = core::sqlite::Database::open(path);
  if (!store) return fail("could not open the database");
  auto engine = std::make_shared<search::SearchEngine>(runtime, std::move(*store), embedder, nullptr, settings);
  // The reference reads through its own read-only connection, separate from the one moved into the
  // engine.
  sqlite3* plain_db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &plain_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return fail("could not open the database for the plain loop");

  // Centre 7 has members in every account, starting with nodes 35 to 39, so the query has matches
  // in both account lists. Its smaller spread puts it at a cosine of about 0.82 to them.
  const Vector query = corpus.near(corpus.centres[7], 0.3f);
  embedder->planted["query"] = query;
  const std::vector<std::string> one{"acct-0"};
  const std::vector<std::string> five{"acct-0", "acct-1", "acct-2", "acct-3", "acct-4"};

  std::printf("\nwhole search vs (a) plain id+vector read, scalar scoring, stable sort:\n");
  for (const auto* accounts : {&one, &five}) {
    std::optional<search::SearchResult> result;
    double ours = best_of(rounds, [&] {
      auto r = runtime.block_on(search::semantic_search(*engine, "query", *accounts));
      if (r) result = std::move(*r);
    });
    std::size_t plain_rows = 0;
    double plain = best_of(rounds, [&] {
      Plain rows = plain_read(plain_db, *accounts);
      plain_rows = rows.ids.size();
      auto order = plain_rank(rows, query);
      (void)order;
    });
    if (!result) return fail("the search found nothing");
    std::size_t nodes = 0;
    for (const auto& c : result->clusters) nodes += c.nodes.size();
    line(fmt::format("{} account(s), {} rows, {} clusters / {} nodes", accounts->size(), plain_rows,
                     result->clusters.size(), nodes).c_str(),
         ours, plain, 3.0);
  }

  // Scoring alone over vectors already in memory.
  std::vector<const Vector*> rows20k, rows100k;
  // rows20k takes nodes 0, 5, 10 and so on, the same acct-0 rows as the script's subset. The
  // pointers stay valid because corpus.vectors isn't resized after build().
  for (int i = 0; i < total_nodes; ++i) {
    rows100k.push_back(&corpus.vectors[i]);
    if (i % account_count == 0) rows20k.push_back(&corpus.vectors[i]);
  }
  std::vector<float> scores20k;
  double ours20k = best_of(rounds, [&] { scores20k = score_all(query, rows20k); });
  double ours100k = best_of(rounds, [&] { (void)score_all(query, rows100k); });
  std::vector<int> our_top;
  {
    // The sort starts from ascending positions, so ties go to the earlier row. Position times
    // account_count is the node number: 12 becomes 60.
    std::vector<std::size_t> order(scores20k.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return scores20k[a] > scores20k[b]; });
    for (int k = 0; k < 10; ++k) our_top.push_back(static_cast<int>(order[k]) * account_count);
  }

  const std::string matrix = folder + "/matrix.f32", query_file = folder + "/query.f64";
  {
    // Rows are written back to back as raw floats, 100,000 x 768 x 4 = 307.2 MB. The scope closes
    // the stream, flushing it before Python reads the file. The query is widened to double without
    // loss.
    std::ofstream out(matrix, std::ios::binary);
    for (const Vector& v : corpus.vectors) out.write(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    std::vector<double> q(query.begin(), query.end());
    std::ofstream(query_file, std::ios::binary).write(reinterpret_cast<const char*>(q.data()), q.size() * 8);
  }
  std::string numpy_out = run_numpy(folder, matrix, query_file, rounds);
  // Frees the 307 MB at once, which counts when the folder is in memory.
  std::filesystem::remove(matrix);
  std::printf("\nscoring pass vs numpy (one thread, float64 matrix-vector product and row norms):\n");
  // A missing numpy is no failure: our own times are printed and the run goes on. A different top
  // 10, in contrast, ends it with exit code 1.
  if (numpy_out.empty()) {
    std::printf("  numpy did not run (install it: PELLACREST_BENCH=1 scripts/install-deps)\n");
    std::printf("  ours: 20000 vectors %.2f ms, 100000 vectors %.2f ms\n", ours20k, ours100k);
  } else {
    auto parsed = nlohmann::json::parse(numpy_out);
    std::printf("  numpy %s, BLAS: %s\n", parsed["numpy"].get<std::string>().c_str(),
                parsed["kernel"].get<std::string>().c_str());
    line("20000 vectors", ours20k, parsed["ms"]["20000"].get<double>(), 1.5);
    line("100000 vectors", ours100k, parsed["ms"]["100000"].get<double>(), 1.5);
    std::vector<int> numpy_top = parsed["top10"].get<std::vector<int>>();
    std::printf("  first 10 matches %s numpy's\n", numpy_top == our_top ? "equal" : "DIFFER FROM");
    if (numpy_top != our_top) return fail("the first 10 matches differ from numpy's");
  }

  std::printf("\nindex_texts of a %d-chunk message vs (a) the same reads and scoring:\n", chunks_per_message);
  search::NodeMetadata base;
  base.channel_account_id = "acct-4";
  base.channel_kind = "email";
  base.generation = 1;
  std::vector<std::string> texts;
  for (int c = 0; c < chunks_per_message; ++c) {
    texts.push_back(fmt::format("chunk {} {}", c, corpus.text(900)));
    // Multiplying by 37 spreads the ten chunks over ten different centres; chunk 3 gets centre
    // 111. Each text starts with its chunk number, so no two share a key in planted.
    embedder->planted[texts.back()] = corpus.near(corpus.centres[(c * 37) % clusters_per_account], 0.6f);
  }
  int message = 0;
  bool indexed = true;
  double ours_index = best_of(rounds, [&] {
    // Each round uses a new message id, so no round indexes a message that an earlier one has
    // already stored.
    base.message_id = fmt::format("<bench-{}@example.org>", message++);
    auto r = runtime.block_on(search::index_texts(*engine, base, texts, std::nullopt));
    indexed = indexed && r && r->size() == texts.size();
  });
  if (!indexed) return fail("index_texts failed");
  double plain_index = best_of(rounds, [&] {
    // The rows are read once and ranked once per chunk. Whatever the rounds above added to acct-4,
    // plain_read stops at 20,000 rows, so the reference does the same amount of work every time.
    Plain rows = plain_read(plain_db, {"acct-4"});
    for (const std::string& t : texts) (void)plain_rank(rows, embedder->planted[t]);
  });
  line("10 chunks against 20000 stored nodes", ours_index, plain_index, 3.0);

  sqlite3_close(plain_db);
  return 0;
}
