// Typed message operations of the hub store: CanonicalMessage rows with their blind indexes and
// folder place, MessageMeta side rows, thread pages and folder counts, the already-sent and
// triage tests, and the enriching upsert. Built on the sealed-row layer of message_rows.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/error.hpp"
#include "hub/records/message_records.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/message_rows.hpp"

namespace pellacrest::hub {

using rows::FolderCount;
using rows::MessagePageCursor;
using rows::ThreadPageCursor;

struct ThreadSummary {
  CanonicalMessage latest;  // only its id when unreadable
  std::string channel_account_id;
  std::string thread_id;     // in clear, from `latest`
  std::string thread_index;  // the blind index as stored; goes into the next cursor
  std::string place;
  std::uint64_t last_at_ms = 0;
  std::uint64_t message_count = 0;
  std::uint64_t unread_count = 0;
  // The newest row did not open, or disagrees with its clear columns: the thread is not shown.
  bool unreadable = false;
};

// One message of a thread page; none when the row did not open or disagrees with its columns.
struct ThreadPageMessage {
  std::string id;
  std::uint64_t received_at_ms = 0;
  std::optional<CanonicalMessage> message;
};

// The reader the place backfill uses on older stores.
MessagePlaceReader canonical_message_place_reader();

// Opens the store file with the message codec wired in (see hub_store_open).
std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_open(const std::string& path,
                                                                        KeyView store_key,
                                                                        const StoreOpenOptions& options = {});
std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_open_in_memory();

std::expected<bool, HubError> store_message_insert(SqliteHubStore& store,
                                                   const CanonicalMessage& message);
std::expected<std::optional<CanonicalMessage>, HubError> store_message_get(
    SqliteHubStore& store, std::string_view message_id);
std::expected<std::optional<CanonicalMessage>, HubError> store_message_by_external_id(
    SqliteHubStore& store, std::string_view channel_account_id,
    std::string_view external_message_id);
std::expected<std::optional<CanonicalMessage>, HubError> store_message_by_idempotency(
    SqliteHubStore& store, std::string_view idempotency_key);
std::expected<bool, HubError> store_message_in_place(SqliteHubStore& store,
                                                     std::string_view message_id);
std::expected<bool, HubError> store_message_delete(SqliteHubStore& store,
                                                   std::string_view channel_account_id,
                                                   std::string_view message_id);
std::expected<std::vector<CanonicalMessage>, HubError> store_thread_messages(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    const std::optional<MessagePageCursor>& cursor, std::uint64_t limit);
// The page of store_thread_messages, where a row that does not open is kept as such.
std::expected<std::vector<ThreadPageMessage>, HubError> store_thread_message_page(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    const std::optional<MessagePageCursor>& cursor, std::uint64_t limit);
std::expected<std::vector<CanonicalMessage>, HubError> store_thread_messages_opt(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    std::optional<std::uint64_t> before_ms, std::uint64_t limit);
std::expected<std::vector<ThreadSummary>, HubError> store_threads_page(
    SqliteHubStore& store, const std::optional<std::string>& channel_account_id,
    const std::optional<std::string>& place, const std::optional<ThreadPageCursor>& cursor,
    std::uint64_t limit);
std::expected<std::vector<FolderCount>, HubError> store_folder_counts(
    SqliteHubStore& store, const std::optional<std::string>& channel_account_id);
std::expected<std::uint64_t, HubError> store_thread_unread_count(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id);
std::expected<std::uint64_t, HubError> store_channel_unread_count(
    SqliteHubStore& store, std::string_view channel_account_id);
std::expected<std::vector<std::string>, HubError> store_thread_unread_ids(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    std::optional<std::uint64_t> up_to_ms);

std::expected<std::optional<MessageMeta>, HubError> store_message_meta_get(
    SqliteHubStore& store, std::string_view message_id);
std::expected<void, HubError> store_message_meta_put(SqliteHubStore& store,
                                                     std::string_view message_id,
                                                     std::string_view channel_account_id,
                                                     const MessageMeta& meta);
// Given the stored meta (none when no row exists): the meta to write, or none to write nothing.
using MessageMetaChange = std::function<std::optional<MessageMeta>(std::optional<MessageMeta> stored)>;
// One read-change-write of a message's meta under a single hold of the store's connection. A
// stored meta that cannot be opened or read fails and is left as it is. true when written.
std::expected<bool, HubError> store_message_meta_modify(SqliteHubStore& store, std::string_view message_id,
                                                        std::string_view channel_account_id,
                                                        const MessageMetaChange& change);
// true when the meta record was written (the flag changed, or an unread record was created).
std::expected<bool, HubError> store_message_set_unread(SqliteHubStore& store,
                                                       std::string_view message_id,
                                                       std::string_view channel_account_id,
                                                       bool unread, std::uint64_t now_ms);
std::expected<bool, HubError> store_message_meta_delete(SqliteHubStore& store,
                                                        std::string_view message_id);
std::expected<std::vector<std::pair<std::string, std::string>>, HubError>
store_message_meta_ids_by_state(SqliteHubStore& store, SendState state);

std::expected<bool, HubError> store_message_already_sent(SqliteHubStore& store,
                                                         std::string_view channel_account_id,
                                                         std::string_view external_message_id);
// The stored sender, trimmed, equals the text, trimmed, ignoring ASCII case.
std::expected<bool, HubError> store_message_field_matches(SqliteHubStore& store,
                                                          std::string_view idempotency_key,
                                                          std::string_view sender);
// Stored, not triaged and not sent by the hub.
std::expected<bool, HubError> store_message_awaits_triage(SqliteHubStore& store,
                                                          std::string_view idempotency_key);

// true for a new row; otherwise the stored payload is replaced only by a strictly richer message
// (more of detected_lang, translated_text, route and triage present). A stored row that does not
// open is replaced by the message (true): that is how a damaged row is repaired by a re-fetch.
// A richer payload keeps the stored row's id, account, ids, thread and time, which its clear
// columns hold.
std::expected<bool, HubError> store_message_upsert(SqliteHubStore& store,
                                                   const CanonicalMessage& message);

// A failure that belongs to one row (it does not open, or disagrees with its columns), as
// opposed to one of the store itself.
bool message_row_unreadable(const HubError& error);
// Marks a message whose row does not open so the next sync of its account fetches it again: a
// retryable skipped row under the UID its delivery trace recorded (reason "store_tampered"). An
// existing skipped row for that UID is left as it is, so listing again never uses up its
// attempts. false when there is nothing to go by (no row, or no readable trace with a UID).
std::expected<bool, HubError> store_message_mark_refetch(SqliteHubStore& store, std::string_view message_id,
                                                         std::uint32_t max_attempts, std::uint64_t now_ms);

}  // namespace pellacrest::hub
