// Message rows, their side (meta) rows, threads, folder places and counts, at the level of
// sealed payloads: callers hand in the record's JSON text plus the few values copied to plain
// columns, and get opened JSON text back. The typed record layer sits on top of this.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/secret.hpp"
#include "hub/error.hpp"
#include "hub/store/hub_store.hpp"

namespace pellacrest::hub::rows {

// The values of a message that its row keeps outside the payload (the ids as given; the
// store turns the three searchable ones into blind indexes).
struct MessageColumns {
  std::string id;
  std::string channel_account_id;
  std::string external_message_id;
  std::string idempotency_key;
  std::string thread_id;
  std::uint64_t received_at_ms = 0;
  std::optional<std::string> place;
};

// The values a message row keeps in clear beside its payload, as stored (the three searchable
// ones as blind indexes), so that a reader can hold them against the opened payload.
struct ClearColumns {
  std::string channel_account_id;
  std::string external_index;
  std::string idempotency_index;
  std::string thread_index;
  std::int64_t received_at_ms = 0;  // the record's u64 bit pattern
};

// An opened messages payload with the row id it was opened under.
struct OpenedMessage {
  std::string id;
  core::SecretBytes json;
  ClearColumns clear;
};

// A row of a page, opened, or with the failure that kept it shut: the page goes on without it.
struct PageMessage {
  std::string id;
  std::uint64_t received_at_ms = 0;
  std::expected<OpenedMessage, HubError> opened;
};

struct ThreadPageCursor {
  std::string channel_account_id;
  std::string thread_index;
  std::uint64_t last_at_ms = 0;
};

struct MessagePageCursor {
  std::string id;
  std::uint64_t received_at_ms = 0;
};

struct FolderCount {
  std::string place;
  std::uint64_t threads = 0;
  std::uint64_t unread = 0;
  bool operator==(const FolderCount&) const = default;
};

// One thread of a page, with its newest message still as opened JSON (or why it did not open).
struct ThreadRow {
  std::string latest_id;
  std::expected<OpenedMessage, HubError> latest;
  std::string channel_account_id;
  std::string thread_index;
  std::string place;
  std::uint64_t last_at_ms = 0;
  std::uint64_t message_count = 0;
  std::uint64_t unread_count = 0;
};

struct MetaColumns {
  std::optional<std::string> send_state;  // the SendState word
  std::uint64_t updated_at_ms = 0;
  bool unread = false;
};

using Opened = std::expected<std::optional<OpenedMessage>, HubError>;

// A message's JSON in two objects: the head, sealed in its messages row, and the long texts,
// sealed in a message_texts row of their own, so that a later change of the head (its triage)
// never writes them again. Readers get the two joined. An empty `texts` keeps it all in the head.
struct MessagePayload {
  std::string head;
  std::string texts;
};

// What a head was sealed under: a later swap takes effect only while the head is still that one.
struct HeadTag {
  core::Bytes nonce;
};

// INSERT OR IGNORE: false when the id or the idempotency key is already stored. Both texts are
// wiped.
std::expected<bool, HubError> message_insert(SqliteHubStore& store, const MessageColumns& columns,
                                             MessagePayload& payload);
Opened message_get(SqliteHubStore& store, std::string_view message_id);
// The newest message of the account with that external id.
Opened message_by_external_id(SqliteHubStore& store, std::string_view channel_account_id,
                              std::string_view external_message_id);
Opened message_by_idempotency(SqliteHubStore& store, std::string_view idempotency_key);
// Reseals the payload and rewrites the place of the row stored under the idempotency key,
// keeping its id, times and indexes; false when no such row exists. Both texts are wiped.
std::expected<bool, HubError> message_replace_by_idempotency(
    SqliteHubStore& store, std::string_view idempotency_key,
    const std::optional<std::string>& place, MessagePayload& payload);
std::expected<bool, HubError> message_in_place(SqliteHubStore& store, std::string_view message_id);
std::expected<bool, HubError> message_delete(SqliteHubStore& store,
                                             std::string_view channel_account_id,
                                             std::string_view message_id);

// Newest first (received_at_ms, then id, both descending), continuing after the cursor.
std::expected<std::vector<OpenedMessage>, HubError> thread_messages(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    const std::optional<MessagePageCursor>& cursor, std::uint64_t limit);
// The same page, every row with its own outcome; only a failure of the query fails it.
std::expected<std::vector<PageMessage>, HubError> thread_message_rows(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    const std::optional<MessagePageCursor>& cursor, std::uint64_t limit);
// One row of a thread as its counts take it: the head opened on its own (the long texts left
// shut) with its own outcome, and whether its meta row marks it unread.
struct ThreadHead {
  std::string id;
  bool unread = false;
  std::expected<OpenedMessage, HubError> opened;
};
// Every row of the thread by its clear columns, read in one query: what a thread's counts are
// taken from.
std::expected<std::vector<ThreadHead>, HubError> thread_heads(SqliteHubStore& store,
                                                              std::string_view channel_account_id,
                                                              std::string_view thread_id);
// Only messages strictly older than before_ms when given.
std::expected<std::vector<OpenedMessage>, HubError> thread_messages_opt(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    std::optional<std::uint64_t> before_ms, std::uint64_t limit);

// One page of threads, newest activity first, then account id and thread index ascending. A
// thread whose newest row does not open stays on the page with that failure. The
// summaries and each thread's newest message are read under one hold of the connection, so a
// delete or reset running at the same time can never make a listed thread vanish mid-page.
std::expected<std::vector<ThreadRow>, HubError> threads_page(
    SqliteHubStore& store, const std::optional<std::string>& channel_account_id,
    const std::optional<std::string>& place, const std::optional<ThreadPageCursor>& cursor,
    std::uint64_t limit);
// Threads and unread messages per place, ordered by place.
std::expected<std::vector<FolderCount>, HubError> folder_counts(
    SqliteHubStore& store, const std::optional<std::string>& channel_account_id);

std::expected<std::uint64_t, HubError> thread_unread_count(SqliteHubStore& store,
                                                           std::string_view channel_account_id,
                                                           std::string_view thread_id);
std::expected<std::uint64_t, HubError> channel_unread_count(SqliteHubStore& store,
                                                            std::string_view channel_account_id);
// Oldest first.
std::expected<std::vector<std::string>, HubError> thread_unread_ids(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    std::optional<std::uint64_t> up_to_ms);

std::expected<std::optional<core::SecretBytes>, HubError> meta_get(SqliteHubStore& store,
                                                                   std::string_view message_id);
// Upsert; json is sealed first (and wiped), so a sealing failure writes nothing.
std::expected<void, HubError> meta_put(SqliteHubStore& store, std::string_view message_id,
                                       std::string_view channel_account_id,
                                       const MetaColumns& columns, std::string& json);
// What a meta change asks to write: its plain columns and its JSON text (wiped once sealed).
struct MetaWrite {
  MetaColumns columns;
  std::string json;
};
// Given the opened payload (none when no row exists): what to write, or none to leave the row.
using MetaChange =
    std::function<std::expected<std::optional<MetaWrite>, HubError>(const std::optional<core::SecretBytes>&)>;
// Reads, changes and writes one meta row under a single hold of the connection, so two changes
// of one message at the same moment both survive. A row that cannot be opened is never replaced:
// its failure is the answer and nothing is written. true when a row was written.
std::expected<bool, HubError> meta_modify(SqliteHubStore& store, std::string_view message_id,
                                          std::string_view channel_account_id, const MetaChange& change);
std::expected<bool, HubError> meta_delete(SqliteHubStore& store, std::string_view message_id);
// (message id, channel account id) ordered by message id.
std::expected<std::vector<std::pair<std::string, std::string>>, HubError> meta_ids_by_state(
    SqliteHubStore& store, std::string_view send_state_word);

// A bound dispatch lock or a "sent" message for the external id, bare or in angle brackets.
std::expected<bool, HubError> message_already_sent(SqliteHubStore& store,
                                                   std::string_view channel_account_id,
                                                   std::string_view external_message_id);

}  // namespace pellacrest::hub::rows
