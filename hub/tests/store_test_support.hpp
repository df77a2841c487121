// Fixtures shared by the hub store tests: a fresh temporary folder, fixed store keys, and
// messages built with only the members a test cares about.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bytes.hpp"
#include "core/sqlite.hpp"
#include "hub/records/message_records.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/message_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub::store_test {

inline std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

using TempDir = ::pellacrest::test::TempDir;

inline core::Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return core::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline CanonicalMessage message(std::string id, std::string account, std::string thread,
                                std::uint64_t at_ms) {
  CanonicalMessage m;
  m.id = id;
  m.channel_account_id = std::move(account);
  m.external_message_id = "<" + id + "@mail.example>";
  m.idempotency_key = "idem-" + id;
  m.thread_id = std::move(thread);
  m.sender_handle = "Sender@Example.org";
  m.recipient_handle = "me@example.org";
  m.subject = "subject of " + id;
  m.original_text = "body text of " + id;
  m.received_at_ms = at_ms;
  return m;
}

// 300 messages of 400 bytes in 40 threads: a file of enough blocks to damage one in the middle.
inline void fill_for_damage(SqliteHubStore& store, const std::string& account) {
  for (int i = 0; i < 300; ++i) {
    CanonicalMessage m = message("m" + std::to_string(i), account, "t" + std::to_string(i % 40), i);
    m.original_text = std::string(400, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(store_message_insert(store, m));
  }
}

// 4 KiB of garbage over the block in the middle of a closed store file, as a damaged disk would.
inline void garbage_block_in_the_middle(const std::string& path) {
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 16u * 4096u);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>((size / 2) & ~std::uintmax_t{4095}));
  const std::string garbage(4096, '\xa5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(file.good());
}

// Takes the thread summary and its triggers out, as in a store written before they existed.
inline void drop_thread_summary(core::sqlite::Database& db) {
  std::vector<std::string> triggers;
  {
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN "
                         "('messages', 'message_meta') AND name != 'message_texts_follow'");
    ASSERT_TRUE(st);
    while (st->step().value_or(false)) triggers.push_back(st->column_text(0));
  }
  ASSERT_FALSE(triggers.empty());
  for (const auto& name : triggers) ASSERT_TRUE(db.execute_batch("DROP TRIGGER " + name + ";"));
  ASSERT_TRUE(db.execute_batch("DROP TABLE thread_summary;"));
}

inline ai::RouteDecision route_to(ai::RouteDestination d) {
  ai::RouteDecision r;
  r.destination = d;
  return r;
}

}  // namespace pellacrest::hub::store_test
