/*
 * Reads and writes small tables whose content sits in a nonce column and a ciphertext column,
 * while ids, times and a few other fields stay in plain columns for SQL to match and sort on.
 * Writes encode a record to JSON, seal it with the store's row cipher and only then take the
 * connection. Reads copy the sealed columns out under the connection, let it go, and then open and
 * decode. The associated data names the table and the row, so the sealing and opening sides must
 * build it alike. Appending to the chat is the exception and seals inside its transaction.
 */
#include "hub/store/settings_store.hpp"

#include <algorithm>
#include <string>

#include "hub/store/store_util.hpp"

namespace pellacrest::hub {

using namespace store_detail;

namespace {

// The record type is deduced from the decoder: whatever its expected result holds becomes Record.
// The answer has three outcomes: an error, an empty optional for no row, or the decoded record.
template <class Decode>
auto setting_get(SqliteHubStore& store, std::string_view key, Decode decode)
    -> std::expected<std::optional<typename std::invoke_result_t<Decode, std::string_view>::value_type>,
                     HubError> {
  using Record = typename std::invoke_result_t<Decode, std::string_view>::value_type;
  SealedColumns sealed;
  {
    // The inner block limits how long the connection is held: st is destroyed first, then db, and
    // decryption and decoding run after both are gone. That is why sealed is declared outside and
    // owns its bytes.
    auto db = store.exec();
    HUB_LET(st, db->cached("SELECT payload_nonce, payload_ct FROM hub_settings WHERE setting_key = ?1"));
    HUB_TRY(bind_all(**st, key));
    HUB_LET(row, (*st)->step());
    // Only a missing row counts as unset. A row that exists but does not open or decode leaves
    // with an error below, so a caller can tell the two apart.
    if (!*row) return std::optional<Record>{};
    sealed = read_sealed(**st, 0);
  }
  HUB_LET(record, open_decode(store.row_cipher(), table_aad(aad_label::hub_settings, key), sealed,
                              decode));
  return std::optional<Record>(std::move(*record));
}

// Upsert by key. The associated data takes the same label and key as setting_get; changing it on
// one side alone would leave stored rows that no longer open. The nonce and ciphertext are always
// replaced together, since one is useless with the other's old value.
std::expected<void, HubError> setting_put(SqliteHubStore& store, std::string_view key,
                                          std::string json, std::uint64_t now_ms) {
  HUB_LET(sealed, seal_text(store.row_cipher(), table_aad(aad_label::hub_settings, key),
                            std::move(json)));
  auto db = store.exec();
  HUB_LET(st, db->cached(
                  "INSERT INTO hub_settings (setting_key, updated_at_ms, payload_nonce, payload_ct) "
                  "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(setting_key) DO UPDATE SET updated_at_ms = "
                  "excluded.updated_at_ms, payload_nonce = excluded.payload_nonce, payload_ct = "
                  "excluded.payload_ct"));
  HUB_TRY(bind_all(**st, key, clamp_i64(now_ms), nonce_view(*sealed),
                   core::ByteView(sealed->ciphertext)));
  HUB_TRY((*st)->execute());
  return {};
}

// Expects SQL without parameters that selects the row id first, then nonce and ciphertext, because
// the columns are read by position. Rows come back in the order of the SQL. One row that fails to
// open or decode fails the whole list, so callers never get a partial one.
template <class Decode>
auto keyed_rows(SqliteHubStore& store, const char* sql, std::string_view label, Decode decode)
    -> std::expected<std::vector<typename std::invoke_result_t<Decode, std::string_view>::value_type>,
                     HubError> {
  using Record = typename std::invoke_result_t<Decode, std::string_view>::value_type;
  std::vector<std::pair<std::string, SealedColumns>> rows;
  {
    auto db = store.exec();
    HUB_LET(st, db->cached(sql));
    while (true) {
      // A failed step leaves the function from inside the loop and drops the rows gathered so far.
      HUB_LET(row, (*st)->step());
      if (!*row) break;
      rows.emplace_back((*st)->column_text(0), read_sealed(**st, 1));
    }
  }
  std::vector<Record> out;
  out.reserve(rows.size());
  for (const auto& [id, sealed] : rows) {
    HUB_LET(record, open_decode(store.row_cipher(), table_aad(label, id), sealed, decode));
    out.push_back(std::move(*record));
  }
  return out;
}

// A (key, nonce, ct) statement with one parameter, expecting at most one row.
template <class Decode>
auto keyed_row(SqliteHubStore& store, const char* sql, std::string_view param,
               std::string_view label, Decode decode)
    -> std::expected<std::optional<typename std::invoke_result_t<Decode, std::string_view>::value_type>,
                     HubError> {
  using Record = typename std::invoke_result_t<Decode, std::string_view>::value_type;
  std::string id;
  SealedColumns sealed;
  {
    auto db = store.exec();
    HUB_LET(st, db->cached(sql));
    HUB_TRY(bind_all(**st, param));
    HUB_LET(row, (*st)->step());
    if (!*row) return std::optional<Record>{};
    // The id comes from the row and not from param, because the two can differ: a client is looked
    // up by its token index but sealed under its client id.
    id = (*st)->column_text(0);
    sealed = read_sealed(**st, 1);
  }
  HUB_LET(record, open_decode(store.row_cipher(), table_aad(label, id), sealed, decode));
  return std::optional<Record>(std::move(*record));
}

// Binds args to ?1, ?2 and so on, so their order must follow the numbers in the SQL. The callers
// below read the result as the number of rows affected. It takes the connection itself and must
// not be called while the caller holds it.
template <class... Args>
std::expected<std::int64_t, HubError> run(SqliteHubStore& store, const char* sql,
                                          const Args&... args) {
  auto db = store.exec();
  HUB_LET(st, db->cached(sql));
  HUB_TRY(bind_all(**st, args...));
  return (*st)->execute();
}

}  // namespace

// The header only declares the templates, and these specializations are the definitions. A new
// record type needs its own get and put pair here, or its use fails at link time. The key is plain
// text to them, so a caller must pair a key with the same record type in both directions.
template <>
std::expected<std::optional<ai::StoredAi>, HubError> hub_setting_get<ai::StoredAi>(
    SqliteHubStore& store, std::string_view key) {
  return setting_get(store, key, ai::stored_ai_from_bytes);
}
template <>
std::expected<void, HubError> hub_setting_put<ai::StoredAi>(SqliteHubStore& store,
                                                            std::string_view key,
                                                            const ai::StoredAi& record,
                                                            std::uint64_t now_ms) {
  return setting_put(store, key, ai::stored_ai_serialize(record), now_ms);
}
template <>
std::expected<std::optional<StoredLinkSetting>, HubError> hub_setting_get<StoredLinkSetting>(
    SqliteHubStore& store, std::string_view key) {
  return setting_get(store, key, stored_link_setting_from_bytes);
}
template <>
std::expected<void, HubError> hub_setting_put<StoredLinkSetting>(SqliteHubStore& store,
                                                                 std::string_view key,
                                                                 const StoredLinkSetting& record,
                                                                 std::uint64_t now_ms) {
  return setting_put(store, key, stored_link_setting_serialize(record), now_ms);
}

template <>
std::expected<std::optional<SignaturePolicy>, HubError> hub_setting_get<SignaturePolicy>(
    SqliteHubStore& store, std::string_view key) {
  return setting_get(store, key, signature_policy_from_bytes);
}
template <>
std::expected<void, HubError> hub_setting_put<SignaturePolicy>(SqliteHubStore& store,
                                                               std::string_view key,
                                                               const SignaturePolicy& record,
                                                               std::uint64_t now_ms) {
  return setting_put(store, key, signature_policy_serialize(record), now_ms);
}

// The returned record is decoded from the sealed payload alone. The plain columns such as state
// are not selected here, so code that changes only those columns would not change what this
// returns.
std::expected<std::optional<StoredProposal>, HubError> store_setup_proposal_get(
    SqliteHubStore& store, std::string_view proposal_id) {
  return keyed_row(store,
                   "SELECT proposal_id, payload_nonce, payload_ct FROM setup_proposals WHERE "
                   "proposal_id = ?1",
                   proposal_id, aad_label::setup_proposals, stored_proposal_decode);
}

std::expected<void, HubError> store_setup_proposal_put(SqliteHubStore& store,
                                                       const StoredProposal& p) {
  HUB_LET(sealed, seal_text(store.row_cipher(), table_aad(aad_label::setup_proposals, p.proposal_id),
                            stored_proposal_encode(p)));
  // Columns and payload come from the same p in one statement, which keeps them in step.
  // created_at_ms is missing from the update on purpose of the order: a proposal first put with
  // 100 and later with 200 keeps 100 in its column and so its place in the list.
  HUB_TRY(run(store,
              "INSERT INTO setup_proposals (proposal_id, state, channel_account_id, created_at_ms, "
              "expires_at_ms, updated_at_ms, payload_nonce, payload_ct) VALUES (?1, ?2, ?3, ?4, ?5, "
              "?6, ?7, ?8) ON CONFLICT(proposal_id) DO UPDATE SET state = excluded.state, "
              "channel_account_id = excluded.channel_account_id, expires_at_ms = "
              "excluded.expires_at_ms, updated_at_ms = excluded.updated_at_ms, payload_nonce = "
              "excluded.payload_nonce, payload_ct = excluded.payload_ct",
              p.proposal_id, p.state, p.channel_account_id, clamp_i64(p.created_at_ms),
              clamp_i64(p.expires_at_ms), clamp_i64(p.updated_at_ms), nonce_view(*sealed),
              core::ByteView(sealed->ciphertext)));
  return {};
}

// Sorting is done by SQL on the plain created_at_ms column, so the order is settled before a
// payload is opened.
std::expected<std::vector<StoredProposal>, HubError> store_setup_proposals_list(
    SqliteHubStore& store) {
  return keyed_rows(store,
                    "SELECT proposal_id, payload_nonce, payload_ct FROM setup_proposals ORDER BY "
                    "created_at_ms DESC, proposal_id DESC",
                    aad_label::setup_proposals, stored_proposal_decode);
}

// false means there was no such proposal, which is not an error.
std::expected<bool, HubError> store_setup_proposal_delete(SqliteHubStore& store,
                                                          std::string_view proposal_id) {
  HUB_LET(n, run(store, "DELETE FROM setup_proposals WHERE proposal_id = ?1", proposal_id));
  return *n > 0;
}

// Matches on the plain channel_account_id column, so it removes proposals without opening them,
// even ones whose payload can no longer be read. Answers how many went, zero included.
std::expected<std::uint64_t, HubError> store_setup_proposals_delete_by_channel(
    SqliteHubStore& store, std::string_view channel_account_id) {
  HUB_LET(n, run(store, "DELETE FROM setup_proposals WHERE channel_account_id = ?1",
                 channel_account_id));
  return clamp_u64(*n);
}

std::expected<void, HubError> store_assistant_client_insert(SqliteHubStore& store,
                                                            const StoredAssistantClient& client,
                                                            const std::optional<std::string>& token,
                                                            std::uint64_t now_ms) {
  // Checked before sealing or touching the database, so a refused client leaves no trace.
  if (!token) return std::unexpected(HubError::invalid_config("a paired client needs a token"));
  HUB_LET(sealed,
          seal_text(store.row_cipher(), table_aad(aad_label::assistant_clients, client.client_id),
                    stored_assistant_client_encode(client)));
  // There is no ON CONFLICT clause here, unlike the other inserts by id: pairing must not silently
  // overwrite a client. The token itself is not bound to a column; only its blind value is, under
  // the label that the lookup by token uses as well.
  HUB_TRY(run(store,
              "INSERT INTO assistant_clients (client_id, token_index, updated_at_ms, payload_nonce, "
              "payload_ct) VALUES (?1, ?2, ?3, ?4, ?5)",
              client.client_id, store.blind(blind_label::client_token, *token), clamp_i64(now_ms),
              nonce_view(*sealed), core::ByteView(sealed->ciphertext)));
  return {};
}

std::expected<std::vector<StoredAssistantClient>, HubError> store_assistant_clients_list(
    SqliteHubStore& store) {
  HUB_LET(list, keyed_rows(store,
                           "SELECT client_id, payload_nonce, payload_ct FROM assistant_clients "
                           "ORDER BY client_id",
                           aad_label::assistant_clients, stored_assistant_client_decode));
  // The pairing time is not among the columns written by the insert, so SQL cannot sort by it and
  // the order is made here after decoding. Times 5, 3, 5 for clients b, c, a give c, a, b.
  std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) {
    if (a.paired_at_ms != b.paired_at_ms) return a.paired_at_ms < b.paired_at_ms;
    return a.client_id < b.client_id;
  });
  return std::move(*list);
}

