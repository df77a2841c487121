// Timed driver for the hub runtime's channel task against a real Dovecot (tests/peers/dovecot.sh)
// holding 5,000 messages of 2 to 50 KB (plain text, HTML, attachments), alternating in one run:
//   (a) the connector alone: EmailConnector::sync passes from a cursor below every message until
//       `more` is false, results dropped (fetch and parse only);
//   (b) the channel task's pass over the same mailbox: the same connector passes, the ingest
//       steps and sealed upserts into a fresh store, the cursor stored after each batch, each
//       new message pushed to the broadcast queue.
// Order a, b, b, a with the store on /dev/shm; then one (b) with the store on disk. Prints
// messages/s of each run, the ratio of the (b) mean to the (a) mean, resident memory while (b)
// runs (it should stop growing once the broadcast queue holds its 1,000 messages) and the peak.
//
// Usage: bench_hub_runtime_bench [disk folder]   (default: the current directory)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/runtime/hub_state.hpp"
#include "app/runtime/hub_tasks.hpp"
#include "connectors/channel_connector.hpp"
#include "core/encoding.hpp"
#include "hub/store/message_store.hpp"
#include "tests/support/dovecot_maildir.hpp"
#include "tests/support/hub_test_pass.hpp"

namespace {

using namespace pellacrest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kMessages = 5000;
constexpr std::uint32_t kUidValidity = 7000;
constexpr const char* kAccount = "acct-bench";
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

std::string words(std::mt19937& rng, std::size_t bytes) {
  static const char* kWords[] = {"hub", "mail", "thread", "reply", "order", "invoice", "meeting", "project",
                                 "update", "please", "thanks", "schedule", "report", "customer", "team"};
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

connectors::ConnectorConfig config_for(const testing::Dovecot& d) {
  connectors::ConnectorConfig c;
  c.imap = connectors::imap_session_config(kAccount, "127.0.0.1", d.imaps_port,
                                           connectors::MailCredentials::password("alice", "secret"),
                                           connectors::ImapSecurity::implicit_tls);
  c.imap.extra_ca_pem = d.ca_pem;
  c.imap.timeout_ms = 30000;
  c.imap.folder = "Bench";
  return c;
}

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

struct Run {
  double seconds = 0;
  std::uint64_t messages = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(messages) / seconds : 0; }
};

Run run_a(core::Runtime& runtime, const testing::Dovecot& d) {
  connectors::EmailConnector connector(config_for(d));
  const auto start = Clock::now();
  Run r;
  r.messages = runtime.block_on(connector_only(connector));
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

core::Task<void> call(std::function<void()> fn) {
  fn();
  co_return;
}

Run run_b(core::Runtime& runtime, const testing::Dovecot& d, const std::filesystem::path& folder, bool report_rss) {
  std::error_code ec;
  for (const auto& p : app::hub_data_paths(folder)) std::filesystem::remove(p, ec);
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto store = hub::hub_store_open((folder / std::string(hub::hub_store_file_name)).string(), key);
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().text());
    std::exit(1);
  }
  app::HubStateHandle state = app::hub_runtime_build(runtime, "bz_local", "dev-bench", hub::DeviceProfile::desktop_ac, *store);
  state->sync.cycle_limit = 1000;  // one pass takes the whole mailbox
  state->sync.base_delay = 3600s;
  (void)state->store_port->put_sync_cursor(kAccount, kStartCursor, 0);
  hub_runtime_write_lock(*state)->insert_or_assign(kAccount, std::make_shared<connectors::EmailConnector>(config_for(d)));
  auto counts = std::make_shared<testing::PassCounts>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  state->hooks.lock_ignoring_poison()->sync_pass = [counts, done](app::HubStateHandle s, std::string id) -> core::Task<app::HubResult> {
    auto pass = testing::connector_store_pass(std::move(s), std::move(id), counts);
    return [](core::Task<app::HubResult> p, std::shared_ptr<std::atomic<bool>> flag) -> core::Task<app::HubResult> {
      auto result = co_await std::move(p);
      if (!result) fmt::print(stderr, "task pass failed: {}\n", result.error().message);
      flag->store(true);
      co_return result;
    }(std::move(pass), done);
  };

  const auto start = Clock::now();
  runtime.block_on(call([&] { app::runtime_spawn_channel_tasks(state); }));
  std::vector<std::pair<std::uint64_t, long>> rss;
  std::uint64_t next_mark = 500;
  while (!done->load()) {
    std::this_thread::sleep_for(2ms);
    if (report_rss && counts->stored >= next_mark) {
      rss.emplace_back(counts->stored.load(), status_kb("VmRSS:"));
      next_mark += 500;
    }
  }
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.messages = counts->stored;
  app::runtime_abort_all_tasks(*state);
  if (report_rss) {
    std::string line;
    for (auto [n, kb] : rss) line += fmt::format(" {}:{:.1f}", n, kb / 1024.0);
    fmt::print("    RSS (MB) by messages stored:{}  broadcast queue {}\n", line,
               hub::hub_broadcast_len(**app::hub_runtime_lock_orchestrator(*state)));
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path disk = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::current_path();
  const std::filesystem::path shm = "/dev/shm";
  if (!testing::Dovecot::installed()) {
    fmt::print(stderr, "needs Dovecot (/usr/sbin/dovecot, package dovecot-imapd)\n");
    return 1;
  }
  testing::Dovecot dovecot;
  dovecot.start();
  if (!dovecot.running) {
    fmt::print(stderr, "tests/peers/dovecot.sh failed to start Dovecot\n");
    return 1;
  }
  const auto seed_start = Clock::now();
  testing::seed_folder(dovecot, "Bench", kMessages, kUidValidity, bench_message);
  std::uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dovecot.maildir() / ".Bench" / "cur")) bytes += e.file_size();
  fmt::print("mailbox: {} messages, {:.1f} MB, seeded in {:.1f} s\n", kMessages, bytes / 1048576.0,
             std::chrono::duration<double>(Clock::now() - seed_start).count());

  core::Runtime runtime(core::Runtime::Options{2, 2});
  std::vector<Run> a, b;
  auto show = [](const char* what, const Run& r) {
    fmt::print("  {:<34} {:>5} messages in {:6.2f} s = {:7.1f} msg/s\n", what, r.messages, r.seconds, r.rate());
  };
  a.push_back(run_a(runtime, dovecot));
  show("(a) connector passes", a.back());
  b.push_back(run_b(runtime, dovecot, shm, true));
  show("(b) channel task, store on /dev/shm", b.back());
  b.push_back(run_b(runtime, dovecot, shm, false));
  show("(b) channel task, store on /dev/shm", b.back());
  a.push_back(run_a(runtime, dovecot));
  show("(a) connector passes", a.back());
  Run disk_run = run_b(runtime, dovecot, disk, false);
  show(fmt::format("(b) store on disk ({})", disk.string()).c_str(), disk_run);

  auto mean = [](const std::vector<Run>& runs) {
    double s = 0;
    for (const auto& r : runs) s += r.rate();
    return s / static_cast<double>(runs.size());
  };
  fmt::print("mean (a) {:.1f} msg/s, mean (b) on /dev/shm {:.1f} msg/s: ratio {:.2f} (target >= 0.75); on disk {:.2f}\n",
             mean(a), mean(b), mean(b) / mean(a), disk_run.rate() / mean(a));
  fmt::print("peak RSS (VmHWM): {:.1f} MB\n", status_kb("VmHWM:") / 1024.0);
  for (const auto& p : app::hub_data_paths(shm)) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
  for (const auto& p : app::hub_data_paths(disk)) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
  dovecot.stop();
  return 0;
}
