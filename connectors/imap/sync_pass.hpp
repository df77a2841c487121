// One sync pass of an account's folder: new messages above the cursor, then the backfill of
// older ones a first sync left for later, all within one fetch budget. The pass answers the
// batch and the next cursor text; storing both (the cursor only after the batch) is the
// caller's job, so a pass that fails leaves the stored cursor describing the account.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/connector_config.hpp"
#include "connectors/imap/fetch.hpp"
#include "connectors/imap/imap_client.hpp"
#include "connectors/imap/sync_cursor.hpp"
#include "core/async_mutex.hpp"

namespace pellacrest::connectors {

struct SyncBatch {
  std::vector<FetchedMessage> messages;  // in fetch order
  std::vector<SkippedMessage> skipped;   // in the order met
  std::string cursor;                    // replaces the stored cursor once the batch is stored
  bool more = false;                     // another pass would find work at once
};

// Takes the messages of a pass a chunk at a time, as they are parsed, in fetch order; awaited
// before the pass fetches on, so a slow taker holds the fetch back (the time it takes does not
// count against the pass's deadline). false: the taker is gone, and the pass fetches no more.
using SyncChunkSink = std::function<boost::asio::awaitable<bool>(std::vector<FetchedMessage>)>;

// Most messages in one chunk; a pass hands its messages on after each such run of UIDs.
inline constexpr std::size_t kSyncChunkMessages = 50;

// A logged-in connection is kept this long between passes that leave work pending.
inline constexpr std::chrono::seconds kIdleConnectionLifetime{300};

// What a pass searched of the new messages and left unfetched, kept with the idle connection:
// the next pass of the same catch-up (the cursor this pass answered, more than a batch left)
// goes on from it without a SELECT and a UID SEARCH of its own.
struct ImapPassPlan {
  std::string cursor;                // the cursor the pass answered
  SelectedMailbox mailbox;           // as the pass selected it
  std::uint32_t top = 0;             // the highest UID then
  std::uint32_t searched_to = 0;     // the top of the searched windows
  std::vector<std::uint32_t> uids;   // searched and above the cursor, ascending
};

// The connector's one idle connection between passes, and the lock that serialises its passes.
// The slot must outlive every pass using it; destroy it before the connection's executor.
class ImapIdleSlot {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The clock says how old the kept connection is (steady_clock::now unless given).
  explicit ImapIdleSlot(Clock clock = {});
  ~ImapIdleSlot();  // waits for a parse still running
  ImapIdleSlot(const ImapIdleSlot&) = delete;
  ImapIdleSlot& operator=(const ImapIdleSlot&) = delete;

 private:
  friend boost::asio::awaitable<ImapResult<SyncBatch>> imap_sync_pass(const ConnectorConfig&, ImapIdleSlot&,
                                                                      std::optional<std::string>, SyncChunkSink);
  std::chrono::steady_clock::time_point now() const;

  Clock clock_;
  core::AsyncMutex mutex_;
  std::optional<ImapConnection> connection_;  // guarded by mutex_
  std::chrono::steady_clock::time_point put_at_{};  // guarded by mutex_
  std::optional<ImapPassPlan> plan_;                 // guarded by mutex_; only beside connection_
  // One parse thread for all the passes, made by the first; guarded by mutex_.
  std::unique_ptr<boost::asio::thread_pool> parser_;
};

// Runs one pass under the slot's lock. An invalid cursor, or one of another UIDVALIDITY, gives
// a first sync. Fails as a whole only when connecting, selecting or a required search fails, or
// when the pass outlives its deadline (10 command time-outs plus the fetch waits, from taking
// the lock; no new message is started once too little of it is left for one fetch); one message
// never fails a pass. With a taker, the messages go to it in chunks of at most
// kSyncChunkMessages and the batch holds none; what was handed on before a failure stays so.
boost::asio::awaitable<ImapResult<SyncBatch>> imap_sync_pass(const ConnectorConfig& connector, ImapIdleSlot& slot,
                                                             std::optional<std::string> cursor,
                                                             SyncChunkSink take = {});

}  // namespace pellacrest::connectors