// Seals the whole client anew, so the caller must pass a complete record and not just the changed
// fields. false means that no row has this id; nothing is inserted in that case.
std::expected<bool, HubError> store_assistant_client_update(SqliteHubStore& store,
                                                            const StoredAssistantClient& client,
                                                            std::uint64_t now_ms) {
  HUB_LET(sealed,
          seal_text(store.row_cipher(), table_aad(aad_label::assistant_clients, client.client_id),
                    stored_assistant_client_encode(client)));
  HUB_LET(n, run(store,
                 "UPDATE assistant_clients SET payload_nonce = ?1, payload_ct = ?2, updated_at_ms "
                 "= ?3 WHERE client_id = ?4",
                 nonce_view(*sealed), core::ByteView(sealed->ciphertext), clamp_i64(now_ms),
                 client.client_id));
  return *n > 0;
}

std::expected<bool, HubError> store_assistant_client_delete(SqliteHubStore& store,
                                                            std::string_view client_id) {
  HUB_LET(n, run(store, "DELETE FROM assistant_clients WHERE client_id = ?1", client_id));
  return *n > 0;
}

// Without a token the answer is empty and no query runs. Otherwise the token is blinded under the
// same label as at insertion, and the match is made on that value; a different label would find
// nothing.
std::expected<std::optional<StoredAssistantClient>, HubError> store_assistant_client_by_token(
    SqliteHubStore& store, const std::optional<std::string>& token) {
  if (!token) return std::optional<StoredAssistantClient>{};
  return keyed_row(store,
                   "SELECT client_id, payload_nonce, payload_ct FROM assistant_clients WHERE "
                   "token_index = ?1",
                   store.blind(blind_label::client_token, *token), aad_label::assistant_clients,
                   stored_assistant_client_decode);
}

