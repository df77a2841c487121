#include "connectors/imap/sync_pass.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

namespace pellacrest::connectors {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::uint32_t kWindowSpan = 10000;
constexpr unsigned kMaxWindows = 400;

bool is_transport(const ConnectorError& e) { return e.get_if<connector_errors::Transport>() != nullptr; }

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

using SteadyTime = std::chrono::steady_clock::time_point;

// Far beyond any real bound; keeps the time arithmetic from overflowing.
constexpr std::uint64_t kBoundCapMs = std::uint64_t{1} << 42;

std::uint64_t capped_sum(std::uint64_t a, std::uint64_t b) {
  return std::min(kBoundCapMs, std::min(a, kBoundCapMs) + std::min(b, kBoundCapMs));
}

std::uint64_t capped_product(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kBoundCapMs / b ? kBoundCapMs : a * b;
}

struct PassBounds {
  std::chrono::milliseconds deadline;       // from taking the slot's lock
  std::chrono::milliseconds fetch_reserve;  // kept back from the deadline for the last fetch
};

// With T the command time-out and W the sum of the fetch waits: the deadline is 10 T + W (six
// steps to log in, SELECT and the highest UID, two command time-outs for the searches), the
// reserve (2 + 2 x waits) T + W (one fetch, a NOOP and a fetch per wait, the waits, LOGOUT).
PassBounds pass_bounds(const ImapConfig& config) {
  const auto t = static_cast<std::uint64_t>(imap_timeout(config).count());
  std::uint64_t waits = 0;
  for (std::uint64_t w : config.fetch_retry_waits_ms) waits = capped_sum(waits, w);
  const std::uint64_t steps = capped_sum(2, capped_product(2, config.fetch_retry_waits_ms.size()));
  return {std::chrono::milliseconds(capped_sum(capped_product(10, t), waits)),
          std::chrono::milliseconds(capped_sum(capped_product(steps, t), waits))};
}

struct Opened {
  ImapConnection connection;
  SelectedMailbox mailbox;
};

// A kept connection younger than the lifetime is reused when SELECT works on it; one that has
// gone stale (Transport) is replaced by a fresh login. Other SELECT errors end the pass.
awaitable<ImapResult<Opened>> acquire(std::optional<ImapConnection> kept, bool young, const ImapConfig& config,
                                      SteadyTime deadline) {
  if (kept && young) {
    kept->set_deadline(deadline);
    auto selected = co_await imap_select_mailbox(*kept, "SELECT", config.folder);
    if (selected) co_return Opened{std::move(*kept), *selected};
    kept->stream().close();
    if (!is_transport(selected.error())) co_return std::unexpected(selected.error());
  } else if (kept) {
    kept->stream().close();
  }
  ImapConfig login_config = config;
  auto fresh = co_await imap_connect_and_login(std::move(login_config));
  if (!fresh) co_return std::unexpected(fresh.error());
  fresh->set_deadline(deadline);
  auto selected = co_await imap_select_mailbox(*fresh, "SELECT", config.folder);
  if (!selected) {
    fresh->stream().close();
    co_return std::unexpected(selected.error());
  }
  co_return Opened{std::move(*fresh), *selected};
}

awaitable<ImapResult<std::uint32_t>> highest_uid(ImapConnection& connection, const SelectedMailbox& mailbox) {
  if (mailbox.uidnext && *mailbox.uidnext != 0) co_return *mailbox.uidnext - 1;
  auto uids = co_await imap_uid_search(connection, "UID *");
  if (!uids) co_return std::unexpected(uids.error());
  if (uids->empty()) co_return 0u;
  co_return *std::max_element(uids->begin(), uids->end());
}

// The cursor the pass is building, shared by its steps.
struct PassState {
  SyncCursor next;
  bool more_new = false;
};

// Where the pass's messages go as they are parsed; without a taker they stay in the sink.
struct HandOn {
  SyncChunkSink take;
  SteadyTime deadline;                      // the pass's, moved on by the time the taker took
  std::chrono::milliseconds fetch_reserve;  // as in PassBounds
  bool refused = false;                     // the taker is gone
};

// Hands what the sink holds to the taker; the wait does not count against the pass.
awaitable<void> hand_on(FetchSink& sink, ImapConnection& connection, HandOn& hand) {
  if (!hand.take || sink.messages.empty()) co_return;
  const SteadyTime start = std::chrono::steady_clock::now();
  std::vector<FetchedMessage> chunk = std::move(sink.messages);
  sink.messages.clear();
  const bool taken = co_await hand.take(std::move(chunk));
  hand.deadline += std::chrono::steady_clock::now() - start;
  sink.stop_fetching_at = hand.deadline - hand.fetch_reserve;
  connection.set_deadline(hand.deadline);
  if (!taken) hand.refused = true;
}

// imap_fetch_parse over the UIDs; with a taker, a chunk of UIDs at a time, each chunk's
// messages handed on before the next is fetched. Answers how many UIDs were handled.
awaitable<std::uint64_t> fetch_handing_on(const std::vector<std::uint32_t>& uids, ImapConnection& connection,
                                          const ImapConfig& config, FetchSink& sink, HandOn& hand) {
  if (!hand.take) co_return co_await imap_fetch_parse(uids, connection, config, sink);
  const bool next_pass_ahead = sink.write_ahead;
  std::uint64_t handled = 0;
  while (handled < uids.size() && sink.budget > 0 && !hand.refused) {
    const std::uint64_t pass_budget = sink.budget;
    const std::uint64_t take = std::min<std::uint64_t>(pass_budget, kSyncChunkMessages);
    // The fetch sees the rest of the list with a chunk's budget, so it can write the next
    // chunk's fetches (from the pass's last chunk, the next pass's) while this chunk's replies
    // come in; the next call takes them over.
    std::vector<std::uint32_t> rest(uids.begin() + static_cast<std::ptrdiff_t>(handled), uids.end());
    sink.budget = take;
    sink.write_ahead = pass_budget == take ? next_pass_ahead : pass_budget - take >= take;
    const std::uint64_t k = co_await imap_fetch_parse(std::move(rest), connection, config, sink);
    sink.budget = pass_budget - (take - sink.budget);
    handled += k;
    co_await hand_on(sink, connection, hand);
    // The fetch stopped short (budget, a retry marker, no body, the deadline, a broken connection).
    if (k < take) break;
  }
  sink.write_ahead = next_pass_ahead;
  co_return handled;
}

awaitable<ImapResult<void>> first_sync(ImapConnection& connection, const ImapConfig& config, std::uint32_t top,
                                       FetchSink& sink, HandOn& hand, PassState& state) {
  const std::string since = imap_search_date(config.first_sync_days);
  auto found = co_await imap_search_descending(connection, 1, top, config.first_sync_messages, since);
  if (!found) co_return std::unexpected(found.error());
  // Short of the limit and not down to 1: the windows ran out over a gap. One search covers the
  // rest, so the cursor never moves past UIDs nobody looked at.
  if (found->uids.size() < config.first_sync_messages && found->covered_from > 1) {
    const std::uint32_t hi = found->covered_from - 1;
    auto rest = co_await imap_uid_search(connection, fmt::format("UID 1:{} SINCE {}", hi, since));
    if (!rest) co_return std::unexpected(rest.error());
    std::vector<std::uint32_t> below;
    std::copy_if(rest->begin(), rest->end(), std::back_inserter(below), [&](std::uint32_t u) { return u >= 1 && u <= hi; });
    std::sort(below.begin(), below.end(), std::greater<>());
    below.erase(std::unique(below.begin(), below.end()), below.end());
    found->uids.insert(found->uids.end(), below.begin(), below.end());
    found->covered_from = 1;
  }
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(config.first_sync_messages, found->uids.size()));
  if (n == 0) co_return ImapResult<void>{};
  std::vector<std::uint32_t> candidates(found->uids.begin(), found->uids.begin() + static_cast<std::ptrdiff_t>(n));
  const std::uint32_t highest = candidates.front();
  const std::uint32_t lowest = candidates.back();
  const std::uint64_t k = co_await fetch_handing_on(candidates, connection, config, sink, hand);
  if (k < n) {
    const std::uint32_t below = k > 0 ? candidates[static_cast<std::size_t>(k - 1)] : saturating_add(highest, 1);
    state.next.backfill = SyncBackfill{lowest, below};
  }
  co_return ImapResult<void>{};
}

