// Timed driver for the encrypted hub store: fills a store with 100,000 sealed messages in 2,000
// threads over 4 accounts and reports upserts per second, thread pages, folder counts and file
// size per message, next to plain SQLite inserts of rows of the same sizes with the same pragmas
// and one-transaction-per-row pattern, without sealing or blind indexes. Two plain runs:
//   same schema: a database made by the store itself (so the same tables, indexes and thread
//     summary triggers), each row the message's JSON text in clear, ids in clear padded to the
//     blind indexes' length; the only work left out is sealing and the blind indexes;
//   bare rows: the messages table and its indexes alone, a filler payload, no encoding.
//
// Usage: bench_store_bench [folder]   (default: /dev/shm when present, so the disk's fsync time
// does not drown the cost being measured; pass a folder on disk to include it).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/scratch_folder.hpp"

#include "core/sqlite.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/message_store.hpp"

namespace {

using namespace pellacrest;
using Clock = std::chrono::steady_clock;

constexpr int total_messages = 100000;
constexpr int thread_count = 2000;
constexpr int account_count = 4;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

hub::CanonicalMessage make_message(int i, std::mt19937& rng) {
  const int thread = i % thread_count;
  hub::CanonicalMessage m;
  m.id = fmt::format("msg-{:08d}", i);
  m.channel_account_id = fmt::format("acct-{}", thread % account_count);
  m.external_message_id = fmt::format("<{:08d}.{}@mail.example.net>", i, rng());
  m.idempotency_key = fmt::format("imap:{}:{}", m.channel_account_id, i);
  m.thread_id = fmt::format("thread-{:05d}", thread);
  m.sender_handle = fmt::format("sender{}@example.org", rng() % 500);
  m.sender_name = "Some Sender";
  m.recipient_handle = "me@example.org";
  m.subject = fmt::format("Re: project update number {}", thread);
  m.original_text = std::string(400 + rng() % 800, 'x');
  m.received_at_ms = 1700000000000ull + static_cast<std::uint64_t>(i) * 1000;
  if (i % 3 == 0) {
    ai::RouteDecision r;
    r.destination = static_cast<ai::RouteDestination>(rng() % 5);
    m.route = r;
  }
  return m;
}

std::uint64_t file_bytes(const std::string& path) {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder = argc > 1 ? argv[1]
                                 : std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
  folder /= fmt::format("pellacrest-store-bench-{}", ::getpid());
  const pellacrest::bench::ScratchFolder scratch{folder};
  const std::string sealed_path = (folder / "sealed.sqlite").string();
  const std::string plain_path = (folder / "plain.sqlite").string();
  const std::string same_path = (folder / "plain-same-schema.sqlite").string();

  std::mt19937 rng(42);
  std::vector<hub::CanonicalMessage> messages;
  messages.reserve(total_messages);
  for (int i = 0; i < total_messages; ++i) messages.push_back(make_message(i, rng));

  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);

