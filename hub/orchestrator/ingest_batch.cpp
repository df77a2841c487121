#include "hub/orchestrator/ingest_batch.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "core/poison_mutex.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "hub/orchestrator/election.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/orchestrator/ingest_triage.hpp"

namespace pellacrest::hub {

namespace asio = boost::asio;
using SyncOutcome = std::expected<connectors::SyncBatch, connectors::ConnectorError>;
using ErrorCode = boost::system::error_code;

// What a pass on its way hands the batch: a chunk of its messages, or its end.
struct FetchItem {
  std::vector<connectors::FetchedMessage> chunk;
  std::optional<SyncOutcome> end;  // the pass's answer; its messages came as chunks
  std::exception_ptr error;        // the pass threw
};

// A pass running beside the batch that takes its messages, on a strand of its own: the batch's
// transactions block the batch's strand, and a pass sharing it could neither read nor write
// while a commit runs. At most one chunk waits in `items` (the pass is held back meanwhile);
// fetch_let_go tells the pass its taker is gone.
struct IngestAheadFetch {
  IngestAheadFetch(const asio::any_io_executor& executor, std::optional<std::string> from, ConnectorHandle by,
                   bool want_next)
      : cursor(std::move(from)), connector(std::move(by)), items(executor, 1), done(executor, 1), next(Next{want_next, false, std::nullopt, nullptr}) {}
  std::optional<std::string> cursor;  // the one it began from
  const ConnectorHandle connector;
  asio::experimental::concurrent_channel<void(ErrorCode, FetchItem)> items;
  asio::experimental::concurrent_channel<void(ErrorCode)> done;  // the pass is over
  // The next batch's fetch, started as soon as this pass is over (not once its batch has
  // stored it), when the batch taking this pass asks for it.
  struct Next {
    bool wanted = false;
    bool let_go = false;
    std::optional<std::string> more_from;  // the pass is over and more waits from this cursor
    std::shared_ptr<IngestAheadFetch> fetch;
  };
  core::PoisonMutex<Next> next;
};

namespace {

// The taker is gone: a send waiting and every later one fail, so the pass stops at its next
// chunk; a next fetch it started goes the same way.
void fetch_let_go(IngestAheadFetch& fetch) {
  fetch.items.close();
  fetch.items.cancel();
  std::shared_ptr<IngestAheadFetch> next;
  {
    auto held = fetch.next.lock_ignoring_poison();
    held->let_go = true;
    next = std::move(held->fetch);
  }
  if (next) fetch_let_go(*next);
}

}  // namespace

IngestAhead::~IngestAhead() {
  if (fetch) fetch_let_go(*fetch);
}

namespace {

core::Task<bool> fetch_hand_on(std::shared_ptr<IngestAheadFetch> fetch, std::vector<connectors::FetchedMessage> chunk) {
  FetchItem item;
  item.chunk = std::move(chunk);
  auto [ec] = co_await fetch->items.async_send(ErrorCode{}, std::move(item), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A new strand on the I/O threads the batch runs on; the batch's executor itself when it is
// neither a strand of them nor theirs plainly.
asio::any_io_executor pass_strand(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) return asio::make_strand(strand->get_inner_executor());
  if (const auto* plain = executor.target<IoExecutor>()) return asio::make_strand(*plain);
  return executor;
}

std::shared_ptr<IngestAheadFetch> fetch_start(const asio::any_io_executor& executor, std::optional<std::string> from,
                                              ConnectorHandle connector, bool want_next);

// Starts the next batch's fetch once both are known: the pass is over with more waiting and
// its batch wants it.
void fetch_next_start(IngestAheadFetch& fetch, const asio::any_io_executor& executor) {
  auto held = fetch.next.lock_ignoring_poison();
  if (!held->wanted || held->let_go || !held->more_from || held->fetch) return;
  held->fetch = fetch_start(executor, *held->more_from, fetch.connector, false);
}

core::Task<void> fetch_run(std::shared_ptr<IngestAheadFetch> fetch) {
  FetchItem last;
  try {
    connectors::SyncChunkSink take = [fetch](std::vector<connectors::FetchedMessage> chunk) {
      return fetch_hand_on(fetch, std::move(chunk));
    };
    last.end.emplace(co_await fetch->connector->sync_chunked(fetch->cursor, std::move(take)));
  } catch (...) {
    last.error = std::current_exception();
  }
  // Before the end is handed on, so the batch finds the next fetch under way.
  if (last.end && *last.end && (*last.end)->more && !(*last.end)->cursor.empty()) {
    fetch->next.lock_ignoring_poison()->more_from = (*last.end)->cursor;
    fetch_next_start(*fetch, co_await asio::this_coro::executor);
  }
  (void)co_await fetch->items.async_send(ErrorCode{}, std::move(last), asio::as_tuple(asio::use_awaitable));
  fetch->done.try_send(ErrorCode{});
}

std::shared_ptr<IngestAheadFetch> fetch_start(const asio::any_io_executor& executor, std::optional<std::string> from,
                                              ConnectorHandle connector, bool want_next) {
  const asio::any_io_executor strand = pass_strand(executor);
  auto fetch = std::make_shared<IngestAheadFetch>(strand, std::move(from), std::move(connector), want_next);
  asio::co_spawn(strand, fetch_run(fetch), asio::detached);
  return fetch;
}

// The batch taking a pass says whether it wants the next batch's fetch; a pass already over
// starts it now.
void fetch_want_next(IngestAheadFetch& fetch, bool wanted, const asio::any_io_executor& executor) {
  fetch.next.lock_ignoring_poison()->wanted = wanted;
  fetch_next_start(fetch, executor);
}

// Its batch was not stored: the pass stops at its next chunk and is over when this returns, so
// passes never pile up.
core::Task<void> fetch_drop(std::shared_ptr<IngestAheadFetch> fetch) {
  fetch_let_go(*fetch);
  (void)co_await fetch->done.async_receive(asio::as_tuple(asio::use_awaitable));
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

// What the batch did with each key it met; the skipped rows ask whether an unreadable
// message's key was stored.
enum class KeyFate : std::uint8_t { passed_over, stored, stored_unreadable };
using BatchKeys = std::map<std::string, KeyFate, std::less<>>;

// A message the batch goes on with after its first write: what the later steps need of it, its
// long texts left to the store.
struct Pending {
  CanonicalMessage record;  // without original_text and full_text once the first write is done
  rows::HeadTag head;       // the first write's seal when it wrote the row afresh
  TriageInputs triage;
  IngestFetchFacts fetch;
  std::uint32_t links_restored = 0;
  std::unique_ptr<email_parser::DsnInfo> dsn;  // seldom there
  bool placeholder = false;  // the original text is the unreadable placeholder
  TriageOutcome outcome;
};

// Sub-steps 2 and 3 for the messages of one chunk, inside one transaction; `taken` gets the
// chunk index of each message the batch goes on with.
std::expected<void, HubError> first_writes(StoreTxn& txn, const Hub& hub, std::string_view account,
                                           const std::vector<connectors::FetchedMessage>& messages,
                                           BatchKeys& seen, std::deque<Pending>& pending,
                                           std::vector<std::size_t>& taken) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const connectors::FetchedMessage& m = messages[i];
    // A key twice in one batch is handled once.
    const auto [key, fresh] = seen.try_emplace(m.thread_key, KeyFate::passed_over);
    if (!fresh) continue;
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
    key->second = record.original_text == email_parser::kUnreadablePlaceholder ? KeyFate::stored_unreadable : KeyFate::stored;
    Pending p;
    p.record = std::move(record);
    p.head = std::move(head);
    pending.push_back(std::move(p));
    taken.push_back(i);
  }
  return {};
}

// The look-alike marks of one chunk as it comes, so the whole batch is marked before its first
// triage.
void mark_chunk(const Hub& hub, std::string_view account, const std::vector<connectors::FetchedMessage>& chunk) {
  const auto& table = hub.subject_table();
  if (!table) return;
  for (const auto& m : chunk) {
    const auto subject = m.subject ? m.subject : m.parsed.message.subject;
    if (auto key = ingest_digit_shape(account, m.from.value_or(std::string()), subject)) {
      hub_distinct_mark(*table, *key, m.thread_key);
    }
  }
}

// What the later steps need of each message the first writes went on with (`taken`: their
// chunk indexes, at pending[from] on); the parsed messages may go once this returns. With
// `inputs` (one per chunk message, read before) it touches no store.
void keep_taken(const std::shared_ptr<Hub>& hub, std::string_view account,
                const std::vector<connectors::FetchedMessage>& chunk, const std::vector<std::size_t>& taken,
                std::deque<Pending>& pending, std::size_t from, std::vector<TriageInputs>* inputs) {
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const connectors::FetchedMessage& m = chunk[taken[i]];
    Pending& p = pending[from + i];
    p.triage = inputs != nullptr ? std::move((*inputs)[taken[i]]) : ingest_triage_inputs(hub, account, &m.parsed);
    p.fetch = IngestFetchFacts{m.folder, m.uid, m.fetched_at_ms, m.parsed_at_ms};
    p.links_restored = static_cast<std::uint32_t>(std::min<std::size_t>(m.parsed.placeholders.links.size(), kLinksRestoredCap));
    if (m.parsed.dsn) p.dsn = std::make_unique<email_parser::DsnInfo>(*m.parsed.dsn);
    p.placeholder = p.record.original_text == email_parser::kUnreadablePlaceholder;
    // On disk now (this write's or the stored copy's); the final write keeps them as they are.
    // Swapped out, not assigned: an assignment would keep the text's buffer.
    std::string().swap(p.record.original_text);
    p.record.body.full_text.reset();
  }
}

// One chunk's first writes in a transaction of their own, then what the later steps need.
std::expected<void, HubError> take_chunk(const std::shared_ptr<Hub>& hub, HubStore& store, std::string_view account,
                                         const std::vector<connectors::FetchedMessage>& chunk,
                                         BatchKeys& seen, std::deque<Pending>& pending) {
  const std::size_t from = pending.size();
  std::vector<std::size_t> taken;
  auto first = store.transaction(
      [&](StoreTxn& txn) { return first_writes(txn, *hub, account, chunk, seen, pending, taken); });
  if (!first) return std::unexpected(std::move(first.error()));
  keep_taken(hub, account, chunk, taken, pending, from, nullptr);
  return {};
}

// The new part's text of a stored message, for a model step of its triage.
std::optional<std::string> stored_new_text(HubStore& store, const std::string& message_id) {
  std::optional<std::string> text;
  (void)store.transaction([&](StoreTxn& txn) -> std::expected<void, HubError> {
    auto m = txn.message_get(message_id);
    if (m && *m) text = std::move((*m)->original_text);
    return {};
  });
  return text;
}

IngestReportItem report_item_of(const Pending& p) {
  IngestReportItem item;
  if (p.outcome.triaged_at_ms) item.triaged_at_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(*p.outcome.triaged_at_ms, INT64_MAX));
  item.message_id = p.record.id;
  item.channel_account_id = p.record.channel_account_id;
  item.fetch = p.fetch;
  item.reason_code = report_reason_code(p.record.triage);
  item.links_restored = p.links_restored;
  if (p.record.route) item.destination = p.record.route->destination;
  if (p.record.triage) item.engine = p.record.triage->engine;
  return item;
}

