#include "hub/email/sync_skipped.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "hub/runtime/channel_registry.hpp"
#include "connectors/imap/sync_cursor.hpp"
#include "core/json_or_null.hpp"
#include "hub/store/mail_store.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Decimal digits only, within 32 bits.
std::optional<std::uint32_t> uid_of(std::string_view text) {
  std::uint32_t uid = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

}  // namespace

Json skipped_item_json(const connectors::SkippedMessage& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["reason"] = item.reason;
  if (item.envelope) {
    const auto& e = *item.envelope;
    out["envelope"] = Json{{"from", core::json_or_null(e.from)},
                           {"from_name", core::json_or_null(e.from_name)},
                           {"subject", core::json_or_null(e.subject)},
                           {"date_ms", core::json_or_null(e.date_ms)},
                           {"message_id", core::json_or_null(e.message_id)}};
  }
  if (item.delivered_key) out["delivered_key"] = *item.delivered_key;
  return out;
}

std::optional<std::string> sync_retry_pick(HubState& state, std::string_view channel_account_id, std::int64_t now_ms) {
  if (!hub_connector_registered(state, channel_account_id)) return std::nullopt;
  auto rows = hub::store_skipped_list(*state.store, channel_account_id);
  if (!rows) return std::nullopt;
  const std::uint64_t spacing = static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.sync.skipped_retry_spacing.count()));
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_ms));
  // The list comes in its order (first_at_ms, then provider id), so the first smallest wins a tie.
  const hub::SkippedRow* pick = nullptr;
  for (const auto& row : *rows) {
    if (row.final) continue;
    const std::uint64_t since = now > row.last_at_ms ? now - row.last_at_ms : 0;
    if (since < spacing) continue;
    if (pick == nullptr || row.last_at_ms < pick->last_at_ms) pick = &row;
  }
  if (pick == nullptr) return std::nullopt;
  const auto uid = uid_of(pick->provider_id);
  if (!uid) return std::nullopt;

  auto stored = hub::store_sync_cursor_get(*state.store, channel_account_id);
  if (!stored || !*stored) return std::nullopt;
  auto cursor = connectors::sync_cursor_parse(**stored);
  if (!cursor || cursor->backfill || cursor->retry_uid) return std::nullopt;
  if (*uid < 1 || *uid > cursor->last_uid) return std::nullopt;
  const std::uint32_t below = *uid == std::numeric_limits<std::uint32_t>::max() ? *uid : *uid + 1;
  cursor->backfill = connectors::SyncBackfill{*uid, below};
  if (!hub::store_sync_cursor_put(*state.store, channel_account_id, connectors::sync_cursor_format(*cursor), now_ms))
    return std::nullopt;
  return pick->provider_id;
}

}  // namespace pellacrest::hub
