// Timed driver of the everyday mail operations against mailbox size: stores of 10,000, 100,000
// and 1,000,000 messages in one account and of 10 accounts of 100,000, seeded straight through
// the store's own write path (transactions of 1,000 upserts, each message marked unread), then:
//   first page / page 50: a thread page of 50 as the window asks for it (the threads, each
//     item's newest message and meta, its counts from the rows that open in it, and the folder
//     counts), of one account's inbox and of all accounts; page 50 follows the cursors of the
//     49 before it (untimed);
//   folder counts, unread count (the account's badge);
//   mark read / mark unread: a thread's unread messages marked and the counts the read-state
//     event carries, on 30 threads of the first page;
//   hub open: the store file opened, its key checked, the first page answered (the whole-file
//     check runs beside it; its time is shown too);
//   a catch-up pass: 2,000 new messages in batches of 50, each batch a first and a final
//     transaction as the ingest writes them, everything marked unread, then one read-state event's
//     counts per thread the batch marked; each pass beside one on a fresh store of 2,000 (the
//     baseline), so both see the same load; the median of five of each;
//   then the same file as an earlier build left it (no tally, no page indexes), opened once with
//     its upgrade (after the passes: the indexes it makes are packed full, and the first writes
//     into them split their pages, a one-off cost of the upgrade and not of the store's size).
// Medians of warm runs. Targets: pages, counts and marks <= 10 ms; open <= 300 ms; the pass at
// 100,000 stored <= 1.2x the pass at 2,000.
//
// Usage: bench_mailbox_scale_bench [--sizes 2k,10k,100k,1M,10x100k] [--pass-cap S] [folder]
//   (default folder /dev/shm; a pass stops after S seconds, 300 unless given, and says so)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "bench/scratch_folder.hpp"

#include "hub/email/mail_lists.hpp"
#include "hub/email/read_state.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/store_txn.hpp"

namespace {

using namespace pellacrest;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBaseMs = 1600000000000ull;
constexpr int kPerThread = 4;
constexpr int kPassRounds = 5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "mailbox_scale_bench: %s\n", what.c_str());
  return 1;
}

struct Size {
  std::string name;
  int accounts = 1;
  int per_account = 0;
};

std::optional<Size> size_of(const std::string& name) {
  if (name == "2k") return Size{name, 1, 2000};
  if (name == "10k") return Size{name, 1, 10000};
  if (name == "100k") return Size{name, 1, 100000};
  if (name == "1M") return Size{name, 1, 1000000};
  if (name == "10x100k") return Size{name, 10, 100000};
  return std::nullopt;
}

std::string account_name(int a) { return fmt::format("acct-{:02d}", a); }

const char* const kWords[] = {"your", "account", "meeting", "invoice", "project", "update", "tomorrow",
                              "the",  "and",     "please",  "report",  "thanks",  "review", "draft"};

// Message i of an account of n: threads of kPerThread spread over the whole time range, a third
// routed by the rules (some to the four other folders), times interleaved across accounts.
hub::CanonicalMessage make_message(int account, int i, int n, std::mt19937& rng, std::string_view tag = "") {
  const int threads = std::max(1, n / kPerThread);
  const int thread = i % threads;
  hub::CanonicalMessage m;
  const std::string acct = account_name(account);
  m.id = fmt::format("{}{}-{:08d}", tag, acct, i);
  m.channel_account_id = acct;
  m.external_message_id = fmt::format("<{}{:08d}.{}@mail.example.net>", tag, i, rng());
  m.idempotency_key = fmt::format("imap:{}:{}{}", acct, tag, i);
  m.thread_id = fmt::format("{}thread-{:07d}", tag, thread);
  m.sender_handle = fmt::format("sender{}@example.org", rng() % 500);
  m.sender_name = "Some Sender";
  m.recipient_handle = "me@example.org";
  m.subject = fmt::format("Re: project update number {}", thread);
  std::string text;
  const std::size_t want = 300 + rng() % 700;
  while (text.size() < want) {
    text += kWords[rng() % std::size(kWords)];
    text += ' ';
  }
  m.original_text = std::move(text);
  m.received_at_ms = kBaseMs + (static_cast<std::uint64_t>(i) * 10 + static_cast<std::uint64_t>(account)) * 1000;
  if (i % 3 == 0) {
    ai::RouteDecision r;
    r.destination = static_cast<ai::RouteDestination>(rng() % 5);
    m.route = r;
  }
  return m;
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(std::time(nullptr)) * 1000; }

