// Timed driver of the everyday mail operations against mailbox size through the real sync
// path: a real Dovecot (tests/peers/dovecot.sh, TLS on 127.0.0.1) holding N + 32,000 messages
// of one account in one folder (written straight into its Maildir: threads of four, a few lines
// of text each), and a hub opened from its data folder as the program opens it (file key
// store, vault, store; the data folder on /dev/shm unless given). The account's background sync
// passes (up to 40 batches of 50: 2,000 messages) bring the folder in from its start, every
// message left unread; each pass is timed. At N stored, the hub's own operations as the
// commands answer them, medians of warm runs:
//   first page / page 50 of the account's biggest folder (page 50 follows the cursors of the
//     49 before it, untimed; the last full page when there are fewer);
//   folder counts; unread count (the read-state event's counts of a thread and the account);
//   mark read: a thread of the first page read; mark unread: its oldest message unread again
//     (so everything stays unread), on 30 threads;
//   hub open to the first page answered (hub_open of the folder, the whole-file check beside
//     the page; its time is shown too).
// Then, on the reopened hub once its check is over and one pass has warmed its connection, five
// passes from N stored, each beside one from 2,000 stored on a hub of its own (a fresh data
// folder caught up to 2,000 by one untimed pass), so that both see the same load of the machine;
// medians of five, by wall time and by the process's CPU time. Each small hub reads a stretch of
// the same folder that nobody read before, as the passes from N stored do: Dovecot serves a
// message it has served before for less (some 0.08 s of its CPU a pass).
// Targets as the seeded bench (bench/mailbox_scale_bench.cpp): pages, counts and marks <= 10 ms;
// open <= 300 ms; the pass at N stored <= 1.2x the pass at 2,000.
//
// Usage: bench_mailbox_sync_bench [--messages N (a multiple of 2,000 from 8,000; default 100000)] [folder]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/mail_words.hpp"
#include "bench/scratch_folder.hpp"
#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "hub/email/email_sync.hpp"
#include "hub/email/mail_lists.hpp"
#include "hub/email/read_state.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_open.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/vault/vault.hpp"
#include "platform/keystore/file_key_store.hpp"
#include "platform/keystore/master_key.hpp"
#include "tests/support/dovecot_maildir.hpp"

namespace {

using namespace pellacrest;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kAccount = "ch_01JBENCHSYNCSCALE000000000";
constexpr const char* kFolder = "Scale";
constexpr std::uint32_t kUidValidity = 7100;
constexpr std::uint32_t kPass = 2000;
constexpr int kPerThread = 4;
constexpr int kRounds = 5;  // timed passes on each side
// Beyond N: the warming pass and the timed passes from N stored, then the small hubs' stretches
// (2,000 caught up and 2,000 timed each).
constexpr std::uint32_t kBigBeyond = (1 + kRounds) * kPass;
constexpr std::uint32_t kSmallStretch = 2 * kPass;
constexpr std::uint32_t kBeyond = kBigBeyond + kRounds * kSmallStretch;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Thrown, so the Dovecot and the scratch folder go on the way out.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

const char* const kWords[] = {"your",   "account", "meeting", "invoice", "project", "update", "tomorrow",
                              "the",    "and",     "please",  "report",  "thanks",  "review", "draft",
                              "budget", "notes",   "call",    "plan",    "team",    "week"};

// Message uid of threads of kPerThread consecutive uids: each pass brings 500 new threads, the
// first pass and the last alike. Plain text from a person to alice, so triage keeps most of it
// in the inbox.
std::string thread_message(std::uint32_t uid, std::int64_t date_s) {
  std::mt19937 rng(uid);
  const std::uint32_t thread = (uid - 1) / kPerThread;
  const std::uint32_t root = thread * kPerThread + 1;
  std::string head = fmt::format(
      "From: Person {0} <person{0}@example.org>\r\nTo: Alice <alice@example.com>\r\nSubject: {1}topic {2}\r\n"
      "Date: {3}\r\nMessage-ID: <m-{4}@example.org>\r\nMIME-Version: 1.0\r\n",
      thread % 300, uid == root ? "" : "Re: ", thread, testing::rfc822_date(date_s), uid);
  if (uid != root) {
    head += fmt::format("In-Reply-To: <m-{}@example.org>\r\nReferences: <m-{}@example.org>", uid - 1, root);
    for (std::uint32_t r = root + 1; r < uid; ++r) head += fmt::format(" <m-{}@example.org>", r);
    head += "\r\n";
  }
  const std::string text = bench::mail_words(rng, 300 + rng() % 900, kWords);
  return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n";
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Pass {
  double wall = 0;
  double cpu = 0;
};

// Events go out as the window's link sends them: serialized.
struct SerializingNotifier final : hub::HubNotifier {
  std::size_t bytes = 0;
  void send(std::string_view, Json payload) override { bytes += payload.dump().size(); }
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Run>
double median_ms(int runs, Run&& run) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto t = Clock::now();
    run(r);
    times.push_back(ms_since(t));
  }
  return median_of(std::move(times));
}

void row(const std::string& what, double ms, double target = 0) {
  if (target > 0)
    fmt::print("  {:<40}{:10.2f} ms   {}\n", what, ms, ms <= target ? "(met)" : "(MISSED)");
  else
    fmt::print("  {:<40}{:10.2f} ms\n", what, ms);
  std::fflush(stdout);
}

class Bench {
 public:
  Bench(const testing::Dovecot& dovecot, fs::path home) : dovecot_(dovecot), home_(std::move(home)) {
    auto keys = platform::master_key_config_default("bz_local", home_ / "hub.key",
                                                    std::make_unique<platform::FileKeyStore>(home_ / "keys"));
    if (!keys) fail("the file key store cannot be set up");
    keys_ = std::move(*keys);
  }
  ~Bench() { close(); }

