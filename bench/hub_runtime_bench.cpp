// Timed driver of the e-mail ingest against a real Dovecot (tests/peers/dovecot.sh) over TLS: a
// catch-up of 5,000 messages of 2 to 50 KB (plain text, HTML, attachments) delivered after the
// first sync (the passes start from the cursor a first sync of the empty folder leaves), worked
// off in passes back to back until `more` is false:
//   (a) the connector alone: EmailConnector::sync passes, the cursor in memory, nothing stored
//       (fetch and parse);
//   (b) the whole ingest: ingest_batch until no more is waiting, into a fresh store with the
//       decision slot off (records, heuristic triage, trace, cursor; a commit per chunk of 50
//       as the pass hands it on, and one per batch at its end),
//       each batch starting the next one's fetch as the sync pass does;
//   mbsync (isync) with its defaults pulling the same folder into a fresh Maildir.
// Alternated in one run, in rounds (5 unless PELLACREST_BENCH_ROUNDS says): a, b with the store
// on /dev/shm, b with the store on the Maildir's disk, mbsync with its defaults, mbsync with
// "FSync no", then a and b (on /dev/shm) through a relay adding 5 ms each way. Then the peak RSS
// (VmHWM) of b over 2,000 and over 10,000 messages, and over 5,000 in one pass (a backfill batch
// of 5,000, handed on in chunks) against passes of 50, each in a process of its own, beside the
// peak of what was live in malloc and what its arenas still hold afterwards; once with malloc's
// defaults, once with the program's M_ARENA_MAX. The bytes each side sends to storage are the
// kernel's count
// (write_bytes of /proc/self/io, reaped children included; /dev/shm writes none).
// Prints messages/s of every run, the medians, the ratios and whether each target is met.
//
// Usage: bench_hub_runtime_bench [disk folder]   (default: beside the Maildir)
//        bench_hub_runtime_bench --rss N [PASS]   (one RSS process: prints "VmHWM <kB> ...")

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ai/provider/translators.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "bench/delay_relay.hpp"
#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/hub_config.hpp"
#include "core/runtime.hpp"
#include "hub/orchestrator/hub.hpp"
#include "hub/orchestrator/ingest_batch.hpp"
#include "hub/store/hub_store_port.hpp"
#include "hub/store/message_store.hpp"
#include "tests/support/dovecot_maildir.hpp"

namespace {

using namespace pellacrest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kMessages = 5000;
constexpr std::uint32_t kUidValidity = 7000;
constexpr const char* kAccount = "acct-bench";
constexpr const char* kFolder = "Bench";
const std::string kStartCursor = fmt::format("uidvalidity={};last_uid=0", kUidValidity);

long status_kb(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  long kb = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::string_view(line).starts_with(key)) kb = std::atol(line + std::strlen(key));
  }
  std::fclose(f);
  return kb;
}

// Bytes this process (and the children it reaped) caused to be sent to storage.
std::uint64_t storage_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