// Seeds through the store's transactions: 1,000 upserts and unread marks per commit.
bool seed(hub::SqliteHubStore& store, const Size& size, bool say = true) {
  std::mt19937 rng(42);
  const auto start = Clock::now();
  for (int a = 0; a < size.accounts; ++a) {
    for (int from = 0; from < size.per_account; from += 1000) {
      const int to = std::min(size.per_account, from + 1000);
      std::vector<hub::CanonicalMessage> batch;
      batch.reserve(static_cast<std::size_t>(to - from));
      for (int i = from; i < to; ++i) batch.push_back(make_message(a, i, size.per_account, rng));
      auto ok = hub::store_transaction(store, [&](hub::StoreTxn& txn) -> std::expected<void, hub::HubError> {
        for (const auto& m : batch) {
          auto put = txn.message_upsert(m);
          if (!put) return std::unexpected(std::move(put.error()));
          auto marked = txn.set_unread(m.id, m.channel_account_id, true, now_ms());
          if (!marked) return std::unexpected(std::move(marked.error()));
        }
        return {};
      });
      if (!ok) {
        std::fprintf(stderr, "seed: %s\n", ok.error().debug().c_str());
        return false;
      }
    }
  }
  if (say) fmt::print("  seeded {} messages in {:.1f} s\n", size.accounts * size.per_account, ms_since(start) / 1000.0);
  std::fflush(stdout);
  return true;
}

template <class Run>
double median_ms(int runs, Run&& run) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto t = Clock::now();
    if (!run(r)) return -1.0;
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The window's page: threads, each item as the list shows it, and the folder counts.
bool answer_page(hub::SqliteHubStore& store, const std::optional<std::string>& account,
                 const std::optional<std::string>& place, const std::optional<hub::ThreadPageCursor>& cursor,
                 std::optional<hub::ThreadPageCursor>* next = nullptr,
                 std::vector<hub::ThreadSummary>* out = nullptr) {
  auto page = hub::store_threads_page(store, account, place, cursor, 51);
  if (!page || page->empty()) return false;
  if (page->size() > 50) page->resize(50);
  std::size_t bytes = 0;
  for (auto& s : *page) {
    // The list counts each shown thread from the rows that open in it.
    auto counts = hub::store_thread_counts_that_open(store, s.channel_account_id, s.thread_id);
    if (!counts) return false;
    s.message_count = counts->messages;
    s.unread_count = counts->unread;
    bytes += hub::thread_item_json(store, s).size();
  }
  auto counts = hub::store_folder_counts(store, account);
  if (!counts || bytes == 0) return false;
  if (next) {
    const auto& last = page->back();
    *next = hub::ThreadPageCursor{last.channel_account_id, last.thread_index, last.last_at_ms};
  }
  if (out) *out = std::move(*page);
  return true;
}

// The cursor before page `page`, or before the last full page when there are fewer; its number.
std::pair<std::optional<hub::ThreadPageCursor>, int> cursor_of_page(hub::SqliteHubStore& store,
                                                                    const std::optional<std::string>& account,
                                                                    const std::optional<std::string>& place,
                                                                    int page) {
  std::optional<hub::ThreadPageCursor> cursor;
  std::vector<hub::ThreadSummary> got;
  for (int p = 1; p < page; ++p) {
    std::optional<hub::ThreadPageCursor> next;
    if (!answer_page(store, account, place, cursor, &next, &got) || got.size() < 50) return {cursor, p};
    std::optional<hub::ThreadPageCursor> probe;
    if (!answer_page(store, account, place, next, &probe, &got) || got.size() < 50) return {cursor, p};
    cursor = next;
  }
  return {cursor, page};
}