  fs::path store_path() const { return home_ / "hub" / std::string(hub::hub_store_file_name); }

  // hub_open of the data folder; answers when the first page was answered.
  void open() {
    hub::HubStartParams params;
    params.workspace_id = "bz_local";
    params.device_id = "dv_bench";
    state_ = hub::hub_open(runtime_, home_ / "hub", *keys_, params);
    if (!state_) fail("hub open answered no state");
    if (state_->start_failure) fail("hub open: " + state_->start_failure->message);
    hub::hub_set_notifier(*state_, notifier_);
  }

  void close() {
    if (!state_) return;
    hub::runtime_abort_all_tasks(*state_);
    hub::hub_shutdown(*state_);
    state_.reset();
  }

  // The account as a connected one: its secret in the vault, its record, the connector trusting
  // the test CA, the real sync pass.
  void connect() {
    std::string secret = R"({"imapPassword":"secret","smtp":{"mode":"sameAsImap"}})";
    if (!hub::channel_secret_put_json(**state_->vault.lock_ignoring_poison(), kAccount, secret)) fail("vault");
    (*hub::hub_channels_write(*state_))[kAccount] =
        Json{{"channelAccountId", kAccount}, {"kind", "email_imap"}, {"senderAddress", "alice@example.com"}};
    connectors::ConnectorConfig c;
    c.imap = connectors::imap_session_config(kAccount, "127.0.0.1", dovecot_.imaps_port,
                                             connectors::MailCredentials::password("alice", "secret"),
                                             connectors::ImapSecurity::implicit_tls);
    c.imap.extra_ca_pem = dovecot_.ca_pem;
    c.imap.timeout_ms = 60000;
    c.imap.folder = kFolder;
    hub::email_sync_install(*state_);
    hub::channel_connector_install(*state_, std::make_shared<connectors::EmailConnector>(std::move(c)));
  }

  // As after the first sync of the folder up to `last_uid`: the passes catch up from there.
  void start_cursor(std::uint32_t last_uid = 0) {
    const std::string cursor = fmt::format("uidvalidity={};last_uid={}", kUidValidity, last_uid);
    if (!hub::store_sync_cursor_put(*state_->store, kAccount, cursor, core::now_unix_ms())) fail("cursor");
  }

  std::uint32_t last_uid() {
    auto cursor = hub::store_sync_cursor_get(*state_->store, kAccount);
    if (!cursor || !*cursor) return 0;
    const auto at = (*cursor)->find("last_uid=");
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul((*cursor)->substr(at + 9)));
  }

  // One background pass: its wall seconds and the CPU seconds of this process (every thread),
  // which what else runs on the machine changes less.
  Pass pass() {
    const auto start = Clock::now();
    const double cpu = cpu_seconds();
    auto done = runtime_.block_on(hub::email_sync_task(state_, kAccount));
    if (!done) fail("sync pass: " + done.error().message);
    return Pass{ms_since(start) / 1000.0, cpu_seconds() - cpu};
  }