  // The three stores fill side by side, a slice at a time, so a change in the machine's load
  // during the run weighs on all three alike.
  auto opened = hub::hub_store_open(sealed_path, hub::KeyView(key.data(), 32));
  if (!opened) return fail(opened.error().debug());
  hub::SqliteHubStore& store = **opened;
  std::array<std::uint8_t, 32> other{};
  auto same_store = hub::hub_store_open(same_path, hub::KeyView(other.data(), 32));
  if (!same_store) return fail(same_store.error().debug());
  auto bare = core::sqlite::Database::open(plain_path);
  if (!bare) return fail(bare.error().message);
  if (!bare->execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; "
                           "PRAGMA secure_delete = ON;"))
    return fail("plain pragmas");
  if (!bare->execute_batch(
          "CREATE TABLE messages (id TEXT PRIMARY KEY, channel_account_id TEXT NOT NULL, "
          "external_message_id TEXT NOT NULL, idempotency_key TEXT NOT NULL UNIQUE, "
          "thread_id TEXT NOT NULL, received_at_ms INTEGER NOT NULL, payload_nonce BLOB NOT "
          "NULL, payload_ct BLOB NOT NULL, place TEXT);"
          "CREATE INDEX p1 ON messages (channel_account_id, received_at_ms DESC);"
          "CREATE INDEX p2 ON messages (thread_id, received_at_ms ASC);"
          "CREATE INDEX p3 ON messages (channel_account_id, place);"))
    return fail("plain schema");
  std::vector<core::Bytes> filler;
  filler.reserve(total_messages);
  for (const auto& m : messages)
    filler.emplace_back(hub::canonical_message_encode(m).size() + 16, std::uint8_t{0x5a});

  const core::Bytes nonce(12, 1);
  // Ids padded to the blind indexes' 64 characters so rows have the same sizes. The '#' keeps
  // padded ids distinct ("k:4" and "k:40" must not both become "k:4000..."), or the unique
  // index would drop rows and flatter the baseline.
  auto pad = [](const std::string& s) {
    std::string out = s + '#';
    return out + std::string(64 - std::min<std::size_t>(out.size(), 64), '0');
  };
  constexpr const char* insert_sql =
      "INSERT OR IGNORE INTO messages (id, channel_account_id, external_message_id, "
      "idempotency_key, thread_id, received_at_ms, payload_nonce, payload_ct, place) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
  auto insert_plain = [&](core::sqlite::Database& db, const hub::CanonicalMessage& m,
                          core::ByteView payload) {
    auto st = db.cached(insert_sql);
    if (!st) return false;
    (void)(*st)->bind_text(1, m.id);
    (void)(*st)->bind_text(2, m.channel_account_id);
    (void)(*st)->bind_text(3, pad(m.external_message_id));
    (void)(*st)->bind_text(4, pad(m.idempotency_key));
    (void)(*st)->bind_text(5, pad(m.thread_id));
    (void)(*st)->bind_int64(6, static_cast<std::int64_t>(m.received_at_ms));
    (void)(*st)->bind_blob(7, nonce);
    (void)(*st)->bind_blob(8, payload);
    (void)(*st)->bind_text_opt(9, hub::message_place_for(m));
    auto changed = (*st)->execute();
    if (!changed) std::fprintf(stderr, "%s\n", changed.error().message.c_str());
    return changed && *changed == 1;
  };

  double sealed_ms = 0, same_ms = 0, plain_ms = 0;
  constexpr int slices = 20;
  for (int slice = 0; slice < slices; ++slice) {
    const int from = slice * total_messages / slices;
    const int to = (slice + 1) * total_messages / slices;
    auto start = Clock::now();
    for (int i = from; i < to; ++i) {
      auto ok = hub::store_message_upsert(store, messages[i]);
      if (!ok || !*ok) return fail("upsert failed");
    }
    sealed_ms += ms_since(start);
    {
      auto db = (*same_store)->exec();
      start = Clock::now();
      for (int i = from; i < to; ++i) {
        std::string json = hub::canonical_message_encode(messages[i]);
        json.append(16, '\0');  // the tag a sealed payload carries
        if (!insert_plain(*db, messages[i], core::as_bytes(json))) return fail("plain insert");
      }
      same_ms += ms_since(start);
    }
    start = Clock::now();
    for (int i = from; i < to; ++i)
      if (!insert_plain(*bare, messages[i], filler[i])) return fail("plain insert");
    plain_ms += ms_since(start);
  }
  same_store->reset();
  bare = core::sqlite::Database::open_in_memory();

  // Every fifth message gets a meta row (a third of those unread), outside the timed fill.
  for (int i = 0; i < total_messages; i += 5) {
    hub::MessageMeta meta;
    meta.unread = (i / 5) % 3 == 0;
    meta.updated_at_ms = messages[i].received_at_ms;
    if (!hub::store_message_meta_put(store, messages[i].id, messages[i].channel_account_id, meta))
      return fail("meta put failed");
  }

  // ---- reads at 100,000 messages ----
  auto time_best = [](auto&& run) {
    double best = 1e18;
    for (int r = 0; r < 5; ++r) {
      auto t = Clock::now();
      if (!run()) return -1.0;
      best = std::min(best, ms_since(t));
    }
    return best;
  };
  const double first_page_ms = time_best([&] {
    return hub::store_threads_page(store, std::nullopt, std::nullopt, std::nullopt, 51).has_value();
  });
  // Walk to a cursor about 95% of the way down the thread list.
  std::optional<hub::ThreadPageCursor> deep;
  for (int page = 0; page < 38; ++page) {
    auto p = hub::store_threads_page(store, std::nullopt, std::nullopt, deep, 50);
    if (!p || p->empty()) return fail("walk");
    const auto& last = p->back();
    deep = hub::ThreadPageCursor{last.channel_account_id, last.thread_index, last.last_at_ms};
  }
  const double deep_page_ms = time_best([&] {
    return hub::store_threads_page(store, std::nullopt, std::nullopt, deep, 51).has_value();
  });
  const double account_page_ms = time_best([&] {
    return hub::store_threads_page(store, std::string("acct-1"), std::string("human_inbox"),
                                   std::nullopt, 51)
        .has_value();
  });
  const double counts_ms =
      time_best([&] { return hub::store_folder_counts(store, std::nullopt).has_value(); });
  std::vector<double> account_counts_ms;
  for (int a = 0; a < account_count; ++a) {
    const std::string account = fmt::format("acct-{}", a);
    account_counts_ms.push_back(
        time_best([&] { return hub::store_folder_counts(store, account).has_value(); }));
  }
  const double thread_ms = time_best([&] {
    return hub::store_thread_messages(store, "acct-1", "thread-00001", std::nullopt, 50).has_value();
  });

  {
    auto db = store.exec();
    if (!hub::store_checkpoint_vacuum(*db)) return fail("vacuum");
  }
  const double bytes_per_message = double(file_bytes(sealed_path)) / total_messages;

  const double sealed_rate = total_messages / (sealed_ms / 1000.0);
  const double same_rate = total_messages / (same_ms / 1000.0);
  const double plain_rate = total_messages / (plain_ms / 1000.0);
  fmt::print("store_bench in {}\n", folder.string());
  fmt::print("messages {} threads {} accounts {}\n", total_messages, thread_count, account_count);
  fmt::print("sealed upserts/s      {:10.0f}\n", sealed_rate);
  fmt::print("plain same schema/s   {:10.0f}   sealed / plain {:5.1f} %  (target >= 70 %)\n",
             same_rate, 100.0 * sealed_rate / same_rate);
  fmt::print("plain bare rows/s     {:10.0f}   sealed / plain {:5.1f} %\n", plain_rate,
             100.0 * sealed_rate / plain_rate);
  fmt::print("first thread page     {:10.2f} ms\n", first_page_ms);
  fmt::print("deep keyset page      {:10.2f} ms\n", deep_page_ms);
  fmt::print("account+place page    {:10.2f} ms\n", account_page_ms);
  fmt::print("folder counts (all)   {:10.2f} ms\n", counts_ms);
  for (int a = 0; a < account_count; ++a)
    fmt::print("folder counts (acct-{}){:9.2f} ms\n", a, account_counts_ms[a]);
  fmt::print("thread messages (50)  {:10.2f} ms\n", thread_ms);
  fmt::print("file bytes/message    {:10.0f}\n", bytes_per_message);

  opened->reset();
  return 0;
}
