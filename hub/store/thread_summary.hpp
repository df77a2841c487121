// The thread summary: one derived row per (account, thread index) with what the thread pages
// need, indexed in each page's order, and the folder tally: threads and unread messages per
// (account, folder). Both are kept right by triggers inside the transaction of every write to
// messages and message_meta; they are a cache of those two tables, rebuilt from them whenever a
// part is missing or found to disagree with them.
#pragma once

#include <expected>

#include "core/sqlite.hpp"
#include "hub/error.hpp"

namespace pellacrest::hub {

// Creates the table and its triggers when any of them is missing and fills the
// table from the stored messages, all in one transaction; nothing to do when all are present.
// Run on every open, after the other migrations.
std::expected<void, HubError> migrate_thread_summary(core::sqlite::Database& db);
// true when a table, index or trigger of the cache is missing (a store of an earlier build).
std::expected<bool, HubError> thread_summary_missing(core::sqlite::Database& db);
// Drops and makes the whole cache again from the rows; the caller holds a transaction.
std::expected<void, HubError> thread_summary_rebuild(core::sqlite::Database& db);

}  // namespace pellacrest::hub