  Json call(core::Task<hub::CommandResult> (*op)(hub::HubStateHandle, Json), Json args) {
    auto out = runtime_.block_on(op(state_, std::move(args)));
    if (!out) fail(fmt::format("command: {} {}", out.error().code, out.error().message));
    return std::move(*out);
  }

  Json page(const std::string& place, const Json& cursor = nullptr) {
    Json args{{"channelAccountId", kAccount}, {"destination", place}, {"limit", 50}};
    if (!cursor.is_null()) args["cursor"] = cursor;
    return call(&hub::list_threads, std::move(args));
  }

  hub::HubState& state() { return *state_; }

 private:
  const testing::Dovecot& dovecot_;
  fs::path home_;
  core::Runtime runtime_{core::Runtime::Options{2, 4}};
  std::unique_ptr<platform::MasterKeySource> keys_;
  std::shared_ptr<SerializingNotifier> notifier_ = std::make_shared<SerializingNotifier>();
  hub::HubStateHandle state_;
};

// The folder holding the most threads, by the answer's folder counts.
std::string biggest_folder(const Json& folders) {
  std::string best = "human_inbox";
  std::uint64_t most = 0;
  for (const auto& [place, entry] : folders.items()) {
    if (entry["threads"].get<std::uint64_t>() > most) {
      most = entry["threads"].get<std::uint64_t>();
      best = place;
    }
  }
  return best;
}

void measure_at_size(Bench& bench, std::uint32_t stored) {
  fmt::print("at {} stored (store file {:.0f} MB):\n", stored, double(fs::file_size(bench.store_path())) / 1e6);
  const Json counts = bench.call(&hub::folder_counts, Json{{"channelAccountId", kAccount}});
  fmt::print("  folders: {}\n", counts["folders"].dump());
  const std::string place = biggest_folder(counts["folders"]);

  row("first page, " + place, median_ms(60, [&](int) { (void)bench.page(place); }), 10);
  Json cursor = nullptr;
  int number = 1;
  for (; number < 50; ++number) {
    Json next = bench.page(place, cursor);
    if (next["cursor"].is_null()) break;
    const Json after = bench.page(place, next["cursor"]);
    if (after["threads"].size() < 50) break;
    cursor = next["cursor"];
  }
  row(fmt::format("page {}, {}", number, place), median_ms(60, [&](int) { (void)bench.page(place, cursor); }), 10);
  row("folder counts, account",
      median_ms(60, [&](int) { (void)bench.call(&hub::folder_counts, Json{{"channelAccountId", kAccount}}); }), 10);

  const Json first = bench.page(place);
  std::vector<std::string> threads;
  for (const auto& t : first["threads"]) threads.push_back(t["threadId"].get<std::string>());
  const std::string thread_id = threads.front().substr(threads.front().find(':') + 1);
  row("unread count (read-state counts)",
      median_ms(60, [&](int) { (void)hub::read_state_json(bench.state(), kAccount, thread_id); }), 10);

  const int marks = std::min<int>(30, static_cast<int>(threads.size()));
  std::vector<double> read_ms, unread_ms;
  for (int i = 0; i < marks; ++i) {
    auto t = Clock::now();
    const Json read = bench.call(&hub::mark_thread_read, Json{{"channelAccountId", kAccount}, {"threadKey", threads[i]}});
    read_ms.push_back(ms_since(t));
    // Oldest first: the thread's first message is where unread starts again.
    const Json all = bench.call(&hub::list_messages, Json{{"threadId", threads[i]}});
    t = Clock::now();
    const Json unread = bench.call(&hub::mark_message_unread, Json{{"channelAccountId", kAccount},
                                                                    {"messageId", all["messages"][0]["id"]}});
    unread_ms.push_back(ms_since(t));
    if (read["changed"] != unread["changed"]) fail("mark unread did not undo mark read");
  }
  row("mark thread read", median_of(read_ms), 10);
  row("mark thread unread again", median_of(unread_ms), 10);

  bench.close();
  std::vector<double> opens;
  for (int r = 0; r < 5; ++r) {
    const auto t = Clock::now();
    bench.open();
    (void)bench.page(place);
    opens.push_back(ms_since(t));
    if (r + 1 < 5) bench.close();
  }
  row("hub open to the first page", median_of(opens), 300);
  const auto t = Clock::now();
  bench.state().store->check_join();
  row("whole-file check beside it", ms_since(t));
  bench.connect();
}