// What marking a thread read costs the store: its unread ids, the marks, the event's counts.
bool mark_thread(hub::SqliteHubStore& store, const hub::ThreadSummary& s, bool unread) {
  std::vector<std::string> ids;
  if (unread) {
    auto page = hub::store_thread_message_page(store, s.channel_account_id, s.thread_id, std::nullopt, 200);
    if (!page) return false;
    for (const auto& m : *page) ids.push_back(m.id);
  } else {
    auto found = hub::store_thread_unread_ids(store, s.channel_account_id, s.thread_id, std::nullopt);
    if (!found) return false;
    ids = std::move(*found);
  }
  for (const auto& id : ids)
    if (!hub::store_message_set_unread(store, id, s.channel_account_id, unread, now_ms())) return false;
  auto thread_count = hub::store_thread_unread_count(store, s.channel_account_id, s.thread_id);
  auto channel_count = hub::store_channel_unread_count(store, s.channel_account_id);
  return thread_count && channel_count;
}

// 2,000 new messages of account 0 as the ingest stores them, in batches of 50; answers the
// seconds taken, or what was stored when the cap stopped it.
struct PassResult {
  double seconds = 0;
  int stored = 0;
  double written_mb = 0;  // handed to write calls (log and checkpoints; /dev/shm counts no disk bytes)
};

// Bytes this process has passed to write calls so far.
std::uint64_t bytes_handed_to_writes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}
std::optional<PassResult> catch_up_pass(hub::SqliteHubStore& store, double cap_s, int round) {
  const std::string tag = fmt::format("new{}-", round);
  std::mt19937 rng(7);
  const auto start = Clock::now();
  const std::uint64_t written_before = bytes_handed_to_writes();
  PassResult result;
  for (int from = 0; from < 2000; from += 50) {
    std::vector<hub::CanonicalMessage> batch;
    for (int i = from; i < from + 50; ++i) {
      batch.push_back(make_message(0, i, 2 * kPerThread * 50, rng, tag));
      // New mail: newer than everything stored, as a pass brings it.
      batch.back().received_at_ms = kBaseMs + (20000000ull + static_cast<std::uint64_t>(round * 2000 + i)) * 1000;
    }
    std::vector<hub::rows::HeadTag> tags(batch.size());
    auto first = hub::store_transaction(store, [&](hub::StoreTxn& txn) -> std::expected<void, hub::HubError> {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        auto put = txn.message_upsert(batch[i], &tags[i]);
        if (!put) return std::unexpected(std::move(put.error()));
      }
      return {};
    });
    if (!first) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> threads;
    auto final_tx = hub::store_transaction(store, [&](hub::StoreTxn& txn) -> std::expected<void, hub::HubError> {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i].triage = ai::TriageRecord{};
        (void)txn.message_head_update(batch[i], tags[i]);
      }
      threads = hub::sync_mark_new_unread_held(txn, batch);
      return txn.sync_cursor_put("acct-00", fmt::format("uid:{}", from + 50), static_cast<std::int64_t>(now_ms()));
    });
    if (!final_tx) return std::nullopt;
    // The read-state event of every thread the batch marked.
    for (const auto& [account, thread] : threads) {
      if (!hub::store_thread_unread_count(store, account, thread)) return std::nullopt;
      if (!hub::store_channel_unread_count(store, account)) return std::nullopt;
    }
    result.stored = from + 50;
    result.seconds = ms_since(start) / 1000.0;
    result.written_mb = double(bytes_handed_to_writes() - written_before) / 1e6;
    if (result.seconds > cap_s) break;
  }
  return result;
}

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