// Ordinary words of mail, those a credential-request check looks for among them.
std::string words(std::mt19937& rng, std::size_t bytes) {
  static const char* kWords[] = {"hub",     "mail",    "thread",  "reply",  "order",    "invoice", "meeting",
                                 "project", "update",  "please",  "thanks", "schedule", "report",  "customer",
                                 "team",    "your",    "account", "card",   "details",  "code",    "our"};
  std::string out;
  std::size_t line = 0;
  while (out.size() < bytes) {
    const char* w = kWords[rng() % std::size(kWords)];
    out += w;
    line += std::strlen(w) + 1;
    if (line > 70) {
      out += "\r\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

// Plain text, HTML with a text part, or text with a base64 attachment, by uid; 2 to 50 KB.
std::string bench_message(std::uint32_t uid, std::int64_t date_s) {
  std::mt19937 rng(uid);
  const std::size_t size = 2048 + rng() % (48 * 1024);
  const std::string head = fmt::format(
      "From: Sender {0} <sender{1}@example.com>\r\nTo: alice@example.com\r\nSubject: bench message {0}\r\n"
      "Date: {2}\r\nMessage-ID: <bench-{0}@example.com>\r\nMIME-Version: 1.0\r\n",
      uid, uid % 300, testing::rfc822_date(date_s));
  switch (uid % 3) {
    case 0:
      return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + words(rng, size) + "\r\n";
    case 1: {
      const std::string text = words(rng, size / 3);
      std::string html = "<html><body><h1>Bench " + std::to_string(uid) + "</h1>";
      while (html.size() < size * 2 / 3) html += "<p>" + words(rng, 300) + " <a href=\"https://example.com/x\">link</a></p>\r\n";
      html += "</body></html>";
      return head + "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n--b1\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n--b1\r\n"
                    "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--b1--\r\n";
    }
    default: {
      core::Bytes blob(size * 3 / 4);
      for (auto& b : blob) b = static_cast<std::uint8_t>(rng());
      std::string encoded = core::base64_encode(blob);
      std::string wrapped;
      for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
      return head + "Content-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n--b2\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\nSee the attached file.\r\n--b2\r\n"
                    "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
                    "Content-Disposition: attachment; filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             wrapped + "--b2--\r\n";
    }
  }
}

connectors::ConnectorConfig config_for(const testing::Dovecot& d, std::uint16_t port) {
  connectors::ConnectorConfig c;
  c.imap = connectors::imap_session_config(kAccount, "127.0.0.1", port,
                                           connectors::MailCredentials::password("alice", "secret"),
                                           connectors::ImapSecurity::implicit_tls);
  c.imap.extra_ca_pem = d.ca_pem;
  c.imap.timeout_ms = 30000;
  c.imap.folder = kFolder;
  return c;
}

struct Run {
  double seconds = 0;
  std::uint64_t messages = 0;
  std::uint64_t written = 0;  // bytes to storage
  double rate() const { return seconds > 0 ? static_cast<double>(messages) / seconds : 0; }
};

core::Task<std::uint64_t> connector_only(connectors::EmailConnector& connector) {
  std::uint64_t n = 0;
  std::optional<std::string> cursor = kStartCursor;
  for (;;) {
    auto sync = connector.sync(cursor);
    auto batch = co_await std::move(sync);
    if (!batch) {
      fmt::print(stderr, "connector pass failed: {}\n", batch.error().display());
      co_return n;
    }
    n += batch->messages.size();
    cursor = batch->cursor;
    if (!batch->more) co_return n;
  }
}

Run run_a(core::Runtime& runtime, const connectors::ConnectorConfig& config) {
  connectors::EmailConnector connector(config);
  const auto start = Clock::now();
  Run r;
  r.messages = runtime.block_on(connector_only(connector));
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// As the sync pass runs it: each batch starts the next one's fetch.
core::Task<std::uint64_t> ingest_all(std::shared_ptr<hub::Hub> hub) {
  std::uint64_t n = 0;
  hub::IngestAhead ahead;
  for (;;) {
    hub::IngestBatchRequest request;
    request.channel_account_id = kAccount;
    request.now_ms = core::now_unix_ms();
    request.ahead = &ahead;
    // PELLACREST_BENCH_NO_AHEAD=1 measures the batches one after the other.
    request.fetch_next = std::getenv("PELLACREST_BENCH_NO_AHEAD") == nullptr;
    auto batch = co_await hub::ingest_batch(hub, std::move(request));
    if (!batch) {
      fmt::print(stderr, "ingest batch failed: {}\n", batch.error().display());
      co_return n;
    }
    n += batch->stored.size();
    if (!batch->has_more) co_return n;
  }
}

void remove_store(const std::filesystem::path& folder) {
  const std::string base = (folder / std::string(hub::hub_store_file_name)).string();
  std::error_code ec;
  for (const char* tail : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(base + tail, ec);
}

// A fresh store in folder, the connector registered on the hub, the default AI settings (both
// slots off), the first sync's cursor stored; then ingest batches until no more is waiting.
Run run_b(core::Runtime& runtime, const connectors::ConnectorConfig& config, const std::filesystem::path& folder,
          bool show_tables = false) {
  std::filesystem::create_directories(folder);
  remove_store(folder);
  const std::uint64_t written_before = storage_bytes();
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto store = hub::hub_store_open((folder / std::string(hub::hub_store_file_name)).string(), hub::KeyView(key));
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().display());
    std::exit(1);
  }
  auto port = std::make_shared<hub::SqliteHubStorePort>(*store);
  auto engines = ai::build_ai_engines(ai::ai_runtime_default(), runtime, ai::ai_endpoints_published());
  if (!engines) {
    fmt::print(stderr, "AI engines could not be built\n");
    std::exit(1);
  }
  auto connector = std::make_shared<connectors::EmailConnector>(config);
  auto hub = hub::hub_builder_build(hub::hub_builder_add_connector(
      hub::hub_builder_with_ai(hub::hub_builder_new(core::HubConfig::create("bz_local", "dev-bench", 1), port), *engines),
      connector));
  (void)port->put_sync_cursor(kAccount, kStartCursor, 0);

  const auto start = Clock::now();
  Run r;
  r.messages = runtime.block_on(ingest_all(hub));
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (show_tables) {
    // What each table and index of the store takes, from SQLite's own page accounting.
    auto db = (*store)->exec();
    auto st = db->prepare("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC LIMIT 8");
    if (st) {
      std::string line;
      while (st->step().value_or(false)) line += fmt::format(" {} {:.1f} MB;", st->column_text(0), st->column_int64(1) / 1048576.0);
      fmt::print("  store pages:{}\n", line);
    }
  }
  hub.reset();
  connector.reset();
  port.reset();
  store->reset();  // its last checkpoint counts too
  r.written = storage_bytes() - written_before;
  remove_store(folder);
  return r;
}

std::size_t files_in(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return 0;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

// mbsync with its defaults into a fresh Maildir under work.
// It matches the certificate by DNS name only, hence localhost.
Run run_mbsync(const testing::Dovecot& d, const std::filesystem::path& work, bool fsync) {
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  // A fresh, empty Maildir folder for it to fill.
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(work / "near" / kFolder / sub);
  const std::filesystem::path ca = work / "ca.pem";
  std::ofstream(ca) << d.ca_pem;
  std::ofstream(work / "mbsyncrc") << (fsync ? "" : "FSync no\n\n") << fmt::format(
      "IMAPAccount bench\nHost localhost\nPort {}\nUser alice\nPass secret\nSSLType IMAPS\nCertificateFile {}\n\n"
      "IMAPStore far\nAccount bench\n\nMaildirStore near\nPath {}/\n\n"
      "Channel bench\nFar :far:{}\nNear :near:{}\n",
      d.imaps_port, ca.string(), (work / "near").string(), kFolder, kFolder);
  // Its sync state goes under HOME (~/.mbsync/): a HOME of its own starts it afresh each time.
  const std::string command = fmt::format("HOME={} mbsync -q -c {} bench > {} 2>&1", work.string(),
                                          (work / "mbsyncrc").string(), (work / "mbsync.log").string());
  const std::uint64_t written_before = storage_bytes();
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.written = storage_bytes() - written_before;
  r.messages = files_in(work / "near" / kFolder / "cur") + files_in(work / "near" / kFolder / "new");
  if (rc != 0) fmt::print(stderr, "mbsync failed ({}): {}\n", rc, testing::read_whole_file(work / "mbsync.log"));
  std::filesystem::remove_all(work, ec);
  return r;
}

bool start_seeded(testing::Dovecot& dovecot, std::uint32_t messages) {
  if (!testing::Dovecot::installed()) {
    fmt::print(stderr, "needs Dovecot (/usr/sbin/dovecot, package dovecot-imapd)\n");
    return false;
  }
  dovecot.start();
  if (!dovecot.running) {
    fmt::print(stderr, "tests/peers/dovecot.sh failed to start Dovecot\n");
    return false;
  }
  testing::seed_folder(dovecot, kFolder, messages, kUidValidity, bench_message);
  return true;
}

// One process of its own: b over `messages` in passes of `pass`, the peak counted from just
// before the ingest.
int rss_process(std::uint32_t messages, std::uint64_t pass) {
  // The program's own start limits the arenas (app/main.cpp); the bench asks for the same here.
  if (const char* arenas = std::getenv("PELLACREST_BENCH_ARENA_MAX"); arenas != nullptr && std::atoi(arenas) > 0)
    mallopt(M_ARENA_MAX, std::atoi(arenas));
  testing::Dovecot dovecot;
  if (!start_seeded(dovecot, messages)) return 1;
  core::Runtime runtime(core::Runtime::Options{2, 2});
  const std::filesystem::path folder = fmt::format("/dev/shm/pellacrest-bench-rss-{}", getpid());
  // "5" resets the peak to the current size: seeding and start-up are not counted.
  std::ofstream("/proc/self/clear_refs") << "5";
  // What malloc holds against what is live tells a leak from memory kept by its arenas.
  std::atomic<bool> sampling{true};
  std::size_t peak_live = 0;
  std::thread sampler([&] {
    while (sampling) {
      const struct mallinfo2 m = mallinfo2();
      peak_live = std::max(peak_live, m.uordblks + m.hblkhd);
      std::this_thread::sleep_for(10ms);
    }
  });
  connectors::ConnectorConfig config = config_for(dovecot, dovecot.imaps_port);
  if (pass > 0) config.imap.backfill_batch = pass;
  Run r = run_b(runtime, config, folder);
  sampling = false;
  sampler.join();
  const struct mallinfo2 after = mallinfo2();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  fmt::print("VmHWM {} messages {} at {:.1f} msg/s, malloc peak live {} kB, after: held {} kB, live {} kB\n",
             status_kb("VmHWM:"), r.messages, r.rate(), peak_live / 1024, (after.arena + after.hblkhd) / 1024,
             (after.uordblks + after.hblkhd) / 1024);
  dovecot.stop();
  return r.messages == messages ? 0 : 1;
}

long rss_of_child(std::uint32_t messages, std::uint64_t pass = 0, int arena_max = 0) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  const std::string arenas = arena_max > 0 ? fmt::format("PELLACREST_BENCH_ARENA_MAX={} ", arena_max) : "";
  std::FILE* p = popen(fmt::format("{}{} --rss {} {}", arenas, exe, messages, pass).c_str(), "r");
  if (p == nullptr) return -1;
  long kb = -1;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::string_view(line).starts_with("VmHWM ")) {
      kb = std::atol(line + 6);
      fmt::print("  {}", line);
    }
  }
  return pclose(p) == 0 ? kb : -1;
}

template <class F>
double median_of(const std::vector<Run>& runs, F figure) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(static_cast<double>(figure(r)));
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double median_rate(const std::vector<Run>& runs) { return median_of(runs, [](const Run& r) { return r.rate(); }); }
double median_written(const std::vector<Run>& runs) { return median_of(runs, [](const Run& r) { return r.written; }); }

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--rss") {
    return rss_process(static_cast<std::uint32_t>(std::atol(argv[2])),
                       argc > 3 ? static_cast<std::uint64_t>(std::atoll(argv[3])) : 0);
  }

  testing::Dovecot dovecot;
  const auto seed_start = Clock::now();
  if (!start_seeded(dovecot, kMessages)) return 1;
  std::uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dovecot.maildir() / ".Bench" / "cur")) bytes += e.file_size();
  fmt::print("mailbox: {} messages, {:.1f} MB, seeded in {:.1f} s\n", kMessages, bytes / 1048576.0,
             std::chrono::duration<double>(Clock::now() - seed_start).count());
  const std::filesystem::path disk = argc > 1 ? std::filesystem::path(argv[1]) / "bench-store" : dovecot.dir / "store";
  const std::filesystem::path shm = fmt::format("/dev/shm/pellacrest-bench-{}", getpid());
  const bool have_mbsync = std::system("command -v mbsync >/dev/null 2>&1") == 0;
  if (!have_mbsync) fmt::print("mbsync missing (package isync): no comparison\n");
  const char* rounds_env = std::getenv("PELLACREST_BENCH_ROUNDS");
  const int rounds = rounds_env != nullptr && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : 5;

  core::Runtime runtime(core::Runtime::Options{2, 2});
  const connectors::ConnectorConfig direct = config_for(dovecot, dovecot.imaps_port);
  bench::DelayRelay relay(dovecot.imaps_port, 5ms);
  const connectors::ConnectorConfig far = config_for(dovecot, relay.port());
  std::vector<Run> a, b_shm, b_disk, mbsync, mbsync_nofsync, relay_a, relay_b;
  auto show = [](std::string_view what, const Run& r) {
    fmt::print("  {:<40} {:>5} messages in {:6.2f} s = {:7.1f} msg/s, {:7.1f} MB written\n", what, r.messages,
               r.seconds, r.rate(), r.written / 1048576.0);
  };
  for (int round = 0; round < rounds; ++round) {
    fmt::print("round {}\n", round + 1);
    a.push_back(run_a(runtime, direct));
    show("(a) connector passes", a.back());
    b_shm.push_back(run_b(runtime, direct, shm));
    show("(b) ingest, store on /dev/shm", b_shm.back());
    b_disk.push_back(run_b(runtime, direct, disk, round == 0));
    show("(b) ingest, store on disk", b_disk.back());
    if (have_mbsync) {
      Run pulled = run_mbsync(dovecot, dovecot.dir / "mbsync", true);
      show("mbsync defaults into a fresh Maildir", pulled);
      if (pulled.messages == kMessages) mbsync.push_back(pulled);
      Run quick = run_mbsync(dovecot, dovecot.dir / "mbsync", false);
      show("mbsync FSync no", quick);
      if (quick.messages == kMessages) mbsync_nofsync.push_back(quick);
    }
    relay_a.push_back(run_a(runtime, far));
    show("(a) through the 5 ms relay", relay_a.back());
    relay_b.push_back(run_b(runtime, far, shm));
    show("(b) through the 5 ms relay, /dev/shm", relay_b.back());
  }
  relay.stop();
  std::error_code ec;
  std::filesystem::remove_all(shm, ec);
  std::filesystem::remove_all(disk, ec);
  runtime.stop();
  dovecot.stop();

  struct RssRows {
    long k2, k10, passes, one_pass;
  };
  // With malloc's defaults, then with the two arenas the program sets at start.
  RssRows rss[2];
  for (int arenas : {0, 2}) {
    fmt::print("peak RSS, {}\n", arenas == 0 ? "malloc defaults" : "M_ARENA_MAX 2 as the program sets it");
    rss[arenas == 0 ? 0 : 1] = RssRows{rss_of_child(2000, 0, arenas), rss_of_child(10000, 0, arenas),
                                       rss_of_child(kMessages, 0, arenas), rss_of_child(kMessages, kMessages, arenas)};
  }

  const double ma = median_rate(a);
  const double mb_shm = median_rate(b_shm);
  const double mb_disk = median_rate(b_disk);
  const double mm = median_rate(mbsync);
  const double mq = median_rate(mbsync_nofsync);
  fmt::print("medians of {} rounds, msg/s: (a) {:.1f}, (b) /dev/shm {:.1f}, (b) disk {:.1f}, mbsync {:.1f}, "
             "mbsync FSync no {:.1f}\n",
             rounds, ma, mb_shm, mb_disk, mm, mq);
  if (mm > 0) {
    fmt::print("(b) disk / mbsync      {:.2f} (target >= 1.0: {})\n", mb_disk / mm, verdict(mb_disk >= mm));
    fmt::print("(b) /dev/shm / mbsync  {:.2f} (target >= 1.2: {})\n", mb_shm / mm, verdict(mb_shm >= 1.2 * mm));
    fmt::print("(a) / mbsync           {:.2f} (target >= 1.5: {})\n", ma / mm, verdict(ma >= 1.5 * mm));
    if (mq > 0) fmt::print("(b) disk / mbsync FSync no {:.2f}\n", mb_disk / mq);
    const double wb = median_written(b_disk);
    const double wm = median_written(mbsync);
    fmt::print("bytes written (medians): (b) disk {:.1f} MB, mbsync {:.1f} MB, mbsync FSync no {:.1f} MB: "
               "{:.2f} of mbsync (target <= 2.0: {})\n",
               wb / 1048576.0, wm / 1048576.0, median_written(mbsync_nofsync) / 1048576.0, wm > 0 ? wb / wm : 0.0,
               verdict(wm > 0 && wb <= 2 * wm));
  }
  fmt::print("(b)/(a) on /dev/shm {:.2f}, on disk {:.2f}\n", mb_shm / ma, mb_disk / ma);
  const double mra = median_rate(relay_a);
  const double mrb = median_rate(relay_b);
  fmt::print("relay (medians): (a) {:.1f} msg/s = {:.2f} of loopback; (b) {:.1f} msg/s = {:.2f} of loopback "
             "(target >= 0.80: {})\n",
             mra, mra / ma, mrb, mrb / mb_shm, verdict(mrb >= 0.8 * mb_shm));
  for (int i = 0; i < 2; ++i) {
    const RssRows& r = rss[i];
    const char* which = i == 0 ? "defaults" : "M_ARENA_MAX 2";
    if (r.k2 > 0 && r.k10 > 0) {
      const double ratio = static_cast<double>(r.k10) / static_cast<double>(r.k2);
      fmt::print("peak RSS of (b), {}: 2,000 messages {:.1f} MB, 10,000 messages {:.1f} MB: {:.2f} (target <= 1.10: {})\n",
                 which, r.k2 / 1024.0, r.k10 / 1024.0, ratio, verdict(ratio <= 1.10));
    } else {
      fmt::print("peak RSS processes failed\n");
    }
    if (r.passes > 0 && r.one_pass > 0) {
      const double ratio = static_cast<double>(r.one_pass) / static_cast<double>(r.passes);
      fmt::print("peak RSS of (b) over {}, {}: one pass {:.1f} MB, passes of 50 {:.1f} MB: {:.2f} (target <= 1.50: {})\n",
                 kMessages, which, r.one_pass / 1024.0, r.passes / 1024.0, ratio, verdict(ratio <= 1.5));
    }
  }
  return 0;
}
