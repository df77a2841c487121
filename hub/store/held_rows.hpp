// Row writes on a connection the caller already holds, so several of them share one
// transaction of the caller's (inside hub/store only; callers hold store.exec()).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"
#include "core/sqlite.hpp"
#include "hub/error.hpp"
#include "hub/records/stored_records.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/message_rows.hpp"

namespace pellacrest::hub {

namespace rows {

std::expected<bool, HubError> message_insert_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                  const MessageColumns& columns, std::string& json);
std::expected<bool, HubError> message_delete_held(core::sqlite::Database& db, std::string_view channel_account_id,
                                                  std::string_view message_id);
std::expected<std::optional<core::SecretBytes>, HubError> meta_get_held(SqliteHubStore& store,
                                                                        core::sqlite::Database& db,
                                                                        std::string_view message_id);
std::expected<void, HubError> meta_put_held(SqliteHubStore& store, core::sqlite::Database& db,
                                            std::string_view message_id, std::string_view channel_account_id,
                                            const MetaColumns& columns, std::string& json);
std::expected<bool, HubError> meta_delete_held(core::sqlite::Database& db, std::string_view message_id);

}  // namespace rows

// store_draft_put on a connection the caller holds (inside its own transaction).
std::expected<void, HubError> store_draft_put_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                   const StoredDraft& draft, std::string_view lookup);

}  // namespace pellacrest::hub
