// Timed driver of the e-mail ingest against a real Dovecot (tests/peers/dovecot.sh) over TLS, on
// two corpora of 5,000 messages each, in folders of their own: the bench's own (2 to 50 KB of
// plain text, HTML, attachments) and mail of the shape a real mailbox holds (2 to 44 KB, most
// small, with 15 to 40 header lines: Received and DKIM blocks, quoted replies, HTML, small
// attachments). Each catch-up is delivered after the first sync (the passes start from the
// cursor a first sync of the empty folder leaves) and worked off in passes back to back until
// `more` is false:
//   (a) the connector alone: EmailConnector::sync passes, the cursor in memory, nothing stored
//       (fetch and parse);
//   (b) the whole ingest: ingest_batch until no more is waiting, into a fresh store with the
//       decision slot off (records, heuristic triage, trace, cursor), each batch starting the
//       next one's fetch as the sync pass does; beside it, how long the pass waited for the
//       batch to take its chunks (its waits on commits);
//   mbsync (isync) with its defaults pulling the same folder into a fresh Maildir.
// Alternated in one run, in rounds (5 unless PELLACREST_BENCH_ROUNDS says), each corpus in
// turn: a, b with the store on /dev/shm, b with the store on the Maildir's disk, mbsync with its
// defaults, mbsync with "FSync no", then a and b (on /dev/shm) through a relay adding 5 ms each
// way (left out with PELLACREST_BENCH_NO_RELAY=1). Then the peak RSS (VmHWM) of b over 1,000 and
// over 10,000 messages, and over 5,000 in one pass (a backfill batch of 5,000, handed on in
// chunks) against passes of 50, each in a process of its own, beside the peak of what was live
// in malloc and what its arenas still hold afterwards; with the program's M_ARENA_MAX (and
// malloc's defaults too with PELLACREST_BENCH_RSS_DEFAULTS=1). The bytes each side sends to
// storage are the kernel's count (write_bytes of /proc/self/io, reaped children included;
// /dev/shm writes none). PELLACREST_BENCH_CORPUS=own or =shaped runs one corpus only.
// Prints messages/s of every run, the medians, the ratios and whether each target is met, and
// the load average beside each run (the machine may be shared).
//
// Usage: bench_hub_runtime_bench [disk folder]   (default: beside the Maildir)
//        bench_hub_runtime_bench --rss N PASS CORPUS   (one RSS process: prints "VmHWM <kB> ...")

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

#include <boost/asio/awaitable.hpp>
#include <malloc.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ai/provider/translators.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "bench/delay_relay.hpp"
#include "bench/mail_words.hpp"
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
  return bench::mail_words(rng, bytes, kWords);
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

// ---- mail of the shape a real mailbox holds ----

// Ordinary words and sentences of mail, some of them those a credential-request check looks for.
const char* kMailWords[] = {"the",     "meeting", "project", "update", "your",    "account", "please",  "send",
                            "report",  "team",    "thanks",  "we",     "will",    "review",  "card",    "details",
                            "invoice", "attached", "order",  "today",  "next",    "week",    "confirm", "schedule",
                            "customer", "code",   "budget",  "draft",  "call",    "notes",   "enter",   "data",
                            "about",   "and",     "for",     "with",   "our",     "new",     "time",    "plan"};
const char* kMailSentences[] = {
    "Thanks for your reply.", "Please find the report attached.", "Let me know if you have any questions.",
    "Your account manager will send the details next week.", "Could you update the schedule before Friday?",
    "We will review your order and confirm the delivery date.", "The card reader in room 4 is fixed now.",
    "Best regards,"};

std::string prose(std::mt19937& rng, std::size_t bytes, std::string_view indent = "") {
  std::string out;
  std::string line(indent);
  while (out.size() + line.size() < bytes) {
    const bool sentence = rng() % 6 == 0;
    line += sentence ? kMailSentences[rng() % std::size(kMailSentences)] : kMailWords[rng() % std::size(kMailWords)];
    if (line.size() > 72) {
      out += line + "\r\n";
      line.assign(indent);
    } else {
      line += ' ';
    }
  }
  return out + line + "\r\n";
}