// New UIDs above old_last, window by window until more than a batch is found or top is reached.
struct NewFound {
  std::vector<std::uint32_t> uids;  // ascending
  std::uint32_t searched_to = 0;    // the top of the last window searched
};

awaitable<ImapResult<NewFound>> search_new(ImapConnection& connection, std::uint32_t old_last, std::uint32_t top,
                                           std::uint64_t budget) {
  NewFound out;
  out.searched_to = old_last;
  if (old_last >= top) co_return out;
  std::uint32_t lo = std::max<std::uint32_t>(old_last + 1, 1);
  unsigned windows = 0;
  while (lo <= top && windows < kMaxWindows && out.uids.size() < budget + 1) {
    const std::uint32_t hi = std::min(saturating_add(lo, kWindowSpan - 1), top);
    auto uids = co_await imap_uid_search(connection, fmt::format("UID {}:{}", lo, hi));
    if (!uids) co_return std::unexpected(uids.error());
    ++windows;
    std::vector<std::uint32_t> in_window;
    std::copy_if(uids->begin(), uids->end(), std::back_inserter(in_window),
                 [&](std::uint32_t u) { return u >= lo && u <= hi; });
    std::sort(in_window.begin(), in_window.end());
    in_window.erase(std::unique(in_window.begin(), in_window.end()), in_window.end());
    out.uids.insert(out.uids.end(), in_window.begin(), in_window.end());
    out.searched_to = hi;
    if (hi == UINT32_MAX) break;
    lo = hi + 1;
  }
  co_return out;
}

