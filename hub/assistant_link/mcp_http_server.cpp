/*
 * Binds the loopback listeners and runs a coroutine that accepts connections, each served by its
 * own coroutine on its own strand. A connection reads a head, takes a request permit, lets the
 * head check answer or plan the body, reads that body, hands the request on, then writes one
 * answer and closes. Binding comes first, because the accept loop takes over the bound sockets.
 * The loop holds the hub weakly and a request holds it strongly only while being served. When the
 * loop ends, it signals the connections still running, closes the listeners and wakes whoever
 * waits for the end.
 */
#include "hub/assistant_link/mcp_http_server.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connectors/microsoft_oauth/callback_listener.hpp"
#include "core/asio_descriptors.hpp"
#include "hub/assistant_link/mcp_http.hpp"
#include "hub/assistant_link/mcp_jsonrpc.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

struct LinkSockets {
  std::vector<tcp::acceptor> acceptors;
};

namespace {

// Makes an await give back the error code as a value next to its result, so socket errors are
// handled in place and not thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHeadTime = 5s;
constexpr auto kBodyTime = 10s;
constexpr auto kWriteTime = 10s;
// Spaces out retries after a failed accept, so an error that persists does not turn the loop into
// a busy spin.
constexpr auto kAcceptPause = 50ms;
// Requests served at the same time. A head is read before its request takes one, so clients
// that send their heads slowly never hold the requests of others.
constexpr int kRequestPermits = 16;
// Connections open at the same time (reading a head, waiting, or served); past that the loop
// leaves new ones waiting in the listen queue instead of refusing them.
constexpr int kConnectionTasks = 512;
constexpr auto kTaskWait = 10ms;
// An answer given before the request was read waits this long for the client to finish
// sending, so closing does not reset the connection under the answer.
constexpr auto kDrainTime = 1s;
// Larger than kMcpBodyLimit (196608), so a body of the greatest accepted size can be dropped
// whole.
constexpr std::size_t kDrainLimit = 262144;
constexpr std::string_view kBusyRetryAfter = "1";

std::string address_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  // An IPv6 address gets brackets, as in "[::1]:14211", to keep its own colons apart from the one
  // before the port.
  return address.is_v6() ? "[" + address.to_string() + "]:" + port : address.to_string() + ":" + port;
}

bool is_loopback_peer(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// The options are set between open and bind because they influence the bind itself. On failure the
// acceptor is left closed and the code of the failed step is returned.
boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  core::open_close_on_exec(acceptor, endpoint.protocol(), ec);
  if (ec) return ec;
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closing reports into its own variable, so `ec` still holds the reason for the failure.
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

// Serves as the deadline side of `||`, where whichever side finishes first cancels the other. The
// timer's error is dropped, so a cancelled wait looks like one that ran out.
awaitable<void> wait_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(kTuple);
}

// ---- one connection ----

enum class ReadEnd { done, failed, too_large };

// Sets `head_length` only for `done`; `buffer` may then already hold the first body bytes behind
// the head. The size is tested after the search for the end, so the buffer grows to at most 16384
// + 2048 = 18432 bytes.
awaitable<ReadEnd> read_head(tcp::socket& socket, std::string& buffer, std::size_t& head_length) {
  char chunk[kMcpHeadReadChunk];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (ec || n == 0) co_return ReadEnd::failed;
    buffer.append(chunk, n);
    if (auto end = mcp_http_head_end(buffer)) {
      head_length = *end;
      co_return ReadEnd::done;
    }
    if (buffer.size() > kMcpHeadLimit) co_return ReadEnd::too_large;
  }
}

// `body` comes in with the bytes that arrived behind the head, and each read asks for no more than
// is missing. For a length of 10000 with 1000 present, the reads ask for 8192 and, if that is
// filled, for 808. A length of 0 succeeds without reading.
awaitable<bool> read_body(tcp::socket& socket, std::string& body, std::size_t length) {
  char chunk[kMcpBodyReadChunk];
  while (body.size() < length) {
    const std::size_t want = std::min(kMcpBodyReadChunk, length - body.size());
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, want), kTuple);
    if (ec || n == 0) co_return false;
    body.append(chunk, n);
  }
  co_return true;
}