std::string base64_lines(std::mt19937& rng, std::size_t raw) {
  core::Bytes blob(raw);
  for (auto& b : blob) b = static_cast<std::uint8_t>(rng() % 7 == 0 ? rng() : 'A' + rng() % 20);
  const std::string encoded = core::base64_encode(blob);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

// 2 to 44 KB, most of them small; 15 to 40 header lines (Received and DKIM blocks first, as a
// server leaves them); by uid a quoted plain reply, an HTML reply with its quote, text with a
// small attachment, or list mail in HTML.
std::string shaped_message(std::uint32_t uid, std::int64_t date_s) {
  std::mt19937 rng(uid * 2654435761u + 17);
  const double r = static_cast<double>(rng() % 10000) / 10000.0;
  const std::size_t size = 2048 + static_cast<std::size_t>(42.0 * 1024 * r * r);
  const int kind = static_cast<int>(uid % 4);
  const std::string date = testing::rfc822_date(date_s);
  const std::string person = fmt::format("person{}", uid % 250);
  std::vector<std::string> lines = {
      fmt::format("Return-Path: <{}@example.org>", person),
      fmt::format("From: Person {} <{}@example.org>", uid % 250, person),
      "To: Alice <alice@example.com>",
      fmt::format("Subject: {}{} {}", kind == 3 ? "" : "Re: ", kMailWords[rng() % std::size(kMailWords)], uid),
      "Date: " + date,
      fmt::format("Message-ID: <shaped-{}@example.org>", uid),
      "MIME-Version: 1.0"};
  if (kind != 3) {
    lines.push_back(fmt::format("In-Reply-To: <sent-{}@example.com>", uid / 3));
    lines.push_back(fmt::format("References: <sent-{}@example.com>", uid / 3));
  } else {
    lines.push_back("List-Unsubscribe: <https://news.example.org/u>");
  }
  const int wanted = 15 + static_cast<int>(rng() % 26);
  std::vector<std::string> blocks;  // of whole header lines, Received first
  const auto room = [&] { return wanted - 1 - static_cast<int>(lines.size() + blocks.size()); };
  if (room() >= 6) {
    for (const char* l : {"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=s2024;",
                          "\th=from:to:subject:date:message-id:mime-version:content-type;",
                          "\tbh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;",
                          "\tb=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR",
                          "\t CsjDw7dFVUiQFzpo2tKlRHN4WLXq/8N3BXS8wEr0P1LyrXuSkOoKmXdsVYrq5K",
                          "\t 9Xb8ak1cvDe2HnLmLCT0jvYhXNtcOTrHuD8Gq3JPGxVs="})
      blocks.emplace_back(l);
  }
  if (room() >= 2) {
    blocks.emplace_back("Authentication-Results: mx.example.com; dkim=pass header.d=example.org;");
    blocks.emplace_back("\tspf=pass smtp.mailfrom=example.org; dmarc=pass header.from=example.org");
  }
  std::vector<std::string> received;
  for (int hop = 0; room() - static_cast<int>(received.size()) >= 3; ++hop) {
    received.push_back(fmt::format("Received: from mx{0}.relay{1}.example.net (mx{0}.relay{1}.example.net [192.0.2.{2}])",
                                   hop, uid % 40, 10 + hop));
    received.push_back(fmt::format("\tby mx{}.example.com (Postfix) with ESMTPS id {:08X}", hop + 1, rng()));
    received.push_back(fmt::format("\tfor <alice@example.com>; {}", date));
  }
  for (int i = 0; room() - static_cast<int>(received.size()) > 0; ++i) lines.push_back(fmt::format("X-Relay-Note-{}: {:08x}", i, rng()));
  std::string head;
  for (const auto& l : received) head += l + "\r\n";
  for (const auto& l : blocks) head += l + "\r\n";
  for (const auto& l : lines) head += l + "\r\n";
  const std::size_t body = size > head.size() + 600 ? size - head.size() - 200 : 400;
  const std::string quote_head = fmt::format("On {} Alice <alice@example.com> wrote:\r\n", date);
  switch (kind) {
    case 0:
      return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + prose(rng, body / 4) + "\r\n" + quote_head +
             prose(rng, body * 3 / 4, "> ");
    case 1: {
      const std::string text = prose(rng, body / 6) + "\r\n" + quote_head + prose(rng, body / 6, "> ");
      std::string html = "<html><head><style>p{margin:0}</style></head><body><div dir=\"ltr\">";
      html += "<p>" + prose(rng, body / 8) + "</p><div class=\"quote\">" + quote_head + "<blockquote type=\"cite\">";
      while (html.size() < body * 2 / 3) html += "<p>" + prose(rng, 400) + " <a href=\"https://example.org/d\">docs</a></p>\r\n";
      html += "</blockquote></div></div></body></html>\r\n";
      return head + "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text + "--alt\r\n"
                    "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "--alt--\r\n";
    }
    case 2:
      return head + "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n" + prose(rng, body / 3) + "--mix\r\n"
                    "Content-Type: application/pdf; name=\"notes.pdf\"\r\n"
                    "Content-Disposition: attachment; filename=\"notes.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             base64_lines(rng, body * 2 / 4) + "--mix--\r\n";
    default: {
      std::string html = "<html><body><table width=\"600\"><tr><td><h2>News " + std::to_string(uid) + "</h2>";
      while (html.size() < body * 3 / 4) html += "<p style=\"font-size:14px\">" + prose(rng, 300) + " <a href=\"https://news.example.org/a/" + std::to_string(rng() % 90) + "\">Read more</a></p>\r\n";
      html += "<p><a href=\"https://news.example.org/u\">Unsubscribe</a></p></td></tr></table></body></html>\r\n";
      return head + "Content-Type: multipart/alternative; boundary=\"nl\"\r\n\r\n--nl\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n" + prose(rng, body / 4) + "--nl\r\n"
                    "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "--nl--\r\n";
    }
  }
}

struct Corpus {
  const char* name;
  const char* folder;
  std::string (*make)(std::uint32_t, std::int64_t);
};
const Corpus kCorpora[] = {{"own", "Bench", bench_message}, {"shaped", "Shaped", shaped_message}};

// The corpora PELLACREST_BENCH_CORPUS names (own, shaped), both unless it says.
std::vector<const Corpus*> corpora_chosen() {
  const char* only = std::getenv("PELLACREST_BENCH_CORPUS");
  std::vector<const Corpus*> out;
  for (const Corpus& c : kCorpora)
    if (only == nullptr || std::string_view(only) == c.name) out.push_back(&c);
  return out;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

connectors::ConnectorConfig config_for(const testing::Dovecot& d, std::uint16_t port, const Corpus& corpus) {
  connectors::ConnectorConfig c;
  c.imap = connectors::imap_session_config(kAccount, "127.0.0.1", port,
                                           connectors::MailCredentials::password("alice", "secret"),
                                           connectors::ImapSecurity::implicit_tls);
  c.imap.extra_ca_pem = d.ca_pem;
  c.imap.timeout_ms = 30000;
  c.imap.folder = corpus.folder;
  return c;
}

struct Run {
  double seconds = 0;
  std::uint64_t messages = 0;
  std::uint64_t written = 0;  // bytes to storage
  double waited = 0;          // seconds the passes waited for their chunks to be taken
  double passes = 0;          // seconds a pass was under way (its waits included)
  double load = 0;            // the 1-minute load average at its end
  double rate() const { return seconds > 0 ? static_cast<double>(messages) / seconds : 0; }
};

boost::asio::awaitable<bool> counted_take(connectors::SyncChunkSink take, std::atomic<std::int64_t>& waited_ns,
                                          std::vector<connectors::FetchedMessage> chunk) {
  const auto start = Clock::now();
  const bool taken = co_await take(std::move(chunk));
  waited_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  co_return taken;
}

// The e-mail connector, counting how long its passes wait for the taker of their chunks: the
// batch, busy with a commit (or triage) while the pass has the next chunk parsed.
class WaitCountingConnector final : public connectors::ChannelConnector {
 public:
  explicit WaitCountingConnector(connectors::ConnectorConfig config) : inner_(std::move(config)) {}
  std::uint32_t channel_kind() const override { return inner_.channel_kind(); }
  std::string channel_account_id() const override { return inner_.channel_account_id(); }
  core::Task<std::expected<connectors::CheckReport, connectors::ConnectorError>> check() override { return inner_.check(); }
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> sync(std::optional<std::string> cursor) override {
    return inner_.sync(std::move(cursor));
  }
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> sync_chunked(
      std::optional<std::string> cursor, connectors::SyncChunkSink take) override {
    connectors::SyncChunkSink counted = [this, take = std::move(take)](std::vector<connectors::FetchedMessage> chunk) {
      return counted_take(take, waited_ns_, std::move(chunk));
    };
    return timed_pass(std::move(cursor), std::move(counted));
  }
  core::Task<std::expected<connectors::SendReceipt, connectors::ConnectorError>> send(connectors::OutgoingEmail email) override {
    return inner_.send(std::move(email));
  }
  double waited_seconds() const { return static_cast<double>(waited_ns_.load()) / 1e9; }
  double pass_seconds() const { return static_cast<double>(pass_ns_.load()) / 1e9; }

 private:
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> timed_pass(
      std::optional<std::string> cursor, connectors::SyncChunkSink take) {
    const auto start = Clock::now();
    auto batch = co_await inner_.sync_chunked(std::move(cursor), std::move(take));
    pass_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    co_return batch;
  }

  connectors::EmailConnector inner_;
  std::atomic<std::int64_t> waited_ns_{0};
  std::atomic<std::int64_t> pass_ns_{0};  // passes under way, their waits included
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
  r.load = load_average();
  return r;
}

// As the sync pass runs it: each batch starts the next one's fetch and hands its answer on in
// parts as they commit.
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
    request.parts = [&n](hub::IngestBatchResult part) -> core::Task<void> {
      n += part.stored.size();
      co_return;
    };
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
  auto connector = std::make_shared<WaitCountingConnector>(config);
  auto hub = hub::hub_builder_build(hub::hub_builder_add_connector(
      hub::hub_builder_with_ai(hub::hub_builder_new(core::HubConfig::create("bz_local", "dev-bench", 1), port), *engines),
      connector));
  (void)port->put_sync_cursor(kAccount, kStartCursor, 0);

  const auto start = Clock::now();
  Run r;
  r.messages = runtime.block_on(ingest_all(hub));
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.waited = connector->waited_seconds();
  r.passes = connector->pass_seconds();
  r.load = load_average();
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
Run run_mbsync(const testing::Dovecot& d, const std::filesystem::path& work, bool fsync, const Corpus& corpus) {
  const char* folder = corpus.folder;
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  // A fresh, empty Maildir folder for it to fill.
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(work / "near" / folder / sub);
  const std::filesystem::path ca = work / "ca.pem";
  std::ofstream(ca) << d.ca_pem;
  std::ofstream(work / "mbsyncrc") << (fsync ? "" : "FSync no\n\n") << fmt::format(
      "IMAPAccount bench\nHost localhost\nPort {}\nUser alice\nPass secret\nSSLType IMAPS\nCertificateFile {}\n\n"
      "IMAPStore far\nAccount bench\n\nMaildirStore near\nPath {}/\n\n"
      "Channel bench\nFar :far:{}\nNear :near:{}\n",
      d.imaps_port, ca.string(), (work / "near").string(), folder, folder);
  // Its sync state goes under HOME (~/.mbsync/): a HOME of its own starts it afresh each time.
  const std::string command = fmt::format("HOME={} mbsync -q -c {} bench > {} 2>&1", work.string(),
                                          (work / "mbsyncrc").string(), (work / "mbsync.log").string());
  const std::uint64_t written_before = storage_bytes();
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.written = storage_bytes() - written_before;
  r.load = load_average();
  r.messages = files_in(work / "near" / folder / "cur") + files_in(work / "near" / folder / "new");
  if (rc != 0) fmt::print(stderr, "mbsync failed ({}): {}\n", rc, testing::read_whole_file(work / "mbsync.log"));
  std::filesystem::remove_all(work, ec);
  return r;
}

bool start_seeded(testing::Dovecot& dovecot, std::uint32_t messages, const std::vector<const Corpus*>& corpora) {
  if (!testing::Dovecot::installed()) {
    fmt::print(stderr, "needs Dovecot (/usr/sbin/dovecot, package dovecot-imapd)\n");
    return false;
  }
  dovecot.start();
  if (!dovecot.running) {
    fmt::print(stderr, "tests/peers/dovecot.sh failed to start Dovecot\n");
    return false;
  }
  for (const Corpus* c : corpora) testing::seed_folder(dovecot, c->folder, messages, kUidValidity, c->make);
  return true;
}

// One process of its own: b over `messages` of a corpus in passes of `pass`, the peak counted
// from just before the ingest.
int rss_process(std::uint32_t messages, std::uint64_t pass, const Corpus& corpus) {
  // The program's own start limits the arenas (app/main.cpp); the bench asks for the same here.
  if (const char* arenas = std::getenv("PELLACREST_BENCH_ARENA_MAX"); arenas != nullptr && std::atoi(arenas) > 0)
    mallopt(M_ARENA_MAX, std::atoi(arenas));
  testing::Dovecot dovecot;
  if (!start_seeded(dovecot, messages, {&corpus})) return 1;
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
  connectors::ConnectorConfig config = config_for(dovecot, dovecot.imaps_port, corpus);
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

long rss_of_child(const Corpus& corpus, std::uint32_t messages, std::uint64_t pass, int arena_max) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  const std::string arenas = arena_max > 0 ? fmt::format("PELLACREST_BENCH_ARENA_MAX={} ", arena_max) : "";
  std::FILE* p = popen(fmt::format("{}{} --rss {} {} {}", arenas, exe, messages, pass, corpus.name).c_str(), "r");
  if (p == nullptr) return -1;
  long kb = -1;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::string_view(line).starts_with("VmHWM ")) {
      kb = std::atol(line + 6);
      fmt::print("  {} {}", corpus.name, line);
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

// The runs of one corpus, across the rounds.
struct Rows {
  std::vector<Run> a, b_shm, b_disk, mbsync, mbsync_nofsync, relay_a, relay_b;
};

double median_wait_share(const std::vector<Run>& runs) {
  return median_of(runs, [](const Run& r) { return r.seconds > 0 ? r.waited / r.seconds : 0.0; });
}

void summary(const Corpus& corpus, const Rows& rows, int rounds, bool relay) {
  const double ma = median_rate(rows.a);
  const double mb_shm = median_rate(rows.b_shm);
  const double mb_disk = median_rate(rows.b_disk);
  const double mm = median_rate(rows.mbsync);
  const double mq = median_rate(rows.mbsync_nofsync);
  fmt::print("{} corpus, medians of {} rounds, msg/s: (a) {:.1f}, (b) /dev/shm {:.1f}, (b) disk {:.1f}, mbsync {:.1f}, "
             "mbsync FSync no {:.1f}\n",
             corpus.name, rounds, ma, mb_shm, mb_disk, mm, mq);
  if (mm > 0) {
    fmt::print("  (b) disk / mbsync      {:.2f} (target >= 1.25: {})\n", mb_disk / mm, verdict(mb_disk >= 1.25 * mm));
    fmt::print("  (b) /dev/shm / mbsync  {:.2f} (target >= 1.6: {})\n", mb_shm / mm, verdict(mb_shm >= 1.6 * mm));
    fmt::print("  (a) / mbsync           {:.2f} (target >= 2.0: {})\n", ma / mm, verdict(ma >= 2.0 * mm));
    if (mq > 0) fmt::print("  (b) disk / mbsync FSync no {:.2f}\n", mb_disk / mq);
    const double wb = median_written(rows.b_disk);
    const double wm = median_written(rows.mbsync);
    fmt::print("  bytes written (medians): (b) disk {:.1f} MB, mbsync {:.1f} MB, mbsync FSync no {:.1f} MB: "
               "{:.2f} of mbsync (target <= 2.0: {})\n",
               wb / 1048576.0, wm / 1048576.0, median_written(rows.mbsync_nofsync) / 1048576.0, wm > 0 ? wb / wm : 0.0,
               verdict(wm > 0 && wb <= 2 * wm));
  }
  const double wait_disk = median_wait_share(rows.b_disk);
  const double wait_shm = median_wait_share(rows.b_shm);
  fmt::print("  the pass's waits on commits (medians): disk {:.1f}% of the wall time, /dev/shm {:.1f}% (target < 5%: {})\n",
             100 * wait_disk, 100 * wait_shm, verdict(wait_disk < 0.05 && wait_shm < 0.05));
  auto idle = [](const std::vector<Run>& runs) {
    return median_of(runs, [](const Run& r) { return r.seconds > 0 ? 1 - r.passes / r.seconds : 0.0; });
  };
  fmt::print("  no pass under way (medians): disk {:.1f}% of the wall time, /dev/shm {:.1f}%\n", 100 * idle(rows.b_disk),
             100 * idle(rows.b_shm));
  fmt::print("  (b)/(a) on /dev/shm {:.2f}, on disk {:.2f}\n", mb_shm / ma, mb_disk / ma);
  if (relay) {
    const double mra = median_rate(rows.relay_a);
    const double mrb = median_rate(rows.relay_b);
    fmt::print("  relay (medians): (a) {:.1f} msg/s = {:.2f} of loopback; (b) {:.1f} msg/s = {:.2f} of loopback "
               "(target >= 0.80: {})\n",
               mra, mra / ma, mrb, mrb / mb_shm, verdict(mrb >= 0.8 * mb_shm));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--rss") {
    const Corpus* corpus = &kCorpora[0];
    for (const Corpus& c : kCorpora)
      if (argc > 4 && std::string_view(argv[4]) == c.name) corpus = &c;
    return rss_process(static_cast<std::uint32_t>(std::atol(argv[2])),
                       argc > 3 ? static_cast<std::uint64_t>(std::atoll(argv[3])) : 0, *corpus);
  }

  const std::vector<const Corpus*> corpora = corpora_chosen();
  testing::Dovecot dovecot;
  const auto seed_start = Clock::now();
  if (!start_seeded(dovecot, kMessages, corpora)) return 1;
  for (const Corpus* c : corpora) {
    std::uintmax_t bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(dovecot.maildir() / ("." + std::string(c->folder)) / "cur"))
      bytes += e.file_size();
    fmt::print("mailbox {}: {} messages, {:.1f} MB\n", c->name, kMessages, bytes / 1048576.0);
  }
  fmt::print("seeded in {:.1f} s\n", std::chrono::duration<double>(Clock::now() - seed_start).count());
  const std::filesystem::path disk = argc > 1 ? std::filesystem::path(argv[1]) / "bench-store" : dovecot.dir / "store";
  const std::filesystem::path shm = fmt::format("/dev/shm/pellacrest-bench-{}", getpid());
  const bool have_mbsync = std::system("command -v mbsync >/dev/null 2>&1") == 0;
  if (!have_mbsync) fmt::print("mbsync missing (package isync): no comparison\n");
  const char* rounds_env = std::getenv("PELLACREST_BENCH_ROUNDS");
  const int rounds = rounds_env != nullptr && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : 5;
  const bool relay = std::getenv("PELLACREST_BENCH_NO_RELAY") == nullptr;

  core::Runtime runtime(core::Runtime::Options{2, 2});
  bench::DelayRelay delay(dovecot.imaps_port, 5ms);
  std::vector<Rows> rows(corpora.size());
  auto show = [](std::string_view what, const Run& r) {
    fmt::print("  {:<40} {:>5} messages in {:6.2f} s = {:7.1f} msg/s, {:7.1f} MB written", what, r.messages,
               r.seconds, r.rate(), r.written / 1048576.0);
    if (r.passes > 0) fmt::print(", passes ran {:.2f} s and waited {:.2f} s of it", r.passes, r.waited);
    fmt::print(", load {:.1f}\n", r.load);
  };
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < corpora.size(); ++k) {
      const Corpus& c = *corpora[k];
      Rows& row = rows[k];
      fmt::print("round {}, {} corpus\n", round + 1, c.name);
      const connectors::ConnectorConfig direct = config_for(dovecot, dovecot.imaps_port, c);
      row.a.push_back(run_a(runtime, direct));
      show("(a) connector passes", row.a.back());
      row.b_shm.push_back(run_b(runtime, direct, shm));
      show("(b) ingest, store on /dev/shm", row.b_shm.back());
      row.b_disk.push_back(run_b(runtime, direct, disk, round == 0));
      show("(b) ingest, store on disk", row.b_disk.back());
      if (have_mbsync) {
        Run pulled = run_mbsync(dovecot, dovecot.dir / "mbsync", true, c);
        show("mbsync defaults into a fresh Maildir", pulled);
        if (pulled.messages == kMessages) row.mbsync.push_back(pulled);
        Run quick = run_mbsync(dovecot, dovecot.dir / "mbsync", false, c);
        show("mbsync FSync no", quick);
        if (quick.messages == kMessages) row.mbsync_nofsync.push_back(quick);
      }
      if (relay) {
        const connectors::ConnectorConfig far = config_for(dovecot, delay.port(), c);
        row.relay_a.push_back(run_a(runtime, far));
        show("(a) through the 5 ms relay", row.relay_a.back());
        row.relay_b.push_back(run_b(runtime, far, shm));
        show("(b) through the 5 ms relay, /dev/shm", row.relay_b.back());
      }
    }
  }
  delay.stop();
  std::error_code ec;
  std::filesystem::remove_all(shm, ec);
  std::filesystem::remove_all(disk, ec);
  runtime.stop();
  dovecot.stop();

  struct RssRows {
    long k1, k10, passes, one_pass;
  };
  // With the two arenas the program sets at start (and malloc's defaults when asked).
  std::vector<int> arena_settings = {2};
  if (std::getenv("PELLACREST_BENCH_RSS_DEFAULTS") != nullptr) arena_settings.push_back(0);
  std::vector<std::pair<std::string, RssRows>> rss;
  if (std::getenv("PELLACREST_BENCH_NO_RSS") == nullptr) {
    for (const Corpus* c : corpora) {
      for (int arenas : arena_settings) {
        const std::string which = fmt::format("{} corpus, {}", c->name, arenas == 0 ? "malloc defaults" : "M_ARENA_MAX 2");
        fmt::print("peak RSS, {}\n", which);
        rss.emplace_back(which, RssRows{rss_of_child(*c, 1000, 0, arenas), rss_of_child(*c, 10000, 0, arenas),
                                        rss_of_child(*c, kMessages, 0, arenas),
                                        rss_of_child(*c, kMessages, kMessages, arenas)});
      }
    }
  }

  for (std::size_t k = 0; k < corpora.size(); ++k) summary(*corpora[k], rows[k], rounds, relay);
  for (const auto& [which, r] : rss) {
    if (r.k1 > 0 && r.k10 > 0) {
      const double ratio = static_cast<double>(r.k10) / static_cast<double>(r.k1);
      fmt::print("peak RSS of (b), {}: 1,000 messages {:.1f} MB, 10,000 messages {:.1f} MB: {:.2f} (target <= 1.10: {})\n",
                 which, r.k1 / 1024.0, r.k10 / 1024.0, ratio, verdict(ratio <= 1.10));
    } else {
      fmt::print("peak RSS processes failed ({})\n", which);
    }
    if (r.passes > 0 && r.one_pass > 0) {
      const double ratio = static_cast<double>(r.one_pass) / static_cast<double>(r.passes);
      fmt::print("peak RSS of (b) over {}, {}: one pass {:.1f} MB, passes of 50 {:.1f} MB: {:.2f} (target <= 1.10: {})\n",
                 kMessages, which, r.one_pass / 1024.0, r.passes / 1024.0, ratio, verdict(ratio <= 1.10));
    }
  }
  return 0;
}
