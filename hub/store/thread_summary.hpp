// The thread summary: one derived row per (account, thread index) with what the thread pages and
// folder counts need, kept right by triggers inside the transaction of every write to messages
// and message_meta. It is a cache of those two tables, rebuilt from them whenever it is missing.
#pragma once

#include <expected>

#include "core/sqlite.hpp"
#include "hub/error.hpp"

namespace pellacrest::hub {

// Creates the table and its triggers when any of them is missing and fills the
// table from the stored messages, all in one transaction; nothing to do when all are present.
// Run on every open, after the other migrations.
std::expected<void, HubError> migrate_thread_summary(core::sqlite::Database& db);

}  // namespace pellacrest::hub
