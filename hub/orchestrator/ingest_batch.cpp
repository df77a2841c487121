#include "hub/orchestrator/ingest_batch.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "hub/orchestrator/election.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/orchestrator/ingest_triage.hpp"

namespace pellacrest::hub {

namespace asio = boost::asio;
using SyncOutcome = std::expected<connectors::SyncBatch, connectors::ConnectorError>;

struct IngestAheadFetch {
  IngestAheadFetch(const asio::any_io_executor& executor, std::string from) : cursor(std::move(from)), done(executor, 1) {}
  std::string cursor;  // the one it began from
  std::optional<SyncOutcome> outcome;  // written before done is signalled
  std::exception_ptr error;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

namespace {

core::Task<void> fetch_ahead_run(std::shared_ptr<IngestAheadFetch> fetch, ConnectorHandle connector) {
  try {
    fetch->outcome.emplace(co_await connector->sync(fetch->cursor));
  } catch (...) {
    fetch->error = std::current_exception();
  }
  fetch->done.try_send(boost::system::error_code{});
}

core::Task<SyncOutcome> fetch_ahead_wait(std::shared_ptr<IngestAheadFetch> fetch) {
  co_await fetch->done.async_receive(asio::use_awaitable);
  if (fetch->error) std::rethrow_exception(fetch->error);
  co_return std::move(*fetch->outcome);
}

constexpr std::uint32_t kLinksRestoredCap = 1000;
constexpr std::size_t kTraceFolderMax = 120;

std::uint64_t non_negative(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

// A folder name goes into the trace only when short and free of markup and control characters.
bool trace_folder_ok(std::string_view folder) {
  std::size_t count = 0;
  std::string_view rest = folder;
  while (auto decoded = core::decode_utf8(rest)) {
    rest.remove_prefix(decoded->length);
    if (!decoded->valid) return false;
    const char32_t c = decoded->scalar;
    if (c == U'<' || c == U'>' || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    if (++count > kTraceFolderMax) return false;
  }
  return true;
}

std::optional<std::string> report_reason_code(const std::optional<ai::TriageRecord>& triage) {
  if (!triage || triage->reasonCodes.empty()) return std::nullopt;
  const auto& codes = triage->reasonCodes;
  if (triage->verdict == ai::TriageVerdict::human &&
      std::find(codes.begin(), codes.end(), "reply_with_unsubscribe_only") != codes.end()) {
    return std::string("reply_with_unsubscribe_only");
  }
  return codes.front();
}

// A message the batch goes on with after its first write.
struct Pending {
  std::size_t index = 0;  // into the fetched messages
  CanonicalMessage record;
  TriageOutcome outcome;
  rows::HeadTag head;  // the first write's seal when it wrote the row afresh
};

// After triage: the row the first write made, when triage left its long texts as written.
std::optional<rows::HeadTag> head_only(Pending& p, const connectors::FetchedMessage& m) {
  if (p.head.nonce.empty() || p.record.original_text != m.new_text) return std::nullopt;
  if (p.record.body.full_text && *p.record.body.full_text != m.parsed.new_part.full_text) return std::nullopt;
  return std::move(p.head);
}

// Sub-steps 2 and 3 for every fetched message, inside one transaction.
std::expected<void, HubError> first_writes(StoreTxn& txn, const Hub& hub, std::string_view account,
                                           const std::vector<connectors::FetchedMessage>& messages,
                                           std::vector<Pending>& pending) {
  std::set<std::string_view> seen;  // a key twice in one batch is handled once
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const connectors::FetchedMessage& m = messages[i];
    if (!seen.insert(m.thread_key).second) continue;
    CanonicalMessage record = ingest_record_of(m);
    const std::string other_key = ingest_key_hash(account, m.message_id);
    if (other_key != m.thread_key) {
      auto same_sender = txn.message_field_matches(other_key, record.sender_handle);
      if (!same_sender) return std::unexpected(std::move(same_sender.error()));
      if (*same_sender) continue;
    }
    rows::HeadTag head;
    auto inserted = txn.message_upsert(record, &head);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    if (!*inserted) {
      // A stored copy is worth another look only while it still waits for its triage.
      if (!m.parsed.dsn && !hub.ai_engines()) continue;
      auto waits = txn.message_awaits_triage(m.thread_key);
      if (!waits) return std::unexpected(std::move(waits.error()));
      if (!*waits) continue;
    }
    pending.push_back(Pending{i, std::move(record), {}, std::move(head)});
  }
  return {};
}

IngestReportItem report_item_of(const connectors::FetchedMessage& m, const Pending& p) {
  IngestReportItem item;
  if (p.outcome.triaged_at_ms) item.triaged_at_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(*p.outcome.triaged_at_ms, INT64_MAX));
  item.message_id = p.record.id;
  item.channel_account_id = p.record.channel_account_id;
  item.fetch = IngestFetchFacts{m.folder, m.uid, m.fetched_at_ms, m.parsed_at_ms};
  item.reason_code = report_reason_code(p.record.triage);
  item.links_restored = static_cast<std::uint32_t>(
      std::min<std::size_t>(m.parsed.placeholders.links.size(), kLinksRestoredCap));
  if (p.record.route) item.destination = p.record.route->destination;
  if (p.record.triage) item.engine = p.record.triage->engine;
  return item;
}

}  // namespace

CanonicalMessage ingest_record_of(const connectors::FetchedMessage& m) {
  const IngestItem item = ingest_item_of(m);
  CanonicalMessage r;
  r.id = vadu_message_id(m.thread_key);
  r.channel = ChannelKind::email_imap;
  r.channel_account_id = m.channel_account_id;
  r.external_message_id = m.message_id;
  r.idempotency_key = m.thread_key;
  if (m.parsed.dsn) {
    // Each report stands in a thread of its own.
    r.thread_id = "dsn:" + std::string(core::str_trim_angle_brackets(core::trim_white_space(m.message_id)));
  } else {
    r.thread_id = ingest_thread_id(item);
  }
  r.sender_handle = m.from.value_or(std::string());
  r.sender_name = m.from_name;
  r.recipient_handle = m.to;
  r.subject = m.subject ? m.subject : m.parsed.message.subject;
  r.original_text = m.new_text;
  r.received_at_ms = item.received_at_ms;
  r.body = ingest_envelope_from_parsed(item);
  return r;
}

void ingest_trace_steps(StoreTxn& txn, std::string_view device_id, const std::vector<IngestReportItem>& items) {
  const std::uint64_t now = non_negative(core::now_unix_ms());
  for (const IngestReportItem& item : items) {
    std::vector<DeliveryTraceEntry> entries;
    if (item.fetch) {
      DeliveryTraceFacts fetched;
      if (trace_folder_ok(item.fetch->folder)) fetched.folder = item.fetch->folder;
      fetched.uid = item.fetch->uid;
      entries.push_back(delivery_trace_entry_with_facts(
          delivery_trace_entry_new(DeliveryTraceStep::fetched, non_negative(item.fetch->fetched_at_ms), device_id),
          std::move(fetched)));
      DeliveryTraceFacts parsed;
      parsed.linksRestored = item.links_restored;
      entries.push_back(delivery_trace_entry_with_facts(
          delivery_trace_entry_new(DeliveryTraceStep::parsed, non_negative(item.fetch->parsed_at_ms), device_id),
          std::move(parsed)));
    }
    if (item.triaged_at_ms) {
      DeliveryTraceFacts triaged;
      if (item.destination) triaged.destination = std::string(ai::json_enum(*item.destination).name(*item.destination));
      if (item.engine) triaged.engine = std::string(ai::json_enum(*item.engine).name(*item.engine));
      triaged.reasonCode = item.reason_code;
      entries.push_back(delivery_trace_entry_with_facts(
          delivery_trace_entry_new(DeliveryTraceStep::triaged, non_negative(*item.triaged_at_ms), device_id),
          std::move(triaged)));
    }
    if (entries.empty()) continue;
    (void)txn.meta_modify(item.message_id, item.channel_account_id,
                          [&entries, now](std::optional<MessageMeta> stored) -> std::optional<MessageMeta> {
                            MessageMeta meta = stored ? std::move(*stored) : MessageMeta{};
                            const std::size_t before = meta.delivery_trace.size();
                            for (auto& entry : entries) {
                              if (meta.delivery_trace.size() >= kTraceMaxEntries) break;
                              meta.delivery_trace.push_back(std::move(entry));
                            }
                            if (meta.delivery_trace.size() == before) return std::nullopt;
                            meta.updated_at_ms = now;
                            return meta;
                          });
  }
}

std::vector<connectors::SkippedMessage> ingest_skipped_record(StoreTxn& txn, std::string_view channel_account_id,
                                                              const std::vector<connectors::SkippedMessage>& skipped,
                                                              const std::vector<CanonicalMessage>& stored,
                                                              std::uint64_t now_ms) {
  std::set<std::string_view> stored_keys;
  std::size_t placeholders = 0;
  for (const auto& m : stored) {
    stored_keys.insert(m.idempotency_key);
    if (m.original_text == email_parser::kUnreadablePlaceholder) ++placeholders;
  }
  // Unparsable items without a key match stored placeholder messages only when the counts agree.
  std::size_t unparsable = 0;
  for (const auto& s : skipped) unparsable += s.reason == "unparsable" ? 1 : 0;
  std::set<std::string_view> stored_ids;
  if (unparsable != 0 && unparsable == placeholders) {
    for (const auto& s : skipped)
      if (s.reason == "unparsable" && !s.delivered_key) stored_ids.insert(s.id);
  }

  std::vector<connectors::SkippedMessage> recorded;
  for (const auto& s : skipped) {
    if (s.reason == "unparsable" &&
        ((s.delivered_key && stored_keys.contains(*s.delivered_key)) || stored_ids.contains(s.id))) {
      (void)txn.skipped_delete(channel_account_id, s.id);
      continue;
    }
    auto row = txn.skipped_record(channel_account_id, s.id, s.reason, s.reason == "fetch_failed",
                                  kSkippedMaxAttempts, now_ms);
    if (!row) continue;
    if (s.envelope) {
      SkipEnvelope envelope{s.envelope->from, s.envelope->from_name, s.envelope->subject, std::nullopt};
      if (s.envelope->date_ms && *s.envelope->date_ms >= 0) envelope.date_ms = static_cast<std::uint64_t>(*s.envelope->date_ms);
      (void)txn.skipped_envelope_put(channel_account_id, s.id, envelope);
    }
    recorded.push_back(s);
  }
  return recorded;
}

core::Task<std::expected<IngestBatchResult, HubError>> ingest_batch(std::shared_ptr<Hub> hub, IngestBatchRequest request) {
  const std::string& account = request.channel_account_id;
  const std::uint64_t now = non_negative(request.now_ms);
  // Whatever this batch meets, a fetch held from before is used now or never.
  std::shared_ptr<IngestAheadFetch> held = request.ahead ? std::exchange(request.ahead->fetch, nullptr) : nullptr;

  if (!hub_is_sync_leader(*hub, now)) {
    auto leader = hub_current_leader(*hub, now);
    co_return std::unexpected(HubError::not_leader(leader ? std::optional<std::string>(leader->device_id) : std::nullopt));
  }
  auto found = hub->connectors().find(account);
  if (found == hub->connectors().end() || !found->second) {
    co_return std::unexpected(HubError::invalid_config("no connector registered for " + account));
  }
  const ConnectorHandle connector = found->second;
  const std::shared_ptr<HubStore> store = hub->store();
  if (!store) co_return std::unexpected(HubError::invalid_config("no store for " + account));

  auto cursor = store->get_sync_cursor(account);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  SyncOutcome fetched;
  if (held && *cursor == held->cursor) {
    fetched = co_await fetch_ahead_wait(std::move(held));
  } else {
    // Its batch was not stored: it is let finish, so passes never pile up, and thrown away.
    if (held) co_await held->done.async_receive(asio::use_awaitable);
    held.reset();
    fetched = co_await connector->sync(std::move(*cursor));
  }
  if (!fetched) co_return std::unexpected(HubError::connector(fetched.error()));
  connectors::SyncBatch batch = std::move(*fetched);
  // The next batch's fetch runs while this one is written, triaged and stored. It stores nothing
  // itself, and the next batch takes it only from the cursor this batch's final transaction stored.
  if (request.ahead && request.fetch_next && batch.more && !batch.cursor.empty()) {
    const auto executor = co_await asio::this_coro::executor;
    auto next = std::make_shared<IngestAheadFetch>(executor, batch.cursor);
    asio::co_spawn(executor, fetch_ahead_run(next, connector), asio::detached);
    request.ahead->fetch = std::move(next);
  }

  // The whole batch is marked before the first triage, so look-alikes within it count.
  if (const auto& table = hub->subject_table()) {
    for (const auto& m : batch.messages) {
      const auto subject = m.subject ? m.subject : m.parsed.message.subject;
      if (auto key = ingest_digit_shape(account, m.from.value_or(std::string()), subject)) {
        hub_distinct_mark(*table, *key, m.thread_key);
      }
    }
  }

  std::vector<Pending> pending;
  auto first = store->transaction(
      [&](StoreTxn& txn) { return first_writes(txn, *hub, account, batch.messages, pending); });
  if (!first) co_return std::unexpected(std::move(first.error()));

  // Outside any transaction: the decision engine and the translator may take their time.
  for (Pending& p : pending) {
    p.outcome = co_await ingest_triage(hub, account, &batch.messages[p.index].parsed, p.record);
  }

  IngestBatchResult result;
  result.stored.reserve(pending.size());
  result.report_items.reserve(pending.size());
  std::vector<std::optional<rows::HeadTag>> heads;  // beside result.stored
  heads.reserve(pending.size());
  for (Pending& p : pending) {
    const connectors::FetchedMessage& m = batch.messages[p.index];
    heads.push_back(head_only(p, m));
    result.report_items.push_back(report_item_of(m, p));
    if (p.outcome.delivery_status && m.parsed.dsn) {
      result.delivery_reports.push_back(DsnReportItem{p.record.id, p.record.channel_account_id, *m.parsed.dsn});
    }
    result.stored.push_back(std::move(p.record));
  }
  pending.clear();
  result.skipped = std::move(batch.skipped);
  result.has_more = batch.more;
  batch.messages.clear();
  batch.messages.shrink_to_fit();

  const std::string& device_id = hub->config().device_id;
  auto final_tx = store->transaction([&](StoreTxn& txn) -> std::expected<void, HubError> {
    // A failed final write keeps the first write's copy; the message is still reported. A row
    // this batch wrote gets only its new head: its long texts are on disk already.
    for (std::size_t i = 0; i < result.stored.size(); ++i) {
      if (heads[i]) {
        (void)txn.message_head_update(result.stored[i], *heads[i]);
      } else {
        (void)txn.message_upsert(result.stored[i]);
      }
    }
    ingest_trace_steps(txn, device_id, result.report_items);
    result.skipped_recorded = ingest_skipped_record(txn, account, result.skipped, result.stored, now);
    if (request.final_writes) {
      auto own = request.final_writes(txn, result);
      if (!own) return own;
    }
    if (!batch.cursor.empty()) return txn.sync_cursor_put(account, batch.cursor, request.now_ms);
    return {};
  });
  if (!final_tx) co_return std::unexpected(std::move(final_tx.error()));

  for (const auto& record : result.stored) hub_broadcast_push(*hub, record);
  co_return result;
}

}  // namespace pellacrest::hub