// As the hub opens it: the whole-file check beside the first page.
std::expected<std::shared_ptr<hub::SqliteHubStore>, hub::HubError> open_store(const std::string& path) {
  auto key = bench_key();
  return hub::hub_store_open(path, hub::KeyView(key.data(), 32),
                             hub::StoreOpenOptions{hub::StoreCheck::beside_first_reads, {}});
}

void row(const char* what, double ms, double target = 0) {
  if (target > 0)
    fmt::print("  {:<34}{:10.2f} ms   {}\n", what, ms, ms >= 0 && ms <= target ? "(met)" : "(MISSED)");
  else
    fmt::print("  {:<34}{:10.2f} ms\n", what, ms);
}

int run_size(const Size& size, const std::filesystem::path& folder, double cap_s) {
  const std::string path = (folder / fmt::format("scale-{}.sqlite", size.name)).string();
  fmt::print("{}: {} account(s) of {} messages\n", size.name, size.accounts, size.per_account);
  auto store = open_store(path);
  if (!store) return fail(store.error().debug());
  if (!seed(**store, size)) return fail("seed");
  {
    auto db = (*store)->exec();
    (void)db->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
  }
  fmt::print("  file {:.0f} MB\n", double(std::filesystem::file_size(path)) / 1e6);

  const std::optional<std::string> acct = account_name(0);
  const std::optional<std::string> inbox = std::string("human_inbox");
  const std::optional<std::string> all;
  if (size.per_account >= 10000) {
    hub::SqliteHubStore& s = **store;
    row("first page, account inbox", median_ms(30, [&](int) { return answer_page(s, acct, inbox, std::nullopt); }), 10);
    const auto [c50, n50] = cursor_of_page(s, acct, inbox, 50);
    row(fmt::format("page {}, account inbox", n50).c_str(),
        median_ms(30, [&](int) { return answer_page(s, acct, inbox, c50); }), 10);
    row("first page, all accounts", median_ms(30, [&](int) { return answer_page(s, all, all, std::nullopt); }), 10);
    const auto [a50, m50] = cursor_of_page(s, all, all, 50);
    row(fmt::format("page {}, all accounts", m50).c_str(),
        median_ms(30, [&](int) { return answer_page(s, all, all, a50); }), 10);
    row("folder counts, account",
        median_ms(30, [&](int) { return hub::store_folder_counts(s, acct).has_value(); }), 10);
    row("folder counts, all accounts",
        median_ms(30, [&](int) { return hub::store_folder_counts(s, all).has_value(); }), 10);
    row("unread count, account",
        median_ms(30, [&](int) { return hub::store_channel_unread_count(s, *acct).has_value(); }), 10);

    std::vector<hub::ThreadSummary> threads;
    if (!answer_page(s, acct, std::nullopt, std::nullopt, nullptr, &threads)) return fail("threads");
    const int marks = std::min<int>(30, static_cast<int>(threads.size()));
    row("mark thread read", median_ms(marks, [&](int r) { return mark_thread(s, threads[r], false); }), 10);
    row("mark thread unread", median_ms(marks, [&](int r) { return mark_thread(s, threads[r], true); }), 10);

    store->reset();
    row("hub open to first page", median_ms(5, [&](int) {
          auto again = open_store(path);
          return again && answer_page(**again, acct, inbox, std::nullopt);
        }),
        300);
    store = open_store(path);
    if (!store) return fail(store.error().debug());
    const auto checked = Clock::now();
    (*store)->check_join();
    row("whole-file check beside it", ms_since(checked));
  }

  // The passes on this store, each beside one on a fresh store of 2,000 (the baseline) so that
  // both see the same load of the machine; the median of each.
  const bool baseline = size.per_account * size.accounts <= 2000;
  const std::string base_path = (folder / "scale-baseline.sqlite").string();
  std::vector<double> passes, base_passes, written, base_written;
  for (int round = 0; round < kPassRounds; ++round) {
    {
      auto base = open_store(base_path);
      if (!base || !seed(**base, Size{"2k", 1, 2000}, false)) return fail("seed the baseline");
      auto pass = catch_up_pass(**base, cap_s, round);
      if (!pass || pass->stored < 2000) return fail("baseline pass");
      base_passes.push_back(pass->seconds);
      base_written.push_back(pass->written_mb);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(base_path + suffix);
    if (baseline) continue;
    auto pass = catch_up_pass(**store, cap_s, round);
    if (!pass) return fail("catch-up pass");
    if (pass->stored < 2000) {
      fmt::print("  catch-up pass of 2,000: stopped after {:.1f} s at {} messages ({:.0f} msg/s)\n", pass->seconds,
                 pass->stored, pass->stored / pass->seconds);
      break;
    }
    passes.push_back(pass->seconds);
    written.push_back(pass->written_mb);
  }
  auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double base_median = median_of(base_passes);
  fmt::print("  catch-up pass of 2,000 on 2,000    {:10.2f} s    (baseline), {:.1f} MB written\n", base_median,
             median_of(base_written));
  if (!baseline && passes.size() == static_cast<std::size_t>(kPassRounds)) {
    const double ratio = median_of(passes) / base_median;
    fmt::print("  catch-up pass of 2,000            {:10.2f} s    {:.2f}x the baseline {}, {:.1f} MB written\n",
               median_of(passes), ratio, ratio <= 1.2 ? "(met)" : "(MISSED)", median_of(written));
  }
  std::fflush(stdout);

  if (size.per_account >= 10000) {
    // The same file as an earlier build left it: opened once with the upgrade, its progress shown.
    {
      auto db = (*store)->exec();
      if (!db->execute_batch("DROP TABLE folder_tally; DROP INDEX idx_thread_summary_account_place; "
                             "DROP INDEX idx_thread_summary_account; DROP INDEX idx_thread_summary_place; "
                             "DROP INDEX idx_thread_summary_recent; DROP INDEX idx_messages_external; "
                             "DROP INDEX idx_dispatch_locks_external;"))
        return fail("make an earlier build's store");
    }
    store->reset();
    auto key = bench_key();
    const auto upgrade = Clock::now();
    int reports = 0;
    store = hub::hub_store_open(path, hub::KeyView(key.data(), 32),
                                hub::StoreOpenOptions{hub::StoreCheck::beside_first_reads, [&](std::uint64_t ms) {
                                                        ++reports;
                                                        fmt::print("    (upgrade under way, {} s)\n", ms / 1000);
                                                      }});
    if (!store) return fail(store.error().debug());
    row(fmt::format("open of an earlier build's file ({} reports)", reports).c_str(), ms_since(upgrade));
    row("open to first page after it", median_ms(5, [&](int) {
          auto again = open_store(path);
          return again && answer_page(**again, acct, inbox, std::nullopt);
        }),
        300);
    (*store)->check_join();
  }

  std::fflush(stdout);
  store->reset();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names{"2k", "10k", "100k", "1M", "10x100k"};
  double cap_s = 300;
  std::filesystem::path folder = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                     : std::filesystem::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      names.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        names.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (arg == "--pass-cap" && i + 1 < argc) {
      cap_s = std::atof(argv[++i]);
    } else {
      folder = arg;
    }
  }
  folder /= fmt::format("pellacrest-mailbox-scale-{}", ::getpid());
  const pellacrest::bench::ScratchFolder scratch{folder};

  for (const auto& name : names) {
    auto size = size_of(name);
    if (!size) return fail("unknown size " + name);
    if (int rc = run_size(*size, folder, cap_s); rc != 0) return rc;
  }
  return 0;
}
