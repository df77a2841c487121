/*
 * Pins how a hub error presents itself: a stable code, a display text and a debug form that names
 * the case. One table of sample errors feeds two tests, the first comparing the texts and the
 * second the case numbers, so the order of its rows matters as much as their content. The other
 * tests cover escaping, the wrapping of connector, SQLite, JSON reading and master key failures,
 * and which start failure codes a reset can clear.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "connectors/connector_error.hpp"
#include "core/json_read.hpp"
#include "hub/error.hpp"
#include "platform/keystore/master_key.hpp"

namespace pellacrest::hub {
namespace {

// The expected code is a view of a string literal, which lives as long as the program, so rows can
// be copied and returned freely.
struct Row {
  HubError error;
  std::string_view code;
  std::string display;
  std::string debug;
};

// Rows stand in the order of the case numbers, and a new case needs its row at the matching place.
// Storage shows its SQLite code only in the debug form. Crypto, connector and search errors bring
// a display text and a debug text of their own, and the debug text is inserted without added
// quotes. NotLeader appears with and without a leader id because the two print differently.
std::vector<Row> every_case() {
  return {
      {HubError::invalid_config("workspace id must be non-empty without control characters"),
       "invalid_config",
       "invalid hub configuration: workspace id must be non-empty without control characters",
       R"(InvalidConfig("workspace id must be non-empty without control characters"))"},
      {HubError::storage({19, "UNIQUE constraint failed: vault_entries.entry_key"}),
       "storage_error", "storage error: UNIQUE constraint failed: vault_entries.entry_key",
       R"(Storage(SqliteFailure { code: 19, message: "UNIQUE constraint failed: vault_entries.entry_key" }))"},
      {HubError::vault("aead encryption failed"), "vault_error",
       "vault error: aead encryption failed", R"(Vault("aead encryption failed"))"},
      {HubError::crypto({"sealed box too short", "SealedBoxTooShort"}), "crypto_error",
       "crypto error: sealed box too short", "Crypto(SealedBoxTooShort)"},
      {HubError::connector({"authentication failed for smtp",
                            R"(AuthFailed { provider: "smtp" })"}),
       "connector_error", "connector error: authentication failed for smtp",
       R"(Connector(AuthFailed { provider: "smtp" }))"},
      {HubError::search({"embedder: not configured", R"(Embedder("not configured"))"}),
       "search_error", "search error: embedder: not configured",
       R"(Search(Embedder("not configured")))"},
      {HubError::unauthorized("grant revoked"), "unauthorized",
       "authorization denied: grant revoked", R"(Unauthorized("grant revoked"))"},
      {HubError::not_leader(std::nullopt), "not_leader",
       "not sync leader (active leader: None)", "NotLeader { leader_device_id: None }"},
      {HubError::not_leader("dev-1"), "not_leader",
       R"(not sync leader (active leader: Some("dev-1")))",
       R"(NotLeader { leader_device_id: Some("dev-1") })"},
      {HubError::duplicate_dispatch("lock held"), "duplicate_dispatch",
       "duplicate dispatch lock: lock held", R"(DuplicateDispatch("lock held"))"},
      {HubError::blind_drop("no recipient"), "blind_drop_error", "blind drop error: no recipient",
       R"(BlindDrop("no recipient"))"},
      {HubError::serialization("missing field `id`"), "serialization_error",
       "serialization error: missing field `id`", R"(Serialization("missing field `id`"))"},
      {HubError::keystore_unavailable("key store platform failure: no bus"),
       "keystore_unavailable", "keystore_unavailable: key store platform failure: no bus",
       R"(KeyStoreUnavailable("key store platform failure: no bus"))"},
      {HubError::store_not_encrypted(), "store_not_encrypted",
       "store_not_encrypted: the hub database is not encrypted; move it away and start again",
       "StoreNotEncrypted"},
      {HubError::store_wrong_key(), "store_wrong_key",
       "store_wrong_key: the hub database was encrypted with a different key", "StoreWrongKey"},
      {HubError::store_tampered("a stored row failed authentication"), "store_tampered",
       "store_tampered: a stored row failed authentication",
       R"(StoreTampered("a stored row failed authentication"))"},
      {HubError::key_lost(), "key_lost", "key_lost: the master key of the existing hub data is gone",
       "KeyLost"},
  };
}

TEST(HubError, EveryCaseHasItsCodeDisplayAndDebugForm) {
  const auto rows = every_case();
  for (const auto& row : rows) {
    // Adds the row's debug form to a failure message, since the three checks in the loop look the
    // same for every row.
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.debug(), row.debug);
  }
}

TEST(HubError, CasesKeepTheirOrder) {
  const auto rows = every_case();
  // Both NotLeader rows share case 7; every other row is its own case, in table order.
  std::vector<int> numbers;
  for (const auto& row : rows) numbers.push_back(static_cast<int>(row.error.kind()));
  // Seventeen rows cover sixteen cases. A case inserted in the middle would shift each number
  // after it and fail here.
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(HubError, DebugFormEscapesQuotesBackslashesAndControls) {
  // The display of this case embeds the optional leader id in its debug notation, so the id is
  // escaped even here: a"b\c is printed as a\"b\\c inside Some(...).
  EXPECT_EQ(HubError::not_leader(R"(a"b\c)").display(),
            R"(not sync leader (active leader: Some("a\"b\\c")))");
  EXPECT_EQ(HubError::vault("line\nnext\x01").debug(), R"(Vault("line\nnext\u{1}"))");
  // The display carries the text as it is: escaping belongs to the debug form only.
  EXPECT_EQ(HubError::vault("a\"b").display(), "vault error: a\"b");
}

TEST(HubError, OtherSubsystemsFailuresKeepTheirOwnTexts) {
  // The expected texts are built from the connector error's own display and debug forms, so only
  // the wrapping is pinned here. The message happens to look like a code, yet the hub code stays
  // connector_error.
  const auto connector = connectors::ConnectorError::protocol("imap", "folder_not_found");
  const HubError wrapped = HubError::connector(connector);
  EXPECT_EQ(wrapped.code(), "connector_error");
  EXPECT_EQ(wrapped.display(), "connector error: " + connector.display());
  EXPECT_EQ(wrapped.debug(), "Connector(" + connector.debug() + ")");

  // The SQLite wrapper's failure turns into Storage wherever the store passes it on.
  const HubError storage = core::SqliteFailure{5, "database is locked"};
  // The initialization above compiles only while the conversion from SqliteFailure is implicit,
  // which lets a function returning a HubError pass the failure on directly.
  EXPECT_EQ(storage.code(), "storage_error");
  EXPECT_EQ(storage.display(), "storage error: database is locked");

  const core::ReadError positioned{"expected value", 1, 5};
  EXPECT_EQ(HubError::serialization(positioned).display(),
            "serialization error: expected value at line 1 column 5");
  // Without a position the message stands alone, with no made-up line or column.
  const core::ReadError unpositioned{"missing field `id`"};
  EXPECT_EQ(HubError::serialization(unpositioned).display(),
            "serialization error: missing field `id`");
}

TEST(HubError, MasterKeyFailuresBecomeTheCasesOfTheSameName) {
  using platform::MasterKeyErrorKind;
  // The key_lost row has to stay fourth, because the last check of this test picks it by index.
  const std::vector<std::tuple<platform::MasterKeyError, std::string_view, std::string>> table{
      {{MasterKeyErrorKind::invalid_config, "workspace id must be non-empty"}, "invalid_config",
       "invalid hub configuration: workspace id must be non-empty"},
      {{MasterKeyErrorKind::vault, "cannot remove /d/master.key: Is a directory"}, "vault_error",
       "vault error: cannot remove /d/master.key: Is a directory"},
      {{MasterKeyErrorKind::keystore_unavailable, "key store platform failure: no bus"},
       "keystore_unavailable", "keystore_unavailable: key store platform failure: no bus"},
      {{MasterKeyErrorKind::key_lost, ""}, "key_lost",
       "key_lost: the master key of the existing hub data is gone"},
  };
  for (const auto& [failure, code, display] : table) {
    const HubError error = HubError::master_key(failure);
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.display(), display);
  }
  // A lost key is a start failure a reset can clear.
  EXPECT_TRUE(start_failure_resettable(HubError::master_key(std::get<0>(table[3])).code()));
}

// The codes are matched as plain strings, and the list is wider than the hub error cases:
// channels_unreadable is accepted although no row of the table above has it.
TEST(HubError, ResettableStartFailures) {
  for (const auto code : {"key_lost", "store_wrong_key", "store_tampered", "store_not_encrypted",
                          "storage_error", "channels_unreadable"}) {
    EXPECT_TRUE(start_failure_resettable(code)) << code;
  }
  // A key store or vault that cannot be used is not something a reset clears, unlike a key that is
  // gone. KEY_LOST shows that the comparison respects letter case, and a code that is not on the
  // list is answered with false.
  for (const auto code : {"vault_unavailable", "keystore_unavailable", "vault_error",
                          "invalid_config", "data_dir_unavailable", "KEY_LOST", ""}) {
    EXPECT_FALSE(start_failure_resettable(code)) << code;
  }
}

}  // namespace
}  // namespace pellacrest::hub
