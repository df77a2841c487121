// The hub window's read-only mail lists: thread pages by folder with their "t1" cursor, the
// messages of one thread with their "m1" cursor, the folder counts and an account's skipped
// messages. The store pages by key, so rows added between two pages never repeat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

// The five folder places, in the order the folders object lists them.
inline constexpr std::string_view kDestinations[] = {"human_inbox", "needs_review", "folder_newsletter",
                                                     "folder_transactional", "quarantine_spam"};

// "t1:<last_at>:<stored key>:<account id>" and its reader (none for anything else).
std::string thread_cursor_text(const hub::ThreadPageCursor& cursor);
std::optional<hub::ThreadPageCursor> thread_cursor_parse(std::string_view text);
// "m1:<received_at_ms>:<message id>"; the id keeps any ":" of its own.
std::string message_cursor_text(const hub::MessagePageCursor& cursor);
std::optional<hub::MessagePageCursor> message_cursor_parse(std::string_view text);

// None for the unreadable-message placeholder or blank text; else the words joined by single
// blanks, cut to 159 characters and "…" when longer than 160.
std::optional<std::string> short_preview(const hub::CanonicalMessage& message);
// Reads the newest message's place and meta for "lastDirection". Blocking.
nlohmann::ordered_json thread_item_json(hub::SqliteHubStore& store, const hub::ThreadSummary& summary);
nlohmann::ordered_json folder_counts_json(const std::vector<hub::FolderCount>& counts);
nlohmann::ordered_json skipped_message_json(const hub::SkippedRow& row);

// A row that does not open (or disagrees with its clear columns) is left out of a page, counted in
// "unreadable" (present only when not 0) and marked so the next sync of its account fetches the message again.
// {channelAccountId?, destination?, limit?, beforeMs?, cursor?} → {"threads", "hasMore", "cursor", "folders",
// "unreadable"}.
core::Task<CommandResult> list_threads(HubStateHandle state, nlohmann::ordered_json args);
// {threadId, limit?, beforeMs?, cursor?} → {"messages" (oldest first), "hasMore", "cursor", "unreadable"}.
core::Task<CommandResult> list_messages(HubStateHandle state, nlohmann::ordered_json args);
// {channelAccountId?} → {"ok": true, "folders"}.
core::Task<CommandResult> folder_counts(HubStateHandle state, nlohmann::ordered_json args);
// {channelAccountId} of a known account → {"ok": true, "channelAccountId", "skipped"}.
core::Task<CommandResult> list_skipped_messages(HubStateHandle state, nlohmann::ordered_json args);

}  // namespace pellacrest::hub