int run(int argc, char** argv) {
  std::uint32_t messages = 100000;
  fs::path folder = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--messages" && i + 1 < argc) {
      messages = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else {
      folder = arg;
    }
  }
  if (messages < 4 * kPass || messages % kPass != 0) fail("--messages must be a multiple of 2,000 from 8,000");
  if (!testing::Dovecot::installed()) fail("needs Dovecot (/usr/sbin/dovecot, package dovecot-imapd)");

  testing::Dovecot dovecot;
  dovecot.start();
  if (!dovecot.running) fail("tests/peers/dovecot.sh failed to start Dovecot");
  struct StopDovecot {
    testing::Dovecot& d;
    ~StopDovecot() { d.stop(); }
  } stop_dovecot{dovecot};

  auto t = Clock::now();
  testing::seed_folder(dovecot, kFolder, messages + kBeyond, kUidValidity, thread_message);
  fmt::print("Dovecot folder of {} messages written in {:.1f} s\n", messages + kBeyond, ms_since(t) / 1000.0);
  std::fflush(stdout);

  folder /= fmt::format("pellacrest-mailbox-sync-{}", ::getpid());
  const bench::ScratchFolder scratch{folder};
  Bench bench(dovecot, folder);
  bench.open();
  bench.connect();
  bench.start_cursor();

  // The catch-up up to N stored, pass by pass.
  std::vector<Pass> passes;
  const auto catch_up = Clock::now();
  while (bench.last_uid() < messages) {
    const std::uint32_t before = bench.last_uid();
    const Pass p = bench.pass();
    const std::uint32_t after = bench.last_uid();
    if (after <= before) fail("a pass brought nothing in");
    passes.push_back(p);
    fmt::print("  pass at {:>6} stored: {:>5} messages in {:6.2f} s ({:6.0f} msg/s), {:6.2f} CPU s\n", before,
               after - before, p.wall, (after - before) / p.wall, p.cpu);
    std::fflush(stdout);
  }
  const double caught = ms_since(catch_up) / 1000.0;
  fmt::print("catch-up of {} messages: {:.1f} s ({:.0f} msg/s)\n", messages, caught, messages / caught);

  measure_at_size(bench, bench.last_uid());

  // Passes from N stored, each beside one from 2,000 stored on a hub of its own.
  const Pass warm = bench.pass();
  fmt::print("  pass at {:>6} stored: {:6.2f} s, {:6.2f} CPU s (the first after the hub open, untimed)\n", messages,
             warm.wall, warm.cpu);
  std::vector<Pass> from_2k, from_n;
  for (int k = 0; k < kRounds; ++k) {
    {
      const bench::ScratchFolder small_home{folder.string() + fmt::format("-small{}", k)};
      Bench small(dovecot, small_home.path);
      small.open();
      small.connect();
      const std::uint32_t stretch = messages + kBigBeyond + static_cast<std::uint32_t>(k) * kSmallStretch;
      small.start_cursor(stretch);
      (void)small.pass();
      if (small.last_uid() != stretch + kPass) fail("the small hub's first pass did not bring 2,000");
      from_2k.push_back(small.pass());
      if (small.last_uid() != stretch + 2 * kPass) fail("a pass from 2,000 stored did not bring 2,000");
    }
    const std::uint32_t before = bench.last_uid();
    from_n.push_back(bench.pass());
    if (bench.last_uid() != before + kPass) fail("a pass from N stored did not bring 2,000");
    fmt::print("  round {}: pass at 2,000 stored {:5.2f} s, {:5.2f} CPU s; at {:>6} stored {:5.2f} s, {:5.2f} CPU s\n",
               k + 1, from_2k.back().wall, from_2k.back().cpu, before, from_n.back().wall, from_n.back().cpu);
    std::fflush(stdout);
  }
  for (double Pass::*figure : {&Pass::wall, &Pass::cpu}) {
    std::vector<double> small_side, big_side;
    for (const Pass& p : from_2k) small_side.push_back(p.*figure);
    for (const Pass& p : from_n) big_side.push_back(p.*figure);
    const double ratio = median_of(big_side) / median_of(small_side);
    fmt::print("catch-up pass of 2,000, {}, medians of {}: from 2,000 stored {:.2f} s, from {} stored {:.2f} s: "
               "{:.2f}x {}\n",
               figure == &Pass::wall ? "wall" : "CPU", kRounds, median_of(small_side), messages, median_of(big_side),
               ratio, ratio <= 1.2 ? "(met)" : "(MISSED)");
  }
  bench.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mailbox_sync_bench: %s\n", e.what());
    return 1;
  }
}
