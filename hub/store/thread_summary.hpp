// The thread summary: one derived row per (account, thread index) with what the thread pages and
// folder counts need, kept right by triggers inside the transaction of every write to messages
// and message_meta. It is a cache of those two tables, rebuilt from them whenever it is missing.
#pragma once

#include <expected>
#include <string_view>

#include "hub/error.hpp"
#include "hub/store/sqlite.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view thread_summary_table = "thread_summary";

// Creates the table and its triggers when any of them is missing and fills the
// table from the stored messages, all in one transaction; nothing to do when all are present.
// Run on every open, after the other migrations.
std::expected<void, HubError> migrate_thread_summary(sqlite::Database& db);

// Empties the table and fills it again from the messages (for repair and for tests).
std::expected<void, HubError> thread_summary_rebuild(sqlite::Database& db);

}  // namespace pellacrest::hub