// The batch's answer in fetch order, its heads beside; answers how many original texts are
// the unreadable placeholder.
std::size_t result_of(std::deque<Pending>& pending, IngestBatchResult& result, std::vector<rows::HeadTag>& heads) {
  result.stored.reserve(pending.size());
  result.report_items.reserve(pending.size());
  heads.reserve(pending.size());
  std::size_t placeholders = 0;
  for (; !pending.empty(); pending.pop_front()) {
    Pending& p = pending.front();
    result.report_items.push_back(report_item_of(p));
    if (p.outcome.delivery_status && p.dsn) {
      result.delivery_reports.push_back(DsnReportItem{p.record.id, p.record.channel_account_id, std::move(*p.dsn)});
    }
    placeholders += p.placeholder ? 1 : 0;
    heads.push_back(std::move(p.head));
    result.stored.push_back(std::move(p.record));
  }
  return placeholders;
}

// The triage inputs of a chunk's messages, read before its transaction: they ask the store
// whether a message answers our own mail.
std::vector<TriageInputs> chunk_triage_inputs(const std::shared_ptr<Hub>& hub, std::string_view account,
                                              const std::vector<connectors::FetchedMessage>& chunk) {
  std::vector<TriageInputs> inputs;
  inputs.reserve(chunk.size());
  for (const auto& m : chunk) inputs.push_back(ingest_triage_inputs(hub, account, &m.parsed));
  return inputs;
}

