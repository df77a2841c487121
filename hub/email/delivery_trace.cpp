/*
 * Changes the stored meta of a message: its delivery trace and its translation. Each change is a
 * function that receives the stored meta, if there is one, and returns the new meta or nothing.
 * The store calls it, either for a single message or for several inside one transaction. The trace
 * only grows, up to a fixed cap.
 */
#include "hub/email/delivery_trace.hpp"

#include "core/clock.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/store_txn.hpp"

namespace pellacrest::hub {

namespace {

bool provider_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(core::now_unix_ms()); }

// Pushes the entries until the trace holds the cap; nothing to write when none went in.
hub::MessageMetaChange trace_push(const std::vector<hub::DeliveryTraceEntry>& entries) {
  // The entries are captured by reference, so the returned function must be used while the
  // caller's vector exists. The callers pass it straight into the store call.
  return [&entries](std::optional<hub::MessageMeta> stored) -> std::optional<hub::MessageMeta> {
    hub::MessageMeta meta = stored ? std::move(*stored) : hub::MessageMeta{};
    const std::size_t before = meta.delivery_trace.size();
    for (const auto& entry : entries) {
      // Once the trace is full, new entries are dropped and old ones stay. With room for one and
      // three entries given, only the first goes in.
      if (meta.delivery_trace.size() >= hub::kTraceMaxEntries) break;
      meta.delivery_trace.push_back(entry);
    }
    if (meta.delivery_trace.size() == before) return std::nullopt;
    meta.updated_at_ms = now_ms();
    return meta;
  };
}

}  // namespace

std::optional<std::string> delivery_trace_provider_code(std::string_view code) {
  // A code that is too long is refused, not cut: 32 characters pass, 33 give none. One character
  // outside the permitted set refuses the whole code as well.
  if (code.empty() || code.size() > 32) return std::nullopt;
  for (char c : code)
    if (!provider_code_char(c)) return std::nullopt;
  return std::string(code);
}

void delivery_trace_set_provider_code(hub::DeliveryTraceEntry& entry, std::string_view code) {
  // A refused code also clears a code the entry already had.
  entry.providerCode = delivery_trace_provider_code(code);
}

bool delivery_trace_append(hub::SqliteHubStore& store, std::string_view message_id,
                           std::string_view channel_account_id, const std::vector<hub::DeliveryTraceEntry>& entries) {
  if (entries.empty()) return false;
  auto written = hub::store_message_meta_modify(store, message_id, channel_account_id, trace_push(entries));
  return written && *written;
}

bool delivery_trace_append_each(hub::SqliteHubStore& store, const std::vector<DeliveryTraceAppend>& appends) {
  if (appends.empty()) return true;
  auto done = hub::store_transaction(store, [&appends](hub::StoreTxn& txn) -> std::expected<void, hub::HubError> {
    // A meta that cannot be opened keeps its trace as it is; the others are still written.
    for (const auto& a : appends) (void)txn.meta_modify(a.message_id, a.channel_account_id, trace_push(a.entries));
    // Success is returned even if single messages failed, so one bad meta does not make the whole
    // batch fail.
    return {};
  });
  return done.has_value();
}

bool hub_update_message_meta(HubState& state, const hub::CanonicalMessage& message,
                             const hub::StoredTranslation& translation) {
  auto written = hub::store_message_meta_modify(
      *state.store, message.id, message.channel_account_id,
      [&translation](std::optional<hub::MessageMeta> stored) -> std::optional<hub::MessageMeta> {
        hub::MessageMeta meta = stored ? std::move(*stored) : hub::MessageMeta{};
        // Only the translation and the update time are replaced; the trace and the rest of the
        // stored meta are carried over.
        meta.translation = translation;
        meta.updated_at_ms = now_ms();
        return meta;
      });
  return written && *written;
}

}  // namespace pellacrest::hub
