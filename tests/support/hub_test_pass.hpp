// The sync pass the hub runtime's peer tests and benchmark install in HubState until the
// ingest is built: the connector's own sync pass, the orchestrator's ingest steps over each
// fetched message, sealed upserts through the store port and the cursor stored after the
// batch it covers; each stored message is pushed to the broadcast queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/runtime/hub_state.hpp"
#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "hub/orchestrator/ingest_steps.hpp"

namespace pellacrest::testing {

inline hub::CanonicalMessage canonical_of_fetched(const connectors::FetchedMessage& m) {
  const hub::IngestItem item = hub::ingest_item_of(m);
  hub::CanonicalMessage c;
  c.id = hub::vadu_message_id(m.thread_key);
  c.channel_account_id = m.channel_account_id;
  c.external_message_id = m.message_id;
  c.idempotency_key = m.thread_key;
  c.thread_id = hub::ingest_thread_id(item);
  c.sender_handle = m.from.value_or("");
  c.sender_name = m.from_name;
  c.recipient_handle = m.to;
  c.subject = m.subject;
  c.original_text = m.new_text;
  c.received_at_ms = item.received_at_ms;
  c.body = hub::ingest_envelope_from_parsed(item);
  return c;
}

struct PassCounts {
  std::atomic<std::uint64_t> fetched{0};
  std::atomic<std::uint64_t> stored{0};  // upserts that made a new row
};

inline core::Task<app::HubResult> connector_store_pass(app::HubStateHandle state, std::string id,
                                                      std::shared_ptr<PassCounts> counts) {
  hub::ConnectorHandle connector;
  {
    auto table = app::hub_runtime_lock_channels(*state);
    auto it = table->find(id);
    if (it == table->end()) co_return std::unexpected(core::app_error_new("unknown_channel", "no connector"));
    connector = it->second;
  }
  std::shared_ptr<hub::Hub> hub = *app::hub_runtime_lock_orchestrator(*state);
  std::shared_ptr<hub::HubStore> port = state->store_port;
  const std::uint64_t cycles = std::max<std::uint64_t>(1, state->sync.cycle_limit);
  for (std::uint64_t cycle = 0; cycle < cycles; ++cycle) {
    auto get = [&port, &id] { return port->get_sync_cursor(id); };
    auto cursor = co_await state->runtime->run_blocking(get);
    if (!cursor) co_return std::unexpected(core::app_error_new("storage_error", cursor.error().text()));
    auto sync = connector->sync(*cursor);
    auto batch = co_await std::move(sync);
    if (!batch) co_return std::unexpected(core::app_error_new("sync_failed", batch.error().display()));
    counts->fetched += batch->messages.size();
    auto write = [&]() -> std::expected<void, hub::HubError> {
      for (const auto& m : batch->messages) {
        hub::CanonicalMessage c = canonical_of_fetched(m);
        auto fresh = port->upsert_message(c);
        if (!fresh) return std::unexpected(fresh.error());
        if (*fresh) {
          ++counts->stored;
          hub::hub_broadcast_push(*hub, std::move(c));
        }
      }
      return port->put_sync_cursor(id, batch->cursor, core::now_unix_ms());
    };
    auto written = co_await state->runtime->run_blocking(write);
    if (!written) co_return std::unexpected(core::app_error_new("storage_error", written.error().text()));
    if (!batch->more) break;
  }
  co_return app::HubResult{};
}

}  // namespace pellacrest::testing
