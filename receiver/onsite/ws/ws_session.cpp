/*
 * Runs a WebSocket connection as three coroutines: a reader that parses client frames and calls
 * the hub, a writer that drains a shared queue to the stream, and a keepalive that queues pings.
 * The hub sends through a handle usable from other threads, so the queue has its own lock and
 * timers are cancelled on the strand. When the reader ends, the hub drops the connection, the
 * queue closes and the writer gets limited time to flush. A raised shutdown ends the session after
 * a grace period.
 */
#include "receiver/onsite/ws/ws_session.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/unicode.hpp"
#include "receiver/onsite/ws/ws_frames.hpp"

namespace pellacrest::receiver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Once closed is set, push refuses new frames, but pop still hands out those already queued so the
// writer can flush them.
struct Outgoing {
  std::deque<OutgoingFrame> frames;
  bool closed = false;
};

// The state the reader, writer, keepalive and the hub's handle share.
struct WsConnection {
  WsConnection(Strand s, std::shared_ptr<ByteStream> st)
      : strand(std::move(s)), stream(std::move(st)), wake(strand), keepalive_timer(strand), writer_done_timer(strand) {}

  Strand strand;
  std::shared_ptr<ByteStream> stream;
  core::PoisonMutex<Outgoing> queue;
  // Raised by send_text before queuing and lowered as the writer pops, so text already in the
  // batch being written no longer counts.
  std::atomic<std::uint64_t> queued_text_bytes{0};
  std::atomic<bool> stopped{false};  // the stop notice
  // Set by a pong and cleared at each keepalive tick. It starts true so that the first tick sends
  // a ping instead of dropping the connection.
  std::atomic<bool> alive{true};
  // Set when the session is over; the writer then stops without draining the queue.
  std::atomic<bool> aborted{false};
  bool writer_done = false;  // strand only
  // Strand-only timers: the writer's wake, the keepalive's interval, the session's wait.
  asio::steady_timer wake;
  asio::steady_timer keepalive_timer;
  asio::steady_timer writer_done_timer;