// Does the work of keyed_rows by hand because the row key is an integer, and setup_chat_aad takes
// that number to build the associated data.
std::expected<std::vector<std::pair<std::uint64_t, StoredChatMessage>>, HubError>
store_setup_chat_list(SqliteHubStore& store) {
  std::vector<std::pair<std::int64_t, SealedColumns>> rows;
  {
    auto db = store.exec();
    HUB_LET(st, db->cached("SELECT seq, payload_nonce, payload_ct FROM setup_chat ORDER BY seq"));
    while (true) {
      HUB_LET(row, (*st)->step());
      if (!*row) break;
      rows.emplace_back((*st)->column_int64(0), read_sealed(**st, 1));
    }
  }
  std::vector<std::pair<std::uint64_t, StoredChatMessage>> out;
  out.reserve(rows.size());
  for (const auto& [seq, sealed] : rows) {
    HUB_LET(message, open_decode(store.row_cipher(), setup_chat_aad(seq), sealed,
                                 stored_chat_message_decode));
    out.emplace_back(clamp_u64(seq), std::move(*message));
  }
  return out;
}

std::expected<std::uint64_t, HubError> store_setup_chat_append(SqliteHubStore& store,
                                                               const StoredChatMessage& message,
                                                               std::uint64_t keep) {
  // The connection stays held from here to the commit. The next number must be known before
  // sealing, as it is part of the associated data, and no other append may take it in between.
  auto db = store.exec();
  HUB_LET(tx, core::sqlite::Transaction::begin(*db));
  std::int64_t previous = 0;
  {
    // On an empty table MAX gives NULL, which COALESCE turns into 0, so the first message gets seq
    // 1. Numbering also starts again at 1 after the chat is cleared.
    HUB_LET(st, db->cached("SELECT COALESCE(MAX(seq), 0) FROM setup_chat"));
    HUB_LET(row, (*st)->step());
    if (*row) previous = std::max<std::int64_t>((*st)->column_int64(0), 0);
  }
  const std::int64_t seq = previous + 1;
  HUB_LET(sealed, seal_text(store.row_cipher(), setup_chat_aad(seq),
                            stored_chat_message_encode(message)));
  {
    HUB_LET(st, db->cached(
                    "INSERT INTO setup_chat (seq, created_at_ms, payload_nonce, payload_ct) VALUES "
                    "(?1, ?2, ?3, ?4)"));
    HUB_TRY(bind_all(**st, seq, clamp_i64(message.at_ms), nonce_view(*sealed),
                     core::ByteView(sealed->ciphertext)));
    HUB_TRY((*st)->execute());
  }
  // A keep of 0 counts as 1, so the message just appended is never deleted by its own trimming.
  const std::int64_t kept = clamp_i64(std::max<std::uint64_t>(keep, 1));
  // With previous 50 and keep 50 the new seq is 51, and rows up to 1 are deleted, leaving 2 to 51.
  // With previous 49 the new row is the 50th and nothing needs to go.
  if (previous >= kept) {
    HUB_LET(st, db->cached("DELETE FROM setup_chat WHERE seq <= ?1"));
    HUB_TRY(bind_all(**st, seq - kept));
    HUB_TRY((*st)->execute());
  }
  // Insert and trimming take effect together here. Each earlier return on an error leaves the chat
  // as it was.
  HUB_TRY(tx->commit());
  return static_cast<std::uint64_t>(seq);
}