const std::vector<connectors::FetchedMessage> kNoChunk;

// What the rows of a part need of the batch.
struct PartRows {
  const std::shared_ptr<Hub>& hub;
  std::string_view account;
  std::string_view device_id;
  bool triage_now;  // triage asks no model
  BatchKeys& seen;
  std::deque<Pending>& pending;
};

// Inside a part's transaction: `chunk`'s first writes (its triage inputs read before), the
// triage when it asks no model, then the triaged heads and the trace of all that pending holds,
// moved into `part`. Answers how many of them have the unreadable placeholder.
std::expected<std::size_t, HubError> part_rows(StoreTxn& txn, PartRows& b,
                                               const std::vector<connectors::FetchedMessage>& chunk,
                                               std::vector<TriageInputs>& inputs, IngestBatchResult& part) {
  if (!chunk.empty()) {
    const std::size_t from = b.pending.size();
    std::vector<std::size_t> taken;
    auto first = first_writes(txn, *b.hub, b.account, chunk, b.seen, b.pending, taken);
    if (!first) return std::unexpected(std::move(first.error()));
    keep_taken(b.hub, b.account, chunk, taken, b.pending, from, &inputs);
  }
  if (b.triage_now) {
    for (Pending& p : b.pending) p.outcome = ingest_triage_now(*b.hub, b.account, std::move(p.triage), p.record);
  }
  std::vector<rows::HeadTag> heads;  // beside part.stored
  const std::size_t placeholders = result_of(b.pending, part, heads);
  // A failed final write keeps the first write's copy; the message is still reported. Only
  // heads are written: the long texts are on disk already.
  for (std::size_t i = 0; i < part.stored.size(); ++i) (void)txn.message_head_update(part.stored[i], heads[i]);
  ingest_trace_steps(txn, b.device_id, part.report_items);
  return placeholders;
}