  // From any thread. At most one pong waits: a newer ping's answer replaces it. Only a push into
  // an empty queue wakes the writer: it sleeps only once it found the queue empty, and it drains
  // whatever it finds, so under load a wake serves many frames.
  bool push(OutgoingFrame frame) {
    bool wake_writer = false;
    {
      auto q = queue.lock_ignoring_poison();
      if (q->closed) return false;
      bool replaced = false;
      if (frame.kind == OutgoingFrame::Kind::pong) {
        for (OutgoingFrame& f : q->frames) {
          if (f.kind == OutgoingFrame::Kind::pong) {
            // The pong keeps its old place in the queue. The queue was not empty, so no wake is
            // needed.
            f.payload = std::move(frame.payload);
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) {
        wake_writer = q->frames.empty();
        q->frames.push_back(std::move(frame));
      }
    }
    // Timers are not thread-safe, so the cancel runs on the strand. The writer goes from finding
    // the queue empty to waiting without leaving the strand, so a cancel posted in between runs
    // after the wait has begun and is not lost.
    if (wake_writer) asio::post(strand, [this_wake = &wake, keep = stream] { this_wake->cancel(); });
    return true;
  }

  std::optional<OutgoingFrame> pop() {
    auto q = queue.lock_ignoring_poison();
    if (q->frames.empty()) return std::nullopt;
    OutgoingFrame f = std::move(q->frames.front());
    q->frames.pop_front();
    return f;
  }

  bool queue_closed() { return queue.lock_ignoring_poison()->closed; }
  void close_queue() {
    queue.lock_ignoring_poison()->closed = true;
    wake.cancel();  // called on the strand
  }

  // The one-shot stop notice: the reader ends without sending anything.
  void give_stop_notice(const std::shared_ptr<WsConnection>& self) {
    // The first caller does the work and later ones return, so the writer, keepalive, hub handle
    // and session may all give it.
    if (stopped.exchange(true)) return;
    asio::post(strand, [self] {
      self->stream->close();
      self->wake.cancel();
    });
  }
};

// What the hub holds for a connection; never blocks.
class HubConnectionHandle final : public HubSink {
 public:
  // Held weakly, so a handle the hub keeps does not hold the connection alive. Calls after it has
  // gone do nothing.
  explicit HubConnectionHandle(std::weak_ptr<WsConnection> c) : c_(std::move(c)) {}
  void send_text(HubText text) override {
    auto c = c_.lock();
    if (!c || !text) return;
    // fetch_add returns the old value, so the size is added again to get the new total. With
    // 1048000 bytes queued, a 576-byte text just fits and a 577-byte one stops the connection.
    const std::uint64_t total = c->queued_text_bytes.fetch_add(text->size()) + text->size();
    if (total > kWsMaxQueuedTextBytes) {
      c->give_stop_notice(c);  // a peer that does not read is dropped without a close frame
      return;
    }
    c->push(OutgoingFrame{OutgoingFrame::Kind::text, {}, 0, std::move(text)});
  }
  void close(std::uint16_t code, std::string reason) override {
    if (auto c = c_.lock()) c->push(OutgoingFrame{OutgoingFrame::Kind::close_with_reason, std::move(reason), code, nullptr});
  }

 private:
  std::weak_ptr<WsConnection> c_;
};

// as_tuple turns a cancel into a result instead of an exception. Expiry and cancel look the same
// to the caller, which must check its flags afterwards.
core::Task<void> wait_timer(asio::steady_timer& timer, std::chrono::milliseconds d) {
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Frames queued together go out in one write (up to this many bytes), so a busy connection
// costs one TLS record and one system call per batch rather than per frame.
constexpr std::size_t kWriterBatchBytes = 65536;
// A writer about to sleep gives up its batch buffer if the capacity is above this.
constexpr std::size_t kWriterQuietKeep = 4096;

// Gathers queued frames into a batch, writes it, and sleeps when there are none. A close frame
// ends the loop once written, so frames queued behind it are not sent.
core::Task<void> writer(std::shared_ptr<WsConnection> c, WsSessionLimits limits) {
  bool with_reason = false;
  try {
    std::string batch;
    for (;;) {
      if (c->aborted) break;
      batch.clear();
      bool closing = false;
      // The limit is tested before each pop, so the last frame may carry the batch past it: at
      // 65000 bytes, a 200000-byte text still joins.
      while (batch.size() < kWriterBatchBytes) {
        std::optional<OutgoingFrame> frame = c->pop();
        if (!frame) break;
        if (frame->kind == OutgoingFrame::Kind::text && frame->text) {
          const std::uint64_t size = frame->text->size();
          std::uint64_t prev = c->queued_text_bytes.load();
          // The hub may add to the counter at the same moment, hence the compare-exchange loop.
          // The result stops at 0 so the unsigned value cannot wrap.
          while (!c->queued_text_bytes.compare_exchange_weak(prev, prev >= size ? prev - size : 0)) {
          }
        }
        ws_append(batch, *frame);
        if (frame->kind == OutgoingFrame::Kind::close || frame->kind == OutgoingFrame::Kind::close_with_reason) {
          with_reason = frame->kind == OutgoingFrame::Kind::close_with_reason;
          closing = true;
          break;
        }
      }
      if (batch.empty()) {
        // Tested only when nothing is left to send, so frames queued before the close still go
        // out.
        if (c->queue_closed() || c->stopped) break;
        if (batch.capacity() > kWriterQuietKeep) std::string().swap(batch);  // a burst's room is not kept idle
        // This wait has no expiry and ends by a cancel; the loop then looks at the queue and flags
        // again.
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      if (!co_await c->stream->write_all(core::as_bytes(batch))) {
        with_reason = false;
        break;
      }
      if (closing) break;
    }
    // The stream stays open for up to close_wait so the peer can read the reason. Waiting on the
    // wake timer lets a stop notice end this early.
    if (with_reason && !c->aborted) co_await wait_timer(c->wake, limits.close_wait);
  } catch (...) {
  }
  // Reached on every way out, exceptions included. The notice closes the stream, and the timer
  // cancel releases a session waiting for the flush.
  c->give_stop_notice(c);
  c->writer_done = true;
  c->writer_done_timer.cancel();
}

// Each tick clears alive and queues a ping; if the next tick finds it still clear, no pong came in
// between. A peer that falls silent is thus dropped one to two intervals after its last pong.
core::Task<void> keepalive(std::shared_ptr<WsConnection> c, WsSessionLimits limits) {
  try {
    // At least 1 ms, so a zero setting does not make the loop spin.
    const auto interval = std::max(limits.keepalive, std::chrono::milliseconds(1));
    for (;;) {
      co_await wait_timer(c->keepalive_timer, interval);
      if (c->aborted || c->stopped) co_return;
      if (!c->alive.exchange(false)) {
        c->give_stop_notice(c);  // no pong since the last ping
        co_return;
      }
      if (!c->push(OutgoingFrame{OutgoingFrame::Kind::ping, {}, 0, nullptr})) co_return;
    }
  } catch (...) {
  }
}

// Bytes of one connection read exactly as the frames need them.
class FrameInput {
  static constexpr std::size_t kQuietRead = 1024;
  static constexpr std::size_t kBusyRead = 16384;

 public:
  // The leftover bytes seed the buffer, so they are parsed before anything is read from the
  // stream.
  FrameInput(std::shared_ptr<WsConnection> c, std::string leftover) : c_(std::move(c)), buf_(std::move(leftover)) {}
  // Returns true once n unread bytes are buffered; false means the stream ended or the connection
  // was stopped. It may move or replace the buffer, so views from an earlier take are invalid
  // afterwards.
  core::Task<bool> need(std::size_t n) {
    while (buf_.size() - pos_ < n) {
      if (c_->stopped) co_return false;
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      // Reads go straight into the buffer. With nothing pending the read is small: a quiet
      // connection waits here for its next frame, and what it waits with is held per phone.
      const std::size_t have = buf_.size();
      const bool quiet = have == 0 && n <= kQuietRead;
      if (quiet && buf_.capacity() > kQuietRead) std::string().swap(buf_);
      // A busy read asks for what is missing plus 8192 bytes of later frames, up to 16384: missing
      // 100 bytes asks for 8292, missing 99000 asks for 16384.
      const std::size_t want = quiet ? kQuietRead : std::min(kBusyRead, n - have + kBusyRead / 2);
      buf_.resize(have + want);
      const std::size_t got =
          co_await c_->stream->read_some(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf_.data()) + have, want));
      // The buffer was grown by the full request; cut it back to the bytes that arrived.
      buf_.resize(have + got);
      if (got == 0 || c_->stopped) co_return false;
    }
    co_return true;
  }
  // Does no bounds check: need must have succeeded for these n bytes first. The view lasts until
  // the next need.
  std::string_view take(std::size_t n) {
    std::string_view out(buf_.data() + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::shared_ptr<WsConnection> c_;
  std::string buf_;
  std::size_t pos_ = 0;
};

enum class HubCall { text, binary };

// Handles one frame per turn, and returning ends the session. Violations queue a close first: 1002
// for a malformed frame, 1009 for too much data, 1007 for text that is not UTF-8.
core::Task<void> reader(std::shared_ptr<WsConnection> c, SharedOnsiteHub hub, std::string id, std::string leftover) {
  FrameInput in(c, std::move(leftover));
  // Holds the first frame's opcode while a fragmented message is open, because continuation frames
  // carry opcode 0.
  std::optional<WsOpcode> fragment_kind;
  std::string message;
  auto close_with = [&](std::uint16_t code) { c->push(OutgoingFrame{OutgoingFrame::Kind::close, {}, code, nullptr}); };
  auto deliver = [&](HubCall call, std::string_view text) {
    // The hub is locked for one call and never across a co_await, so a slow connection does not
    // hold up the others. Without a guard the reader ends.
    auto guard = hub->lock();
    if (!guard) return false;
    if (call == HubCall::text) onsite_hub_on_text(**guard, id, text);
    else onsite_hub_on_binary(**guard, id);
    return true;
  };
  for (;;) {
    if (!co_await in.need(2)) co_return;
    std::string_view head = in.take(2);
    const std::uint8_t b0 = static_cast<std::uint8_t>(head[0]);
    const std::uint8_t b1 = static_cast<std::uint8_t>(head[1]);
    const bool fin = b0 & 0x80;
    const std::uint8_t opcode = b0 & 0x0F;
    // No extension is in use, so the reserved bits must be clear, and client frames must be
    // masked.
    if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) co_return close_with(1002);
    std::uint64_t length = b1 & 0x7F;
    if (length == 126) {
      if (!co_await in.need(2)) co_return;
      std::string_view l = in.take(2);
      length = (std::uint64_t(std::uint8_t(l[0])) << 8) | std::uint8_t(l[1]);
    } else if (length == 127) {
      if (!co_await in.need(8)) co_return;
      std::string_view l = in.take(8);
      length = 0;
      for (char ch : l) length = (length << 8) | std::uint8_t(ch);
      // The protocol requires the top bit of a 64-bit length to be zero.
      if (length >> 63) co_return close_with(1002);
    }
    // The announced length is judged before the payload is read, so an oversized one does not grow
    // the buffer. Control frames must be unfragmented and at most 125 bytes.
    if (opcode < 8) {
      if (length > kWsMaxMessageBytes) co_return close_with(1009);
    } else if (!fin || length > kWsMaxControlBytes) {
      co_return close_with(1002);
    }
    // Key and payload are requested together, since a second need could invalidate the key's view
    // while it is still used.
    if (!co_await in.need(4 + length)) co_return;
    std::string_view key = in.take(4);
    std::string payload(in.take(length));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);

    std::optional<WsOpcode> complete;
    switch (opcode) {
      case 0:
        if (!fragment_kind) co_return close_with(1002);
        // The limit holds for the joined message: 200000 bytes followed by 70000 make 270000, over
        // 262144, though each frame passed alone.
        if (message.size() + payload.size() > kWsMaxMessageBytes) co_return close_with(1009);
        message += payload;
        if (fin) {
          complete = *fragment_kind;
          fragment_kind.reset();
        }
        break;
      case 1:
      case 2:
        if (fragment_kind) co_return close_with(1002);
        message = std::move(payload);
        if (fin) complete = static_cast<WsOpcode>(opcode);
        else fragment_kind = static_cast<WsOpcode>(opcode);
        break;
      case 8: co_return close_with(1000);
      // Control frames leave the message and its kind untouched, so they may arrive between
      // fragments.
      case 9: c->push(OutgoingFrame{OutgoingFrame::Kind::pong, std::move(payload), 0, nullptr}); continue;
      case 10: c->alive = true; continue;
      default: co_return close_with(1002);
    }
    if (!complete) continue;
    if (*complete == WsOpcode::text) {
      // Checked on the whole message, because a fragment may end in the middle of a character.
      if (!core::is_valid_utf8(message)) co_return close_with(1007);
      if (!deliver(HubCall::text, message)) co_return;
    } else if (!deliver(HubCall::binary, {})) {
      co_return;
    }
    message.clear();
  }
}

// Admission comes first, so frames the hub queues during it wait for the writer. If the hub cannot
// be locked, nothing is started.
core::Task<void> session_work(std::shared_ptr<WsConnection> c, SharedOnsiteHub hub, std::string client, std::string target,
                              std::string leftover, WsSessionLimits limits) {
  std::string id;
  {
    auto guard = hub->lock();
    if (!guard) co_return;
    id = onsite_hub_admit(**guard, std::make_shared<HubConnectionHandle>(c), std::move(client), std::move(target));
  }
  asio::co_spawn(c->strand, writer(c, limits), asio::detached);
  asio::co_spawn(c->strand, keepalive(c, limits), asio::detached);
  co_await reader(c, hub, id, std::move(leftover));
  // The hub lets go of the connection before the queue closes, and its lock is released before the
  // wait below.
  if (auto guard = hub->lock()) onsite_hub_disconnect(**guard, id);
  c->keepalive_timer.cancel();
  c->close_queue();
  // Cancelling a timer nobody waits on has no effect, so a writer that has already finished must
  // be noticed by its flag.
  if (!c->writer_done) {
    c->writer_done_timer.expires_after(limits.writer_wait);
    co_await c->writer_done_timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

core::Task<void> grace_after(ShutdownWatch shutdown, std::chrono::milliseconds grace) {
  co_await shutdown.wait();
  // Returning here would end a healthy session, because the caller stops at whichever side
  // finishes first.
  if (!shutdown.raised()) {
    // The sender went without a stop: nothing to wait for.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await core::sleep_for(grace);
}

}  // namespace

core::Task<void> onsite_ws_session(WsHandoff handoff, SharedOnsiteHub hub, WsSessionLimits limits) {
  auto strand = Strand(co_await asio::this_coro::executor);
  auto c = std::make_shared<WsConnection>(strand, handoff.stream);
  try {
    // The first side to finish cancels the other: either the session ends by itself or the grace
    // period after a shutdown runs out.
    co_await (session_work(c, hub, handoff.client, handoff.target, std::move(handoff.leftover), limits) ||
              grace_after(handoff.shutdown, limits.shutdown_grace));
  } catch (...) {
  }
  // Whatever is still running ends with the stream.
  c->aborted = true;
  // The aborted flag is set before these cancels, so the coroutines they wake see it and stop.
  c->keepalive_timer.cancel();
  c->wake.cancel();
  c->give_stop_notice(c);
}

// The returned function keeps a reference to the runtime, which must outlive it. Each connection
// gets its own strand, so its coroutines do not run at the same time while different connections
// may.
std::function<void(WsHandoff)> onsite_ws_upgrade_service(core::Runtime& runtime, SharedOnsiteHub hub, WsSessionLimits limits) {
  return [&runtime, hub, limits](WsHandoff handoff) {
    auto strand = asio::make_strand(runtime.executor());
    asio::co_spawn(strand, onsite_ws_session(std::move(handoff), hub, limits), asio::detached);
  };
}

}  // namespace pellacrest::receiver