// Fetches what was found; the UIDs handled leave `found`, the rest stay for a later pass.
awaitable<void> fetch_new(ImapConnection& connection, const ImapConfig& config, std::uint32_t top, NewFound& found,
                          FetchSink& sink, HandOn& hand, PassState& state) {
  const std::uint32_t old_last = state.next.last_uid;
  const std::size_t n = found.uids.size();
  // More than a batch left after this one: the next pass goes on from it (the plan).
  sink.write_ahead = n > sink.budget && n - sink.budget > sink.budget;
  const std::uint64_t k = n == 0 ? 0 : co_await fetch_handing_on(found.uids, connection, config, sink, hand);
  if (k == n) {
    state.next.last_uid = std::max(old_last, found.searched_to);
  } else if (k > 0) {
    state.next.last_uid = found.uids[static_cast<std::size_t>(k - 1)];
  }
  state.more_new = state.next.last_uid < top;
  found.uids.erase(found.uids.begin(), found.uids.begin() + static_cast<std::ptrdiff_t>(k));
}

// Errors here never end the pass (the range is kept for the next one), except the pass's deadline.
awaitable<void> backfill(ImapConnection& connection, const ImapConfig& config, FetchSink& sink, HandOn& hand,
                         PassState& state) {
  if (sink.stop_fetching_at && std::chrono::steady_clock::now() >= *sink.stop_fetching_at) co_return;
  SyncBackfill range = *state.next.backfill;
  // UID 0 does not exist; a range reaching down to it is done at 1.
  const std::uint32_t floor = std::max<std::uint32_t>(range.floor, 1);
  if (range.below <= floor) {
    state.next.backfill.reset();
    co_return;
  }
  std::optional<std::string> no_date;
  auto found = co_await imap_search_descending(connection, floor, range.below - 1, sink.budget + 1, std::move(no_date));
  if (!found) {
    sink.broken = true;
    if (imap_pass_timed_out(found.error())) sink.pass_timed_out = true;
    co_return;
  }
  const std::size_t n = found->uids.size();
  const std::uint64_t k = n == 0 ? 0 : co_await fetch_handing_on(found->uids, connection, config, sink, hand);
  if (k == n) {
    range.below = found->covered_from;
  } else if (k > 0) {
    range.below = found->uids[static_cast<std::size_t>(k - 1)];
  }
  if (floor < range.below) {
    state.next.backfill = range;
  } else {
    state.next.backfill.reset();
  }
}

}  // namespace

ImapIdleSlot::ImapIdleSlot(Clock clock) : clock_(std::move(clock)) {}

ImapIdleSlot::~ImapIdleSlot() = default;

std::chrono::steady_clock::time_point ImapIdleSlot::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