std::expected<std::uint64_t, HubError> store_setup_chat_clear(SqliteHubStore& store) {
  HUB_LET(n, run(store, "DELETE FROM setup_chat"));
  return clamp_u64(*n);
}

// No row gives an empty optional, while a grant that cannot be opened is an error. A caller should
// not treat the two alike.
std::expected<std::optional<PeerGrant>, HubError> store_peer_grant_get(SqliteHubStore& store,
                                                                       std::string_view device_id) {
  SealedColumns sealed;
  {
    auto db = store.exec();
    HUB_LET(st, db->cached("SELECT payload_nonce, payload_ct FROM peer_grants WHERE device_id = ?1"));
    HUB_TRY(bind_all(**st, device_id));
    HUB_LET(row, (*st)->step());
    if (!*row) return std::optional<PeerGrant>{};
    sealed = read_sealed(**st, 0);
  }
  HUB_LET(grant, open_decode(store.row_cipher(), table_aad(aad_label::peer_grants, device_id),
                             sealed, peer_grant_decode));
  return std::optional<PeerGrant>(std::move(*grant));
}

// Replaces any earlier grant of the same device in full. now_ms is already signed here, so it is
// bound as it is, without the clamp the unsigned times need.
std::expected<void, HubError> store_peer_grant_put(SqliteHubStore& store, const PeerGrant& grant,
                                                   std::int64_t now_ms) {
  HUB_LET(sealed, seal_text(store.row_cipher(), table_aad(aad_label::peer_grants, grant.device_id),
                            peer_grant_encode(grant)));
  HUB_TRY(run(store,
              "INSERT INTO peer_grants (device_id, payload_nonce, payload_ct, updated_at_ms) VALUES "
              "(?1, ?2, ?3, ?4) ON CONFLICT(device_id) DO UPDATE SET payload_nonce = "
              "excluded.payload_nonce, payload_ct = excluded.payload_ct, updated_at_ms = "
              "excluded.updated_at_ms",
              grant.device_id, nonce_view(*sealed), core::ByteView(sealed->ciphertext), now_ms));
  return {};
}

}  // namespace pellacrest::hub