// Outside any transaction: the decision engine and the translator may take their time.
core::Task<void> triage_pending(std::shared_ptr<Hub> hub, std::string account, std::shared_ptr<HubStore> store,
                                std::deque<Pending>& pending) {
  for (Pending& p : pending) {
    TriageText text = [&store, id = p.record.id] { return stored_new_text(*store, id); };
    p.outcome = co_await ingest_triage_finish(hub, account, std::move(p.triage), p.record, std::move(text));
  }
}

// A committed part: its records to the hub's broadcast, then to the caller.
core::Task<void> part_hand_on(std::shared_ptr<Hub> hub, const IngestPartSink& sink, IngestBatchResult part) {
  if (part.stored.empty()) co_return;
  for (const auto& record : part.stored) hub_broadcast_push(*hub, record);
  co_await sink(std::move(part));
}

// One chunk as a part of its own: its first writes, triage, rows and the caller's rows commit
// together (with a model step, the first writes commit before the triage, outside any
// transaction), then the part is handed on.
core::Task<std::expected<void, HubError>> part_commit(std::shared_ptr<HubStore> store, PartRows& b,
                                                      const IngestBatchRequest& request,
                                                      const std::vector<connectors::FetchedMessage>& chunk,
                                                      std::size_t& placeholders) {
  std::vector<TriageInputs> inputs;
  if (b.triage_now) {
    inputs = chunk_triage_inputs(b.hub, b.account, chunk);
  } else {
    auto taken = take_chunk(b.hub, *store, b.account, chunk, b.seen, b.pending);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    co_await triage_pending(b.hub, std::string(b.account), store, b.pending);
  }
  IngestBatchResult part;
  std::size_t unreadable = 0;
  auto committed = store->transaction([&](StoreTxn& txn) -> std::expected<void, HubError> {
    auto written = part_rows(txn, b, b.triage_now ? chunk : kNoChunk, inputs, part);
    if (!written) return std::unexpected(std::move(written.error()));
    unreadable = *written;
    return request.final_writes ? request.final_writes(txn, part) : std::expected<void, HubError>{};
  });
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  placeholders += unreadable;
  // A later part meets these keys in the store, stored and triaged: only the unreadable ones
  // are asked for again, by the skipped rows.
  std::erase_if(b.seen, [](const auto& key) { return key.second != KeyFate::stored_unreadable; });
  co_await part_hand_on(b.hub, request.parts, std::move(part));
  co_return std::expected<void, HubError>{};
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
                                                              const std::function<bool(std::string_view)>& stored,
                                                              std::size_t placeholders, std::uint64_t now_ms) {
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
        ((s.delivered_key && stored(*s.delivered_key)) || stored_ids.contains(s.id))) {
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

void ingest_texts_read_back(HubStore& store, std::vector<CanonicalMessage>& records) {
  (void)store.transaction([&](StoreTxn& txn) -> std::expected<void, HubError> {
    for (CanonicalMessage& record : records) {
      auto whole = txn.message_get(record.id);
      if (!whole || !*whole) continue;
      record.original_text = std::move((*whole)->original_text);
      record.body.full_text = std::move((*whole)->body.full_text);
    }
    return {};
  });
}

core::Task<std::expected<IngestBatchResult, HubError>> ingest_batch(std::shared_ptr<Hub> hub, IngestBatchRequest request) {
  const std::string& account = request.channel_account_id;
  const std::uint64_t now = non_negative(request.now_ms);
  // Whatever this batch meets, a fetch held from before is used now or never; held here, a pass
  // is let go on whatever path the batch leaves by.
  IngestAhead held;
  if (request.ahead) held.fetch = std::exchange(request.ahead->fetch, nullptr);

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
  const auto executor = co_await asio::this_coro::executor;
  const bool want_next = request.ahead != nullptr && request.fetch_next;
  IngestAhead own;
  if (held.fetch && held.fetch->cursor == *cursor) {
    own.fetch = std::move(held.fetch);
    fetch_want_next(*own.fetch, want_next, executor);
  } else {
    if (held.fetch) co_await fetch_drop(std::exchange(held.fetch, nullptr));
    own.fetch = fetch_start(executor, std::move(*cursor), connector, want_next);
  }

  // Without a model step, triage waits on nothing and the batch's last chunk goes straight into
  // the final transaction: one commit fewer, and its rows written once. A chunk is held until
  // the next item shows whether it is the last; in parts, every other chunk commits as a part
  // of its own when the next one comes.
  const bool one_commit = ingest_triage_asks_no_model(*hub);
  const bool in_parts = static_cast<bool>(request.parts);
  std::vector<connectors::FetchedMessage> last_chunk;
  // The chunks are marked, written and noted as they come; without parts the whole batch is
  // marked before the first triage below, so look-alikes within it count.
  std::deque<Pending> pending;  // grows without copies of what it holds
  BatchKeys seen;
  std::size_t placeholders = 0;  // of the parts committed
  const std::string& device_id = hub->config().device_id;
  PartRows rows{hub, account, device_id, one_commit, seen, pending};
  std::optional<connectors::SyncBatch> batch;
  while (!batch) {
    auto [ec, item] = co_await own.fetch->items.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(HubError::connector(connectors::ConnectorError::transport("the sync pass ended without an answer")));
    if (item.error) std::rethrow_exception(item.error);
    if (item.end) {
      if (!*item.end) co_return std::unexpected(HubError::connector(item.end->error()));
      batch.emplace(std::move(**item.end));
      item.chunk = std::move(batch->messages);  // a connector that kept some
    }
    if (item.chunk.empty()) continue;
    // A model step masks the stored text afresh; the parse's copy would only be held.
    for (auto& m : item.chunk) std::string().swap(m.parsed.placeholders.masked);
    mark_chunk(*hub, account, item.chunk);
    if (!last_chunk.empty()) {
      if (in_parts) {
        auto committed = co_await part_commit(store, rows, request, last_chunk, placeholders);
        if (!committed) co_return std::unexpected(std::move(committed.error()));
      } else {
        auto taken = take_chunk(hub, *store, account, last_chunk, seen, pending);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
      }
      std::vector<connectors::FetchedMessage>().swap(last_chunk);
    }
    if (in_parts || one_commit) {
      last_chunk = std::move(item.chunk);
    } else {
      auto taken = take_chunk(hub, *store, account, item.chunk, seen, pending);
      if (!taken) co_return std::unexpected(std::move(taken.error()));
    }
  }
  // The next batch's fetch began as this pass ended; it stores nothing itself, and the next
  // batch takes it only from the cursor this batch's final transaction stored.
  std::shared_ptr<IngestAheadFetch> next = std::exchange(own.fetch->next.lock_ignoring_poison()->fetch, nullptr);
  own.fetch.reset();
  if (request.ahead) request.ahead->fetch = std::move(next);

  if (!one_commit) {
    if (!last_chunk.empty()) {
      auto taken = take_chunk(hub, *store, account, last_chunk, seen, pending);
      if (!taken) co_return std::unexpected(std::move(taken.error()));
      std::vector<connectors::FetchedMessage>().swap(last_chunk);
    }
    co_await triage_pending(hub, account, store, pending);
  }
  std::vector<TriageInputs> last_inputs = chunk_triage_inputs(hub, account, last_chunk);

  IngestBatchResult result;
  result.skipped = std::move(batch->skipped);
  result.has_more = batch->more;
  auto final_tx = store->transaction([&](StoreTxn& txn) -> std::expected<void, HubError> {
    auto written = part_rows(txn, rows, last_chunk, last_inputs, result);
    if (!written) return std::unexpected(std::move(written.error()));
    const auto stored = [&seen](std::string_view key) {
      const auto at = seen.find(key);
      return at != seen.end() && at->second != KeyFate::passed_over;
    };
    result.skipped_recorded = ingest_skipped_record(txn, account, result.skipped, stored, placeholders + *written, now);
    if (request.final_writes) {
      auto own_rows = request.final_writes(txn, result);
      if (!own_rows) return own_rows;
    }
    if (!batch->cursor.empty()) return txn.sync_cursor_put(account, batch->cursor, request.now_ms);
    return {};
  });
  if (!final_tx) co_return std::unexpected(std::move(final_tx.error()));

  if (!in_parts) {
    for (const auto& record : result.stored) hub_broadcast_push(*hub, record);
    co_return result;
  }
  IngestBatchResult part;
  part.stored = std::move(result.stored);
  part.report_items = std::move(result.report_items);
  part.delivery_reports = std::move(result.delivery_reports);
  result.stored.clear();
  result.report_items.clear();
  result.delivery_reports.clear();
  co_await part_hand_on(hub, request.parts, std::move(part));
  co_return result;
}

}  // namespace pellacrest::hub