awaitable<ImapResult<SyncBatch>> imap_sync_pass(const ConnectorConfig& connector, ImapIdleSlot& slot,
                                                std::optional<std::string> cursor, SyncChunkSink take) {
  const ImapConfig& config = connector.imap;
  auto guard = co_await slot.mutex_.lock();
  const PassBounds bounds = pass_bounds(config);
  const SteadyTime deadline = std::chrono::steady_clock::now() + bounds.deadline;

  std::optional<ImapConnection> kept = std::move(slot.connection_);
  slot.connection_.reset();
  std::optional<ImapPassPlan> plan = std::move(slot.plan_);
  slot.plan_.reset();
  bool young = false;
  if (kept) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(slot.now() - slot.put_at_);
    young = age < kIdleConnectionLifetime;
  }
  const std::uint64_t budget = std::max<std::uint64_t>(config.backfill_batch, 1);
  // The same catch-up goes on where the last pass left it, on the connection that pass selected.
  // The pass that empties the plan selects and searches afresh and so sees what came meanwhile.
  const bool follow_plan = kept && young && plan && cursor && *cursor == plan->cursor && plan->uids.size() > budget;
  std::optional<Opened> opened;
  if (follow_plan) {
    kept->set_deadline(deadline);
    opened.emplace(Opened{std::move(*kept), plan->mailbox});
  } else {
    auto acquired = co_await acquire(std::move(kept), young, config, deadline);
    if (!acquired) co_return std::unexpected(acquired.error());
    opened.emplace(std::move(*acquired));
  }
  ImapConnection& connection = opened->connection;
  const SelectedMailbox mailbox = opened->mailbox;

  ImapResult<std::uint32_t> top = follow_plan ? plan->top : 0u;
  if (!follow_plan) top = co_await highest_uid(connection, mailbox);
  if (!top) {
    connection.stream().close();
    co_return std::unexpected(top.error());
  }

  std::optional<SyncCursor> old;
  if (cursor) {
    old = sync_cursor_parse(*cursor);
    if (old && old->uidvalidity != mailbox.uidvalidity) old.reset();
  }

  if (!slot.parser_) slot.parser_ = std::make_unique<asio::thread_pool>(1);
  FetchSink sink;
  sink.budget = budget;
  sink.parser = slot.parser_.get();
  if (old) sink.old_retry = old->retry_uid;
  sink.expected_uidvalidity = mailbox.uidvalidity;
  sink.stop_fetching_at = deadline - bounds.fetch_reserve;

  HandOn hand{std::move(take), deadline, bounds.fetch_reserve};
  PassState state;
  state.next.uidvalidity = mailbox.uidvalidity;
  state.next.last_uid = *top;
  NewFound found;  // what is left of the new messages searched

  if (!old) {
    auto done = co_await first_sync(connection, config, *top, sink, hand, state);
    if (!done) {
      connection.stream().close();
      co_return std::unexpected(done.error());
    }
  } else {
    state.next.last_uid = old->last_uid;
    state.next.backfill = old->backfill;
    if (follow_plan) {
      found = NewFound{std::move(plan->uids), plan->searched_to};
    } else {
      auto searched = co_await search_new(connection, old->last_uid, *top, budget);
      if (!searched) {
        connection.stream().close();
        co_return std::unexpected(searched.error());
      }
      found = std::move(*searched);
    }
    co_await fetch_new(connection, config, *top, found, sink, hand, state);
    // After a body that did not come, this pass fetches nothing more.
    if (state.next.backfill && !sink.broken && !sink.no_body_stop && sink.budget > 0 && !hand.refused) {
      co_await backfill(connection, config, sink, hand, state);
    }
  }
  // Out of time: no cursor, and a connection in an unknown state is dropped without LOGOUT.
  if (sink.pass_timed_out) {
    connection.stream().close();
    co_return std::unexpected(ConnectorError::transport(std::string(kImapPassTimedOut)));
  }
  connection.set_deadline(std::nullopt);
  state.next.retry_uid = sink.new_retry;

  SyncBatch batch;
  bool keep = false;
  bool logout = false;
  if (sink.no_body_stop) {
    batch.more = false;
    logout = true;
  } else if (state.more_new || state.next.backfill) {
    batch.more = true;
    keep = true;
  } else {
    batch.more = state.next.retry_uid.has_value();
    keep = batch.more;
    logout = !batch.more;
  }
  batch.cursor = sync_cursor_format(state.next);
  if (sink.broken) {
    connection.stream().close();
  } else if (keep) {
    slot.connection_.emplace(std::move(connection));
    slot.put_at_ = slot.now();
    // A pass whose taker left answers nobody: nothing to go on from.
    if (!found.uids.empty() && !state.next.retry_uid && !hand.refused) {
      slot.plan_.emplace(ImapPassPlan{batch.cursor, mailbox, *top, found.searched_to, std::move(found.uids)});
    }
  } else {
    if (logout) co_await imap_logout(connection);
    connection.stream().close();
  }

  batch.skipped = skipped_messages_build(sink);
  batch.messages = std::move(sink.messages);
  co_return batch;
}

}  // namespace pellacrest::connectors
