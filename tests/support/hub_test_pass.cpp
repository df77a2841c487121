/*
 * Runs a connector's sync as a two-stage pipeline: while one batch is written on the blocking
 * pool, the next is fetched from the cursor held in memory. The pass starts from the cursor in the
 * store, and each batch stores its own cursor only after its rows. A failed pass therefore leaves
 * a cursor that covers stored rows only, and the next pass resumes there. New rows are also pushed
 * to the hub's broadcast, and the shared counts grow as batches arrive and rows are made.
 */
#include "tests/support/hub_test_pass.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "hub/orchestrator/ingest_steps.hpp"

namespace pellacrest::testing {

// The id and the idempotency key both come from thread_key, so fetching a message again gives the
// same record keys. A missing sender becomes an empty handle.
hub::CanonicalMessage canonical_of_fetched(const connectors::FetchedMessage& m) {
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

namespace {

// One batch's rows, then its cursor, on the blocking pool.
core::Task<std::expected<void, hub::HubError>> store_batch(core::Runtime* runtime, std::shared_ptr<hub::HubStore> port,
                                                           std::shared_ptr<hub::Hub> hub, std::string id,
                                                           connectors::SyncBatch batch,
                                                           std::shared_ptr<PassCounts> counts) {
  // Capturing by reference is sound because this coroutine's frame holds the parameters and stays
  // suspended until the write has finished.
  auto write = [&]() -> std::expected<void, hub::HubError> {
    for (const auto& m : batch.messages) {
      hub::CanonicalMessage c = canonical_of_fetched(m);
      auto fresh = port->upsert_message(c);
      if (!fresh) return std::unexpected(fresh.error());
      // A repeated message updates its row but is neither counted nor pushed again. The push comes
      // last because it moves the record away.
      if (*fresh) {
        ++counts->stored;
        hub::hub_broadcast_push(*hub, std::move(c));
      }
    }
    // Reached only when every upsert succeeded; storing the cursor earlier could skip messages
    // whose rows were never written.
    return port->put_sync_cursor(id, batch.cursor, core::now_unix_ms());
  };
  co_return co_await runtime->run_blocking(write);
}

}  // namespace

core::Task<hub::HubResult> connector_store_pass(hub::HubStateHandle state, std::string id,
                                                std::shared_ptr<PassCounts> counts) {
  namespace asio = boost::asio;
  hub::ConnectorHandle connector;
  {
    // The scope releases the channel table before the first co_await, so the lock isn't held
    // across a suspension.
    auto table = hub::hub_runtime_lock_channels(*state);
    auto it = table->find(id);
    if (it == table->end()) co_return std::unexpected(core::app_error_new("unknown_channel", "no connector"));
    connector = it->second;
  }
  std::shared_ptr<hub::Hub> hub = *hub::hub_runtime_lock_orchestrator(*state);
  std::shared_ptr<hub::HubStore> port = state->store_port;
  auto get = [&port, &id] { return port->get_sync_cursor(id); };
  auto stored = co_await state->runtime->run_blocking(get);
  if (!stored) co_return std::unexpected(core::app_error_new("storage_error", stored.error().text()));
  std::optional<std::string> cursor = std::move(*stored);

  const auto executor = co_await asio::this_coro::executor;
  const std::uint64_t cycles = std::max<std::uint64_t>(1, state->sync.cycle_limit);
  std::optional<connectors::SyncBatch> pending;
  // One round more than the fetch limit, to write the last batch. With a limit of 2 and more to
  // come: round 0 fetches A, round 1 writes A and fetches B, round 2 writes B and ends.
  for (std::uint64_t cycle = 0; cycle <= cycles; ++cycle) {
    // The defaults matter: written starts as success, so a round without a write passes the check
    // below, while fetched starts as an error until a fetch replaces it.
    std::expected<connectors::SyncBatch, connectors::ConnectorError> fetched =
        std::unexpected(connectors::ConnectorError::invalid_config("not fetched"));
    std::expected<void, hub::HubError> written;
    const bool fetch = cycle < cycles && (!pending || pending->more);
    if (fetch && pending) {
      auto sync = connector->sync(cursor);
      auto write = store_batch(state->runtime, port, hub, id, std::move(*pending), counts);
      auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(sync), asio::deferred),
                                                           asio::co_spawn(executor, std::move(write), asio::deferred));
      // Waits for both even if one fails, since the write must not be left running after this pass
      // has returned.
      auto [order, sync_error, sync_result, write_error, write_result] =
          co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
      if (sync_error) std::rethrow_exception(sync_error);
      if (write_error) std::rethrow_exception(write_error);
      fetched = std::move(sync_result);
      written = std::move(write_result);
    } else if (fetch) {
      auto sync = connector->sync(cursor);
      fetched = co_await std::move(sync);
    } else if (pending) {
      auto write = store_batch(state->runtime, port, hub, id, std::move(*pending), counts);
      written = co_await std::move(write);
    }
    pending.reset();
    // Checked before the loop ends, so a failure on the last batch is reported too; when both
    // sides fail, the storage error wins.
    if (!written) co_return std::unexpected(core::app_error_new("storage_error", written.error().text()));
    if (!fetch) break;
    if (!fetched) co_return std::unexpected(core::app_error_new("sync_failed", fetched.error().display()));
    counts->fetched += fetched->messages.size();
    // Copied before the batch is moved into pending; the next fetch starts here although the store
    // doesn't hold this cursor yet.
    cursor = fetched->cursor;
    pending = std::move(*fetched);
  }
  co_return hub::HubResult{};
}

}  // namespace pellacrest::testing
