/*
 * Exercises the sealed secret store against a real SQLite file in a per-test temporary folder,
 * from the generic entry calls up to the per-account calls built on them. Tests write through the
 * vault and read back through it, or open a second connection to the same file to inspect and
 * alter stored rows directly. That connection sees the vault's writes because each put is
 * committed before it returns. The last two tests need no file and check the helpers that build
 * entry keys and Microsoft secrets.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite.hpp"
#include "hub/vault/vault.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;

// All 32 bytes equal fill, so different fills give different master keys of the one length
// vault_open accepts.
core::SecretBytes key_of(std::uint8_t fill) { return core::SecretBytes(core::Bytes(32, fill)); }

struct Secret {
  std::string password;
  bool operator==(const Secret&) const = default;
};

// The password goes in without JSON escaping; read_secret cuts off the same head and tail, so the
// pair round-trips without a JSON parser.
std::expected<void, std::string> write_secret(const Secret& s, std::string& out) {
  out += R"({"imapPassword":")" + s.password + R"("})";
  return {};
}

std::expected<Secret, std::string> read_secret(std::string_view json) {
  constexpr std::string_view head = R"({"imapPassword":")";
  // Any other shape gives this fixed sentence, which the serialization test expects to find behind
  // the "serialization error: " prefix.
  if (!json.starts_with(head) || !json.ends_with("\"}")) {
    return std::unexpected(std::string("unknown field `x`"));
  }
  // For {"imapPassword":"hunter2"} the head is 17 of 26 characters and the tail 2, so 26 - 17 - 2
  // = 7 characters are kept.
  return Secret{std::string(json.substr(head.size(), json.size() - head.size() - 2))};
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes are compared as unsigned because char may be signed: 0xa5 would then be -91 on one side
// and 165 on the other. An empty needle is found in any non-empty haystack, so callers must pass
// real bytes.
bool contains(const std::string& haystack, core::ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }) !=
         haystack.end();
}

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests apart; remove_all
    // clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("pellacrest-vault-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the path is set here. The file appears when a test calls open(), which lets a test put
    // something else in its place first.
    path_ = dir_ / "vault.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call opens the same path, so a second call with another fill gives a vault whose key does
  // not match the rows already there.
  Vault open(std::uint8_t fill = 1) {
    auto vault = vault_open(path_, key_of(fill));
    EXPECT_TRUE(vault) << vault.error();
    return std::move(*vault);
  }
  // A failed ASSERT returns from this helper only; the calling test goes on with the failure
  // recorded.
  void put(Vault& vault, std::string_view key, std::string password, std::int64_t at = 1000) {
    auto ok = vault_entry_put(vault, key, Secret{std::move(password)}, write_secret, at);
    ASSERT_TRUE(ok) << ok.error();
  }
  // Three outcomes: an error, success holding no record for a missing entry, and success holding
  // the record.
  std::expected<std::optional<Secret>, HubError> get(Vault& vault, std::string_view key) {
    return vault_entry_get(vault, key, read_secret);
  }
  // A second connection for looking at and changing rows behind the vault's back.
  core::sqlite::Database raw() {
    auto db = core::sqlite::Database::open(path_.string());
    EXPECT_TRUE(db);
    return std::move(*db);
  }
  struct Row {
    core::Bytes nonce, ciphertext;
    std::int64_t updated_at_ms = 0;
  };
  // The entry key is the primary key, so the result has no row or one. The second connection is
  // dropped on return, but the vault still holds its own, so this is not the last close and SQLite
  // keeps the -wal file.
  std::vector<Row> rows(std::string_view key) {
    auto db = raw();
    auto st = db.prepare(
        "SELECT nonce, ciphertext, updated_at_ms FROM vault_entries WHERE entry_key = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_text(1, key));
    std::vector<Row> out;
    while (*st->step()) out.push_back({st->column_blob(0), st->column_blob(1), st->column_int64(2)});
    return out;
  }
  // Stores the given bytes without sealing them. OR REPLACE lets a test use the same entry key
  // again and again.
  void set_row(std::string_view key, core::ByteView nonce, core::ByteView ciphertext) {
    auto db = raw();
    auto st = db.prepare(
        "INSERT OR REPLACE INTO vault_entries (entry_key, nonce, ciphertext, updated_at_ms) "
        "VALUES (?1, ?2, ?3, 1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, key));
    ASSERT_TRUE(st->bind_blob(2, nonce));
    ASSERT_TRUE(st->bind_blob(3, ciphertext));
    ASSERT_TRUE(st->execute());
  }

  fs::path dir_, path_;
};

TEST_F(VaultTest, EntriesRoundTripAndAMissingOneIsNone) {
  Vault vault = open();
  auto missing = get(vault, "channel:never");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  put(vault, "channel:a1", "hunter2");
  put(vault, "ai:decision", "sk-123");
  EXPECT_EQ(*get(vault, "channel:a1"), Secret{"hunter2"});
  EXPECT_EQ(*get(vault, "ai:decision"), Secret{"sk-123"});

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which come from the vault
  // creating the file before SQLite opens it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// AES-GCM must not use a nonce twice under one key, so replacing a value has to change the nonce
// as well as the ciphertext. One row before and one after show that the write updated in place.
TEST_F(VaultTest, ASecondWriteReplacesTheValueWithAFreshNonce) {
  Vault vault = open();
  put(vault, "channel:a1", "first", 1000);
  const auto before = rows("channel:a1");
  put(vault, "channel:a1", "second", 2000);
  const auto after = rows("channel:a1");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].nonce, before[0].nonce);
  EXPECT_EQ(after[0].nonce.size(), 12u);
  EXPECT_EQ(after[0].updated_at_ms, 2000);
  EXPECT_EQ(*get(vault, "channel:a1"), Secret{"second"});
}

TEST_F(VaultTest, ValuesThatDoNotOpen) {
  Vault vault = open();
  put(vault, "channel:a1", "secret-a");
  const Row a = rows("channel:a1").at(0);
  core::Bytes flipped = a.ciphertext;
  // A single changed bit is enough for the GCM tag check to fail.
  flipped[0] ^= 0x01;

  struct Case {
    const char* name;
    core::Bytes nonce, ciphertext;
    std::string display;
  };
  // The first case uses untouched bytes, so only the entry key differs, and that key is part of
  // what the tag covers. Lengths 11 and 13 sit on either side of the required 12 and are refused
  // before decryption, hence the other message. The empty ciphertext passes the nonce check and
  // fails on opening.
  const std::vector<Case> cases{
      {"copied under another account", a.nonce, a.ciphertext,
       "vault error: aead decryption failed (tampered or wrong key)"},
      {"one changed byte", a.nonce, flipped,
       "vault error: aead decryption failed (tampered or wrong key)"},
      {"an 11-byte nonce", core::Bytes(11, 0), a.ciphertext,
       "vault error: stored nonce has invalid length"},
      {"a 13-byte nonce", core::Bytes(13, 0), a.ciphertext,
       "vault error: stored nonce has invalid length"},
      {"an empty ciphertext", a.nonce, core::Bytes(),
       "vault error: aead decryption failed (tampered or wrong key)"},
  };
  for (const auto& c : cases) {
    set_row("channel:b2", c.nonce, c.ciphertext);
    auto read = get(vault, "channel:b2");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().display(), c.display) << c.name;
  }
  EXPECT_EQ(*get(vault, "channel:a1"), Secret{"secret-a"});
}

// Opening does not compare the key with existing rows, so a wrong key shows up only on reading.
// New entries still work, which leaves rows sealed under two keys in one file. The inner scope
// closes the first vault before the second opens.
TEST_F(VaultTest, AVaultUnderAnotherMasterKeyRefusesToRead) {
  {
    Vault vault = open(1);
    put(vault, "channel:a1", "hunter2");
    put(vault, "ai:generative", "sk-1");
  }
  Vault other = open(2);
  for (const auto* key : {"channel:a1", "ai:generative"}) {
    auto read = get(other, key);
    ASSERT_FALSE(read) << key;
    EXPECT_EQ(read.error().code(), "vault_error");
    EXPECT_EQ(read.error().display(), "vault error: aead decryption failed (tampered or wrong key)");
  }
  put(other, "channel:new", "fresh");
  EXPECT_EQ(*get(other, "channel:new"), Secret{"fresh"});
}

TEST_F(VaultTest, DeletingLeavesNothingOfTheEntryInTheFileOrItsLog) {
  Vault vault = open();
  put(vault, "channel:doomed-account", "doomed-password");
  put(vault, "channel:kept-account", "kept-password");
  // The stored bytes are taken before the delete, as they are what the scan looks for afterwards.
  const Row doomed = rows("channel:doomed-account").at(0);
  const Row kept = rows("channel:kept-account").at(0);
  const fs::path wal = path_.string() + "-wal";
  auto all_bytes = [&] { return read_all(path_) + read_all(wal); };
  // Without this check, a scan that missed stored values altogether would let the later
  // EXPECT_FALSE lines pass for nothing.
  ASSERT_TRUE(contains(all_bytes(), doomed.ciphertext)) << "the scan must see stored values";
  ASSERT_GT(fs::file_size(wal), 0u);

  // Deleting a missing entry runs no maintenance: the log is left as it was.
  const auto wal_size = fs::file_size(wal);
  auto missing = vault_entry_delete(vault, "channel:never-written");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(fs::file_size(wal), wal_size);

  auto removed = channel_secret_delete(vault, "doomed-account");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  // A TRUNCATE checkpoint cuts the log to zero bytes and leaves the file in place.
  EXPECT_EQ(fs::file_size(wal), 0u);

  const std::string bytes = all_bytes();
  EXPECT_FALSE(contains(bytes, doomed.ciphertext));
  EXPECT_FALSE(contains(bytes, doomed.nonce));
  // The entry key is stored unsealed, in the row and in the primary key's index, so its text is
  // searched for as well.
  EXPECT_FALSE(contains(bytes, core::as_bytes("doomed-account")));
  EXPECT_TRUE(contains(bytes, kept.ciphertext));
  EXPECT_TRUE(contains(bytes, core::as_bytes("kept-account")));

  auto gone = get(vault, "channel:doomed-account");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(*get(vault, "channel:kept-account"), Secret{"kept-password"});
  auto again = channel_secret_delete(vault, "doomed-account");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(VaultTest, RecordsThatCannotBeReadAreSerializationErrors) {
  Vault vault = open();
  std::string json = R"({"x":1})";
  // put_plaintext seals the text without parsing it, so a record the reader refuses can be stored
  // and fails only when read.
  ASSERT_TRUE(vault.put_plaintext("ai:decision", json, 5));
  EXPECT_TRUE(json.empty());  // the plaintext buffer is wiped once sealed
  auto read = get(vault, "ai:decision");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "serialization error: unknown field `x`");

  // The writer fails before anything reaches the vault, so the row keeps stamp 5 and never gets 6.
  auto unwritable = vault_entry_put(
      vault, "ai:decision", Secret{"x"},
      [](const Secret&, std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("key must be a string"));
      },
      6);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().code(), "serialization_error");
  EXPECT_EQ(rows("ai:decision").at(0).updated_at_ms, 5);  // a failed put changes nothing
}

TEST_F(VaultTest, OpeningFailsAsStorage) {
  // Creating the private file fails quietly on the folder, so the error reported is the one from
  // SQLite.
  fs::create_directories(path_);  // a folder where the file should be
  auto vault = vault_open(path_, key_of(1));
  ASSERT_FALSE(vault);
  EXPECT_EQ(vault.error().code(), "storage_error");
  EXPECT_TRUE(vault.error().display().starts_with("storage error: "));
}

// Each key carries its thread's number, so no other thread can change a value between the put and
// the get. With t = 2 and i = 7 the key is "channel:t2-2", the value "v7", and the entry is
// deleted again because 7 % 7 is 0. Every such delete also vacuums the file while other callers
// wait.
TEST_F(VaultTest, ConcurrentCallersShareTheOneConnection) {
  Vault vault = open();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string key = "channel:t" + std::to_string(t) + "-" + std::to_string(i % 5);
        const std::string value = "v" + std::to_string(i);
        if (!vault_entry_put(vault, key, Secret{value}, write_secret, i)) ++failures;
        auto read = vault_entry_get(vault, key, read_secret);
        if (!read || !read->has_value() || (*read)->password != value) ++failures;
        if (i % 7 == 0 && !vault_entry_delete(vault, key)) ++failures;
      }
    });
  }
  // All threads must have ended before the count is final.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(VaultTest, AccountSecretsByChannelAccountId) {
  Vault vault = open();
  std::string json =
      R"({"oauth":{"provider":"microsoft","refreshToken":"rt-1","username":"a@example.com"}})";
  ASSERT_TRUE(channel_secret_put_json(vault, "acct-1", json));
  EXPECT_TRUE(json.empty());
  auto secret = channel_secret_get(vault, "acct-1");
  ASSERT_TRUE(secret) << secret.error();
  ASSERT_TRUE(secret->has_value());
  EXPECT_EQ(**secret, hub_keyring_entry_microsoft("rt-1", "a@example.com"));
  // A lower bound that only a clock in milliseconds reaches; the same time in seconds would be a
  // thousand times smaller.
  EXPECT_GT(rows("channel:acct-1").at(0).updated_at_ms, 1'600'000'000'000);

  auto none = channel_secret_get(vault, "acct-2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  std::string junk = R"({"password":"x"})";
  // Storing succeeds because the text is not checked on the way in; the account reader refuses it
  // later.
  ASSERT_TRUE(channel_secret_put_json(vault, "acct-3", junk));
  auto unreadable = channel_secret_get(vault, "acct-3");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(),
            "serialization error: invalid e-mail account settings: malformed");

  // A bad id fails before the vault is touched.
  std::string kept = R"({"imapPassword":"pw"})";
  for (const auto* bad : {"", "a\tb"}) {
    auto get = channel_secret_get(vault, bad);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().code(), "invalid_config");
    auto del = channel_secret_delete(vault, bad);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().code(), "invalid_config");
  }
  auto put = channel_secret_put_json(vault, "a\tb", kept);
  ASSERT_FALSE(put);
  EXPECT_TRUE(kept.empty()) << "a refused secret is still wiped";
  // Looks up the very key the refused id would have produced.
  EXPECT_TRUE(rows("channel:a\tb").empty());
}

// Both parameters are string views, so swapped arguments would still compile; distinct values make
// a mix-up visible.
TEST(MicrosoftEntry, TheTokenAndTheUserNameGoToTheirOwnMembers) {
  const auto secret = hub_keyring_entry_microsoft("the-refresh-token", "user@example.com");
  ASSERT_TRUE(secret.oauth);
  EXPECT_EQ(secret.oauth->provider, "microsoft");
  EXPECT_EQ(secret.oauth->refresh_token, "the-refresh-token");
  EXPECT_EQ(secret.oauth->username, "user@example.com");
  EXPECT_EQ(secret.imap_password, "");
  EXPECT_EQ(secret.smtp.mode, connectors::SmtpSecret::Mode::same_as_imap);
}

// Ids are judged by character, not by byte: \xc2\x85 is the control character U+0085 and is
// refused, while \xc2\xa0, a no-break space, and \xe2\x80\x8b, a zero-width space, are accepted.
TEST(ChannelKeyringAccount, RefusesIdsThatAreNotPlainText) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"", false},          {"acct\t1", false},     {"acct\xc2\x85", false},
      {"\x1f", false},      {"acct\x7f", false},    {"acct\xc2\xa0nbsp", true},
      {"a-1", true},        {"\xe2\x80\x8b", true},
  };
  for (const auto& [id, accepted] : cases) {
    auto key = channel_keyring_account(id);
    ASSERT_EQ(key.has_value(), accepted) << id;
    if (accepted) {
      EXPECT_EQ(*key, "channel:" + id);
    } else {
      EXPECT_EQ(key.error().display(),
                "invalid hub configuration: channel_account_id must be non-empty without control "
                "characters");
    }
  }
}

}  // namespace
}  // namespace pellacrest::hub
