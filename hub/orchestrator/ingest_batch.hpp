// One ingest batch of a channel account: the leader test, the connector's fetch from the stored
// cursor, one message record per fetched message (deduplicated by idempotency key), triage and
// routing, and what the sync pass reads of it. The fetch runs on a strand of its own and hands
// its messages on in chunks as they are parsed; each chunk's first writes go in a transaction
// of their own as it comes, and the batch keeps of each message only what the later steps need
// (its long texts are on disk). Then, after triage (which runs outside any), one transaction
// with the triaged heads, the fetched/parsed/triaged trace, the skipped rows, the caller's own
// rows (bounce and unread marks) and the new cursor. When triage asks no model, the last
// chunk's first writes and its triage go in that final transaction too. A crash thus leaves the
// old cursor (the re-fetch dedupes, untriaged copies are triaged again) or the new one with all
// it covers. A caller taking the answer in parts (IngestBatchRequest::parts) gets each chunk's
// part committed whole as it comes instead, and the final transaction adds the cursor. Nothing
// is indexed: this build installs no search engine.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/triage/triage_record.hpp"
#include "connectors/imap/fetch.hpp"
#include "core/runtime.hpp"
#include "email-parser/dsn/dsn.hpp"
#include "hub/error.hpp"
#include "hub/orchestrator/hub.hpp"
#include "hub/records/mail_forms.hpp"
#include "hub/records/message_records.hpp"
#include "hub/store/store_txn.hpp"

namespace pellacrest::hub {

// Attempts at one skipped message before its row is final.
inline constexpr std::uint32_t kSkippedMaxAttempts = 3;

struct IngestFetchFacts {
  std::string folder;
  std::uint32_t uid = 0;
  std::int64_t fetched_at_ms = 0;
  std::int64_t parsed_at_ms = 0;
};

// One per processed message, in fetch order.
struct IngestReportItem {
  std::optional<std::int64_t> triaged_at_ms;  // present when triaged in this batch
  std::string message_id;
  std::string channel_account_id;
  std::optional<IngestFetchFacts> fetch;
  std::optional<std::string> reason_code;
  std::optional<std::uint32_t> links_restored;  // capped at 1000
  std::optional<ai::RouteDestination> destination;
  std::optional<ai::TriageEngine> engine;
};

// A stored message the delivery-report rule applied to, with its parsed report.
struct DsnReportItem {
  std::string message_id;
  std::string channel_account_id;
  email_parser::DsnInfo report;
};

struct IngestBatchResult {
  // One per processed message, fetch order, without the long texts original_text and full_text
  // (on disk: ingest_texts_read_back puts them back), so that a large batch stays small.
  std::vector<CanonicalMessage> stored;
  std::vector<connectors::SkippedMessage> skipped;   // the fetch's skipped items, unchanged
  std::vector<DsnReportItem> delivery_reports;
  std::vector<IngestReportItem> report_items;
  bool has_more = false;
  // The skipped items that got (or kept) a row; those stored after all lost theirs.
  std::vector<connectors::SkippedMessage> skipped_recorded;
};

// The caller's rows that must commit with the batch: what only the caller can decide (the
// pass's bounce marks and unread marks; the trace and the skipped rows are already written).
// Runs inside the final transaction (in parts, each part's) after the batch's own rows and
// before the cursor, holding the store's connection lock: it may use the store only through
// `txn` and must wait on nothing. A failure it answers rolls the transaction back and fails
// the batch; failures it means to pass over it handles itself. Events belong after the batch
// (or the part), once it has committed.
using IngestFinalWrites = std::function<std::expected<void, HubError>(StoreTxn& txn, const IngestBatchResult& result)>;

// Takes one committed part of a batch's answer (its stored records, report items and delivery
// reports, fetch order) once the part's transaction has committed; the batch goes on when it
// returns.
using IngestPartSink = std::function<core::Task<void>(IngestBatchResult part)>;

// The fetch of the next batch, on its way while this one is triaged and stored. The fetch
// itself shares only its own state, so dropping the holder leaves nothing dangling.
struct IngestAheadFetch;
struct IngestAhead {
  IngestAhead() = default;
  IngestAhead(const IngestAhead&) = delete;
  IngestAhead& operator=(const IngestAhead&) = delete;
  ~IngestAhead();  // a fetch still held is let go: it stops at its next chunk
  std::shared_ptr<IngestAheadFetch> fetch;  // at most one batch ahead
};

struct IngestBatchRequest {
  std::string channel_account_id;
  std::int64_t now_ms = 0;        // the leader test and the cursor's time
  IngestFinalWrites final_writes;  // empty: none
  // Kept by the caller across the batches of one catch-up, one batch at a time. A fetch it holds
  // that began from the stored cursor stands in for this batch's own (any other is dropped: its
  // batch was not stored). With fetch_next, when more is waiting, this batch starts the next
  // one's fetch from the cursor it is about to store. Nothing fetched ahead is stored or
  // acknowledged before its own batch. The next fetch starts as soon as this batch's pass is
  // over, while this batch still stores what it fetched.
  IngestAhead* ahead = nullptr;
  bool fetch_next = false;
  // With it, a batch of more than one chunk is stored a part at a time, so that it holds no
  // record of a message past its part: as each next chunk comes, the chunk before commits whole
  // (its first writes, triaged heads, trace and the caller's rows, final_writes being given
  // that part) and goes here; the final transaction adds the skipped rows and the cursor to
  // the last chunk's. The answer then holds none of the parts. A chunk's look-alikes count
  // from the chunks marked by its triage. A failure leaves the parts committed before it (the
  // re-fetch skips what they stored and triaged) and the old cursor.
  IngestPartSink parts = {};
};

// Fails with NotLeader, InvalidConfig ("no connector registered for " + id), the cursor read's
// or the fetch's (Connector) error, a failed first-write transaction, or a failed final
// transaction (its cursor write included): then nothing of that transaction remains, and the
// in-memory list of ingested messages is not touched. No AI failure fails a batch.
core::Task<std::expected<IngestBatchResult, HubError>> ingest_batch(std::shared_ptr<Hub> hub, IngestBatchRequest request);

// Puts the long texts back into records a batch answered, from the store (one read
// transaction); a record whose row cannot be read keeps none. Blocking.
void ingest_texts_read_back(HubStore& store, std::vector<CanonicalMessage>& records);

// The message record of one fetched message, before triage.
CanonicalMessage ingest_record_of(const connectors::FetchedMessage& message);

// The fetched/parsed/triaged steps of each report item, one append per message (up to the trace
// cap). Failures of one message pass it over. The final transaction already writes them.
void ingest_trace_steps(StoreTxn& txn, std::string_view device_id, const std::vector<IngestReportItem>& items);

// The skipped rows of one batch: an unparsable item that was stored after all (`stored` says so
// of its delivered key) loses its row, every other item is recorded (attempts counted,
// "fetch_failed" retryable) with its envelope. `placeholders` counts the stored messages whose
// original text is the unreadable placeholder. Answers the items recorded. Failures of one item
// pass it over. The final transaction already writes them.
std::vector<connectors::SkippedMessage> ingest_skipped_record(StoreTxn& txn, std::string_view channel_account_id,
                                                              const std::vector<connectors::SkippedMessage>& skipped,
                                                              const std::function<bool(std::string_view)>& stored,
                                                              std::size_t placeholders, std::uint64_t now_ms);

}  // namespace pellacrest::hub