// One of the request permits, given back when it goes.
class RequestPermit {
 public:
  static std::optional<RequestPermit> take(const std::shared_ptr<std::atomic<int>>& free) {
    // fetch_sub gives the count before the subtraction: 1 means the last permit was just taken, 0
    // means none was free and the subtraction is undone.
    if (free->fetch_sub(1, std::memory_order_acq_rel) <= 0) {
      free->fetch_add(1, std::memory_order_acq_rel);
      return std::nullopt;
    }
    return RequestPermit(free);
  }
  // Moving empties the source, so its destructor gives nothing back and the permit is returned
  // once.
  RequestPermit(RequestPermit&& other) noexcept : free_(std::move(other.free_)) {}
  RequestPermit(const RequestPermit&) = delete;
  ~RequestPermit() {
    if (free_) free_->fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  explicit RequestPermit(std::shared_ptr<std::atomic<int>> free) : free_(std::move(free)) {}
  std::shared_ptr<std::atomic<int>> free_;
};

// Every permit taken: 503 with Retry-After, so the program tries again instead of hanging.
McpHttpAnswer busy() {
  McpHttpAnswer answer = mcp_http_empty(503);
  answer.extra_headers.emplace_back("Retry-After", std::string(kBusyRetryAfter));
  return answer;
}

// Gives the answer for one request but does not write it. `drain` is set only on the busy path,
// where a body may still be on its way; the caller then reads on before closing.
awaitable<McpHttpAnswer> serve(tcp::socket& socket, const std::weak_ptr<HubState>& weak, std::uint16_t port,
                               const std::shared_ptr<std::atomic<int>>& request_permits, bool& drain) {
  std::string buffer;
  std::size_t head_length = 0;
  // Index 1 means the timer won. The deadline covers the whole head, so a client sending a byte at
  // a time cannot extend it.
  auto head_read = co_await (read_head(socket, buffer, head_length) || wait_for(kHeadTime));
  if (head_read.index() == 1) co_return mcp_http_empty(408);
  const ReadEnd end = std::get<0>(head_read);
  if (end == ReadEnd::too_large) co_return mcp_http_empty(431);
  if (end == ReadEnd::failed) co_return mcp_http_empty(400);

  auto parsed = mcp_http_parse_head(std::string_view(buffer).substr(0, head_length));
  if (!parsed) co_return mcp_http_empty(400);
  // Held until this coroutine returns, so it covers reading the body and handling the request but
  // not writing the answer; a client slow to read its answer does not keep others waiting for a
  // permit.
  std::optional<RequestPermit> permit = RequestPermit::take(request_permits);
  if (!permit) {
    drain = true;
    co_return busy();
  }
  McpHttpRequest request = std::move(*parsed);
  // Bytes behind the head already belong to the body and would be lost if reading started from an
  // empty string.
  std::string body = buffer.substr(head_length);

  HubStateHandle hub = weak.lock();  // held for this one request
  // When the hub is gone, `hub` is null here and the check turns that into a 503.
  auto verdict = mcp_http_check_head(hub.get(), request, port, body.size());
  if (auto* answer = std::get_if<McpHttpAnswer>(&verdict)) co_return std::move(*answer);
  const McpBodyPlan plan = std::get<McpBodyPlan>(verdict);

  if (plan.expect_continue) {
    (void)co_await asio::async_write(socket, asio::buffer(kMcpContinueLine.data(), kMcpContinueLine.size()), kTuple);
  }
  // The head check has already limited the length to kMcpBodyLimit, so the cast cannot cut it
  // short.
  const auto length = static_cast<std::size_t>(plan.content_length);
  auto body_read = co_await (read_body(socket, body, length) || wait_for(kBodyTime));
  if (body_read.index() == 1) co_return mcp_http_empty(408);
  if (!std::get<0>(body_read)) co_return mcp_http_empty(400);
  request.body = std::move(body);

  // The hub handle and the request are handed over here and must not be used below.
  auto after = mcp_http_after_body(std::move(hub), std::move(request));
  co_return co_await std::move(after);
}

awaitable<void> write_all(tcp::socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  (void)n;
  if (ec) co_return;
  boost::system::error_code ignored;
  // Ends only the sending side: the client sees the answer is complete, while drain_input can
  // still read from the socket.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads and drops what the client still sends, until it closes or the drain time is over.
awaitable<void> drain_input(tcp::socket& socket) {
  char chunk[8192];
  std::size_t dropped = 0;
  while (dropped < kDrainLimit) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    if (ec || n == 0) co_return;
    dropped += n;
  }
}

// The frame owns the socket, and the coroutines awaited below borrow it by reference, so it must
// stay here until they are done.
awaitable<void> mcp_http_connection(tcp::socket socket, std::weak_ptr<HubState> hub, std::uint16_t port,
                                    std::shared_ptr<std::atomic<int>> request_permits) {
  std::optional<McpHttpAnswer> answer;
  bool drain = false;
  try {
    answer = co_await serve(socket, hub, port, request_permits, drain);
  } catch (const boost::system::system_error& e) {
    // A cancel is passed on and skips the write; the socket then closes as the frame is destroyed.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // Nothing of a failed request reaches the accept loop; the connection just closes.
  }
  // Awaits through kTuple can report a cancel as an ordinary read error, which may come back as an
  // answer. The cancellation state tells the two apart, and an aborted connection goes straight to
  // the close.
  const bool aborted =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (answer && !aborted) {
    const std::string bytes = mcp_http_answer_bytes(*answer);
    (void)co_await (write_all(socket, bytes) || wait_for(kWriteTime));
    if (drain) (void)co_await (drain_input(socket) || wait_for(kDrainTime));
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

// ---- the accept loop ----

// One running connection task, cancelled through its signal on its own strand.
struct Connection {
  // A cancellation signal is not thread-safe, so emitting has to happen on the strand the
  // connection's coroutine runs on.
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  // Written by the completion handler and read by the accept loop, possibly on different threads.
  std::atomic<bool> done{false};
  explicit Connection(asio::io_context& io) : strand(asio::make_strand(io)) {}
};

// The loop's connection tasks; dropping the set (the loop aborted) aborts each still running.
struct ConnectionSet {
  std::vector<std::shared_ptr<Connection>> running;
  ConnectionSet() = default;
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;
  void remove_finished() {
    std::erase_if(running, [](const auto& c) { return c->done.load(std::memory_order_acquire); });
  }
  ~ConnectionSet() {
    for (auto& c : running) {
      if (c->done.load(std::memory_order_acquire)) continue;
      // The posted function holds its own reference, so the connection's record outlives this set
      // until the signal has been emitted.
      asio::post(c->strand, [c] { c->signal.emit(asio::cancellation_type::terminal); });
    }
  }
};

// Closes the listeners and tells a waiting stop, however the loop ends.
struct LoopEndMark {
  std::shared_ptr<LinkSockets> sockets;
  std::shared_ptr<LinkLoopEnd> end;
  ~LoopEndMark() {
    boost::system::error_code ignored;
    // The listeners are closed before `ended` is set, so a waiter that sees true can bind the same
    // port again.
    for (auto& a : sockets->acceptors) a.close(ignored);
    std::lock_guard lock(end->mutex);
    end->ended = true;
    end->changed.notify_all();
  }
};

// The mark is a parameter, so a loop dropped before it ever ran still closes and tells.
awaitable<void> accept_loop(std::unique_ptr<LoopEndMark> mark, std::weak_ptr<HubState> hub, std::uint16_t port,
                            asio::io_context* io) {
  std::shared_ptr<LinkSockets> sockets = mark->sockets;
  // Locals go before parameters, so the connections are signalled before `mark` closes the
  // listeners. The mark does not wait for them: `ended` says nothing about connections still
  // winding down.
  ConnectionSet set;
  // Both counters are shared because connections can outlive this loop and still give their share
  // back.
  auto tasks = std::make_shared<std::atomic<int>>(kConnectionTasks);
  auto request_permits = std::make_shared<std::atomic<int>>(kRequestPermits);
  for (;;) {
    set.remove_finished();
    // At the cap, new connections wait in the listen queue until a task ends.
    while (tasks->load(std::memory_order_acquire) <= 0) {
      co_await wait_for(kTaskWait);
      // Without this test an abort during the pause would be taken for a normal wake-up.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      set.remove_finished();
    }
    auto accepted = co_await connectors::oauth_wait_callback(sockets->acceptors);
    if (!accepted) {
      // An abort fails the accept; the loop then ends instead of pausing.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      co_await wait_for(kAcceptPause);
      continue;
    }
    tcp::socket socket = std::move(accepted->socket);
    boost::system::error_code ignored;
    if (!is_loopback_peer(accepted->peer)) {
      socket.close(ignored);
      continue;
    }
    // A hub that has gone is noticed when the next connection arrives; returning then closes the
    // listeners.
    if (hub.expired()) {
      socket.close(ignored);
      co_return;
    }
    // Taken before the spawn and given back in the completion handler, which runs whether the
    // connection returned or threw.
    tasks->fetch_sub(1, std::memory_order_acq_rel);
    auto connection = std::make_shared<Connection>(*io);
    set.running.push_back(connection);
    // The handler's reference keeps the strand and the signal alive as long as the coroutine runs.
    // It ignores the exception it is given, so a connection that was aborted ends quietly.
    asio::co_spawn(connection->strand, mcp_http_connection(std::move(socket), hub, port, request_permits),
                   asio::bind_cancellation_slot(connection->signal.slot(), [connection, tasks](std::exception_ptr) {
                     tasks->fetch_add(1, std::memory_order_acq_rel);
                     connection->done.store(true, std::memory_order_release);
                   }));
  }
}

}  // namespace

// Defaulted here and not in the header, because destroying the unique_ptr needs the full
// LinkSockets type.
BoundLink::BoundLink() = default;
BoundLink::BoundLink(BoundLink&&) noexcept = default;
BoundLink& BoundLink::operator=(BoundLink&&) noexcept = default;
BoundLink::~BoundLink() = default;

bool link_loop_wait_end(LinkLoopEnd& end, std::chrono::milliseconds limit) {
  std::unique_lock lock(end.mutex);
  // The predicate covers spurious wake-ups and a loop that ended before the wait began; on timeout
  // its last value is returned.
  return end.changed.wait_for(lock, limit, [&end] { return end.ended; });
}

// IPv4 is bound first because it settles the port: when 0 is asked for, the system picks one and
// IPv6 then tries the same. Failing on IPv4 fails the whole call.
std::expected<BoundLink, LinkBindFailure> assistant_link_bind(core::Runtime& runtime, std::uint16_t port) {
  BoundLink bound;
  bound.sockets = std::make_unique<LinkSockets>();
  tcp::acceptor v4(runtime.io());
  if (auto ec = listen_on(v4, tcp::endpoint(asio::ip::address_v4::loopback(), port))) {
    return std::unexpected(LinkBindFailure{ec.value(), ec == asio::error::address_in_use});
  }
  boost::system::error_code ec;
  const auto v4_end = v4.local_endpoint(ec);
  // If the bound endpoint cannot be read back, the requested port is kept and no IPv4 address is
  // listed.
  bound.port = ec ? port : v4_end.port();
  if (!ec) bound.addresses.push_back(address_text(v4_end));
  bound.sockets->acceptors.push_back(std::move(v4));

  tcp::acceptor v6(runtime.io());
  // On failure the link goes on with IPv4 alone, for instance on a machine without IPv6.
  if (!listen_on(v6, tcp::endpoint(asio::ip::address_v6::loopback(), bound.port))) {
    const auto v6_end = v6.local_endpoint(ec);
    if (!ec) bound.addresses.push_back(address_text(v6_end));
    bound.sockets->acceptors.push_back(std::move(v6));
  }
  return bound;
}

void assistant_link_spawn_accept_loop(core::Runtime& runtime, std::string name, BoundLink bound,
                                      std::weak_ptr<HubState> hub, std::shared_ptr<LinkLoopEnd> end) {
  // Built before the spawn, so the mark reports the end even if the runtime drops the coroutine
  // unstarted.
  auto mark = std::make_unique<LoopEndMark>();
  mark->sockets = std::shared_ptr<LinkSockets>(std::move(bound.sockets));
  mark->end = std::move(end);
  // Only the sockets were moved out of `bound`, so its port is still valid. The loop keeps a plain
  // pointer to the io_context, which must outlive it.
  runtime.spawn_named(std::move(name), accept_loop(std::move(mark), std::move(hub), bound.port, &runtime.io()));
}

}  // namespace pellacrest::hub
