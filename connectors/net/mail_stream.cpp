/*
 * Carries bytes between a mail server and one coroutine, over a plain socket or TLS on top of it.
 * connect resolves the name in a lookup that can be abandoned and tries the addresses, start_tls
 * may then wrap the socket, and reads and writes use TLS once it is set. Lines and short reads
 * refill a shared buffer, while exact reads and discards drain it and then go straight to the
 * transport. Network waits after the lookup go through bounded, which holds them to one absolute
 * deadline.
 */
#include "connectors/net/mail_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "connectors/net/host_map.hpp"
#include "core/asio_descriptors.hpp"
#include "connectors/tls/tls_config.hpp"

namespace pellacrest::connectors {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as values in a tuple, not as exceptions. bounded relies on this: the ||
// operator waits for the first operation that ends without throwing, so a read that threw would
// leave the caller waiting for the timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The first step of an exact read, and the scratch size of a discard.
constexpr std::size_t kGrowStep = 65536;

StreamError err(StreamErrorKind kind, std::string text) {
  StreamError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}
StreamError timed_out() { return err(StreamErrorKind::timed_out, "timed out"); }

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The system resolver cannot be interrupted, so a lookup runs on its own and is abandoned (not
// awaited) when the deadline passes or the caller is cancelled; its state outlives the
// connecting frame. A plain async operation rather than a task on a strand of its own: a
// cancelled co_spawn across executors can touch its freed cancellation handler (Boost 1.81).
// The completion handler is kept under the mutex, and whoever takes it out (the resolver, the
// deadline or the cancellation) posts it once.
struct LookupAnswer {
  enum class Kind { resolved, deadline, cancelled } kind = Kind::resolved;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
};

// Held by shared_ptr because the resolver and timer callbacks may run after the coroutine that
// started them has gone. Resolver and timer are started and cancelled on the strand; the handler
// fields need the mutex, since a cancellation may call finish from another thread.
struct Lookup : std::enable_shared_from_this<Lookup> {
  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  std::mutex mutex;
  asio::any_io_executor resume_on;                        // guarded by mutex
  std::move_only_function<void(LookupAnswer)> complete;   // guarded by mutex
  explicit Lookup(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), resolver(strand), deadline(strand) {}

  // The first caller moves the handler out under the lock; a later one finds it empty and returns,
  // so the coroutine resumes once. A moved-from function has an unspecified state, hence the
  // explicit nullptr.
  void finish(LookupAnswer answer) {
    std::move_only_function<void(LookupAnswer)> handler;
    asio::any_io_executor on;
    {
      std::lock_guard lock(mutex);
      handler = std::move(complete);
      complete = nullptr;
      on = resume_on;
    }
    if (!handler) return;
    asio::post(on, [h = std::move(handler), a = std::move(answer)]() mutable { h(std::move(a)); });
    // The other two may still be pending; they find the handler gone.
    asio::post(strand, [self = shared_from_this()] {
      self->resolver.cancel();
      self->deadline.cancel();
    });
  }
};

// Turns the three possible endings into one awaited LookupAnswer. The handler is stored before the
// resolver starts, and the cancellation slot holds only a weak pointer, so a cancellation that
// comes after the lookup was freed does nothing.
awaitable<LookupAnswer> await_lookup(std::shared_ptr<Lookup> lookup, std::string host, std::string port,
                                     std::optional<Clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [lookup, host = std::move(host), port = std::move(port), deadline, executor](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::lock_guard lock(lookup->mutex);
      lookup->resume_on = asio::get_associated_executor(handler, executor);
      lookup->complete = [h = std::move(handler)](LookupAnswer a) mutable { std::move(h)(std::move(a)); };
    }
    // The slot is set before anything can complete, so a completion never meets it half-set.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Lookup>(lookup)](asio::cancellation_type) {
        if (auto l = weak.lock()) l->finish(LookupAnswer{LookupAnswer::Kind::cancelled, {}, {}});
      });
    }
    // Resolver and timer start in one turn on the strand, so the resolver's callback cannot run in
    // between and cancel a timer that is armed only afterwards. Without a deadline the lookup ends
    // by its answer or by cancellation.
    asio::post(lookup->strand, [lookup, host = std::move(host), port = std::move(port), deadline] {
      lookup->resolver.async_resolve(host, port,
                                     [lookup](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                                       lookup->finish(LookupAnswer{LookupAnswer::Kind::resolved, ec, std::move(results)});
                                     });
      if (!deadline) return;
      lookup->deadline.expires_at(*deadline);
      lookup->deadline.async_wait([lookup](const boost::system::error_code& ec) {
        if (!ec) lookup->finish(LookupAnswer{LookupAnswer::Kind::deadline, {}, {}});
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(LookupAnswer)>(std::move(initiation),
                                                                                             asio::use_awaitable);
}

}  // namespace

// Lives on the heap, so moving a MailStream moves only a pointer and the reference that tls keeps
// to socket stays valid.
struct MailStream::Impl {
  asio::any_io_executor executor;
  tcp::socket socket;
  std::unique_ptr<asio::ssl::context> ssl_context;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;  // destroyed before the socket
  std::optional<Clock::time_point> deadline;
  std::vector<std::uint8_t> buffer;  // unread bytes are buffer[head, buffer.size())
  std::size_t head = 0;

  explicit Impl(asio::any_io_executor ex) : executor(ex), socket(ex) {}

  std::size_t available() const { return buffer.size() - head; }

  // Resetting an emptied buffer lets fill start at offset 0 again, so the buffer does not grow by
  // a chunk with every read. The reset may happen at once, so callers copy the bytes out before
  // they consume them.
  void consume(std::size_t n) {
    head += n;
    if (head == buffer.size()) {
      buffer.clear();
      head = 0;
    }
  }

  // Runs one asynchronous operation under the deadline; nullopt when the deadline won.
  template <class T>
  awaitable<std::optional<T>> bounded(awaitable<T> op) {
    if (!deadline) co_return co_await std::move(op);
    if (Clock::now() >= *deadline) co_return std::nullopt;
    asio::steady_timer timer(executor, *deadline);
    // The || operator cancels the loser and waits for it to end, so the memory the operation
    // points into is no longer in use when this returns. Index 0 is the operation, even one that
    // ended in an error.
    auto result = co_await (std::move(op) || timer.async_wait(kTuple));
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return std::nullopt;
  }

  // Exactly len bytes from the transport into p (the buffer must be empty); before is how many
  // bytes of the same exact read came earlier, so a close is told apart from a truncation.
  awaitable<StreamResult<void>> read_into(std::uint8_t* p, std::size_t len, std::size_t before) {
    if (!socket.is_open()) co_return std::unexpected(err(StreamErrorKind::not_connected, "not connected"));
    auto into = asio::buffer(p, len);
    std::optional<std::tuple<boost::system::error_code, std::size_t>> r;
    if (tls) {
      r = co_await bounded(asio::async_read(*tls, into, kTuple));
    } else {
      r = co_await bounded(asio::async_read(socket, into, kTuple));
    }
    if (!r) co_return std::unexpected(timed_out());
    auto [ec, got] = *r;
    if (got == len) co_return StreamResult<void>{};
    if (!ec || is_end_of_stream(ec)) {
      // If read_exact(10) found 4 bytes buffered and the peer then closes, before is 4 and got is
      // 0, so the error is truncated; with nothing buffered the sum is 0 and the error is closed.
      if (before + got == 0) co_return std::unexpected(err(StreamErrorKind::closed, "connection closed"));
      co_return std::unexpected(err(StreamErrorKind::truncated, "connection closed in the middle of a read"));
    }
    co_return std::unexpected(err(StreamErrorKind::io, ec.message()));
  }

  // One read from the transport into the buffer; 0 bytes never returns successfully.
  awaitable<StreamResult<std::size_t>> fill() {
    if (!socket.is_open()) co_return std::unexpected(err(StreamErrorKind::not_connected, "not connected"));
    if (head > 0 && head == buffer.size()) {
      buffer.clear();
      head = 0;
    }
    std::size_t old = buffer.size();
    // Grown by a whole chunk to give the read room, then cut back to what arrived: with 100 bytes
    // read into an empty buffer the size goes 0, 8192, 100. Without the cut, available() would
    // count bytes that were never received.
    buffer.resize(old + kReadChunk);
    auto into = asio::buffer(buffer.data() + old, kReadChunk);
    std::optional<std::tuple<boost::system::error_code, std::size_t>> r;
    if (tls) {
      r = co_await bounded(tls->async_read_some(into, kTuple));
    } else {
      r = co_await bounded(socket.async_read_some(into, kTuple));
    }
    if (!r) {
      buffer.resize(old);
      co_return std::unexpected(timed_out());
    }
    auto [ec, n] = *r;
    buffer.resize(old + n);
    if (n > 0) co_return n;
    if (!ec || is_end_of_stream(ec)) co_return std::unexpected(err(StreamErrorKind::closed, "connection closed"));
    co_return std::unexpected(err(tls ? StreamErrorKind::io : StreamErrorKind::io, ec.message()));
  }
};

MailStream::MailStream(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(executor)) {}
MailStream::~MailStream() = default;
MailStream::MailStream(MailStream&&) noexcept = default;
MailStream& MailStream::operator=(MailStream&&) noexcept = default;

// The deadline is a point in time, not a limit per read: after a timeout of 5 seconds, a read_line
// that needs ten fills has 5 seconds for all of them together.
void MailStream::set_timeout(std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = std::chrono::milliseconds(1);
  impl_->deadline = Clock::now() + timeout;
}

void MailStream::clear_deadline() { impl_->deadline.reset(); }

awaitable<StreamResult<void>> MailStream::connect(std::string host, std::uint16_t port) {
  Impl& s = *impl_;
  if (s.deadline && Clock::now() >= *s.deadline) co_return std::unexpected(timed_out());
  std::string target = host;
  if (auto route = mail_host_map_lookup(host)) {
    target = route->address;
    if (route->port != 0) port = route->port;
  }
  auto lookup = std::make_shared<Lookup>(s.executor);
  LookupAnswer answer = co_await await_lookup(lookup, std::move(target), std::to_string(port), s.deadline);
  // A cancelled lookup is reported as timed_out too, since it also left no answer to work with.
  if (answer.kind != LookupAnswer::Kind::resolved) co_return std::unexpected(timed_out());
  if (answer.ec) co_return std::unexpected(err(StreamErrorKind::io, answer.ec.message()));
  if (answer.results.empty()) co_return std::unexpected(err(StreamErrorKind::io, "no address found for " + host));
  // Each address in turn, on a socket opened close-on-exec (Asio's own connect loop opens
  // without it).
  boost::system::error_code cec = asio::error::host_not_found;
  // The next address may need another protocol family, so each attempt closes the socket and opens
  // a new one. All attempts share one deadline, and a timeout ends the loop instead of moving on.
  // cec carries the last failure out: a refused first address and an accepting second one leave it
  // clear.
  for (const auto& entry : answer.results) {
    boost::system::error_code ignored;
    s.socket.close(ignored);
    core::open_close_on_exec(s.socket, entry.endpoint().protocol(), cec);
    if (cec) continue;
    auto connected = co_await s.bounded(s.socket.async_connect(entry.endpoint(), kTuple));
    if (!connected) {
      s.socket.close(ignored);
      co_return std::unexpected(timed_out());
    }
    std::tie(cec) = *connected;
    if (!cec) break;
  }
  if (cec) {
    boost::system::error_code ignored;
    s.socket.close(ignored);
    co_return std::unexpected(err(StreamErrorKind::io, cec.message()));
  }
  boost::system::error_code ignored;
  s.socket.set_option(tcp::no_delay(true), ignored);
  co_return StreamResult<void>{};
}

awaitable<StreamResult<void>> MailStream::start_tls(const TlsClientConfig& config, std::string server_name) {
  Impl& s = *impl_;
  if (!s.socket.is_open()) co_return std::unexpected(err(StreamErrorKind::not_connected, "not connected"));
  if (s.tls) co_return std::unexpected(err(StreamErrorKind::tls, "TLS is already running"));
  if (s.available() > 0) {
    co_return std::unexpected(err(StreamErrorKind::unexpected_data, "bytes arrived before the TLS handshake"));
  }
  // asio::ssl::context takes over the handle it is given and frees it in its destructor, so one
  // more reference is taken first; without it, config would lose its own SSL_CTX when the stream
  // goes.
  SSL_CTX_up_ref(config.native());
  s.ssl_context = std::make_unique<asio::ssl::context>(config.native());
  auto tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(s.socket, *s.ssl_context);
  if (auto prepared = config.prepare_session(tls->native_handle(), server_name); !prepared) {
    co_return std::unexpected(err(StreamErrorKind::invalid_name, prepared.error()));
  }
  auto r = co_await s.bounded(tls->async_handshake(asio::ssl::stream_base::client, kTuple));
  if (!r) co_return std::unexpected(timed_out());
  auto [ec] = *r;
  if (ec) {
    StreamError failed = err(StreamErrorKind::tls, is_end_of_stream(ec) ? "handshake: connection closed" : ec.message());
    failed.verify_result = SSL_get_verify_result(tls->native_handle());
    co_return std::unexpected(std::move(failed));
  }
  // Stored only after the handshake succeeds, so is_tls() does not report a session that was never
  // established.
  s.tls = std::move(tls);
  co_return StreamResult<void>{};
}

// Moves buffered bytes into line up to the cap and looks for the LF only in that part. With cap 5,
// "abcd" and its LF fit, while "abcde" is overlong once its fifth byte is taken, and those bytes
// are consumed. line never grows past cap, so cap - line.size() cannot wrap around.
awaitable<StreamResult<std::string>> MailStream::read_line(std::size_t cap) {
  Impl& s = *impl_;
  std::string line;
  while (true) {
    std::size_t room = cap - line.size();
    std::size_t scan = std::min(room, s.available());
    const std::uint8_t* begin = s.buffer.data() + s.head;
    const void* lf = scan > 0 ? std::memchr(begin, '\n', scan) : nullptr;
    if (lf != nullptr) {
      std::size_t n = static_cast<const std::uint8_t*>(lf) - begin + 1;
      line.append(reinterpret_cast<const char*>(begin), n);
      s.consume(n);
      co_return line;
    }
    line.append(reinterpret_cast<const char*>(begin), scan);
    s.consume(scan);
    if (line.size() >= cap) co_return std::unexpected(err(StreamErrorKind::overlong, "line too long"));
    // Reached only with an empty buffer, since leftover bytes would mean the cap was met. fill
    // knows nothing of the bytes already moved into line, so its closed is turned into truncated
    // below when line holds a part.
    auto filled = co_await s.fill();
    if (!filled) {
      if (filled.error().kind == StreamErrorKind::closed && !line.empty()) {
        co_return std::unexpected(err(StreamErrorKind::truncated, "connection closed in the middle of a line"));
      }
      co_return std::unexpected(filled.error());
    }
  }
}

awaitable<StreamResult<core::Bytes>> MailStream::read_exact(std::size_t n) {
  Impl& s = *impl_;
  std::size_t have = std::min(n, s.available());
  core::Bytes out(s.buffer.data() + s.head, s.buffer.data() + s.head + have);
  s.consume(have);
  // When have is below n the buffer has given up all it held, so read_into can go past it without
  // skipping bytes. For n = 300000 and an empty buffer the chunks are 65536, 65536, 131072 and
  // 37856 bytes.
  while (have < n) {
    // Doubling keeps the copies linear while memory stays near what actually arrived.
    const std::size_t chunk = std::min(n - have, std::max(kGrowStep, have));
    out.reserve(std::min(n, have + chunk));
    out.resize(have + chunk);
    auto got = co_await s.read_into(out.data() + have, chunk, have);
    if (!got) co_return std::unexpected(got.error());
    have += chunk;
  }
  co_return out;
}

awaitable<StreamResult<void>> MailStream::discard_exact(std::size_t n) {
  Impl& s = *impl_;
  std::size_t have = std::min(n, s.available());
  s.consume(have);
  if (have == n) co_return StreamResult<void>{};
  // For n = 100000 with 1000 bytes buffered, scratch holds 65536 bytes and the chunks are 65536
  // and 33464.
  std::vector<std::uint8_t> scratch(std::min(n - have, kGrowStep));
  while (have < n) {
    const std::size_t chunk = std::min(n - have, scratch.size());
    auto got = co_await s.read_into(scratch.data(), chunk, have);
    if (!got) co_return std::unexpected(got.error());
    have += chunk;
  }
  co_return StreamResult<void>{};
}

awaitable<StreamResult<std::size_t>> MailStream::read_some(std::span<std::uint8_t> into) {
  Impl& s = *impl_;
  if (into.empty()) co_return std::size_t{0};
  if (s.available() == 0) {
    auto filled = co_await s.fill();
    if (!filled) co_return std::unexpected(filled.error());
  }
  std::size_t n = std::min(into.size(), s.available());
  std::copy_n(s.buffer.data() + s.head, n, into.data());
  s.consume(n);
  co_return n;
}

awaitable<StreamResult<void>> MailStream::write_all(core::ByteView bytes) {
  Impl& s = *impl_;
  if (!s.socket.is_open()) co_return std::unexpected(err(StreamErrorKind::not_connected, "not connected"));
  if (bytes.empty()) co_return StreamResult<void>{};
  auto buf = asio::buffer(bytes.data(), bytes.size());
  std::optional<std::tuple<boost::system::error_code, std::size_t>> r;
  if (s.tls) {
    r = co_await s.bounded(asio::async_write(*s.tls, buf, kTuple));
  } else {
    r = co_await s.bounded(asio::async_write(s.socket, buf, kTuple));
  }
  if (!r) co_return std::unexpected(timed_out());
  auto [ec, n] = *r;
  if (ec) co_return std::unexpected(err(StreamErrorKind::io, ec.message()));
  if (n != bytes.size()) co_return std::unexpected(err(StreamErrorKind::io, "write zero"));
  co_return StreamResult<void>{};
}

std::size_t MailStream::buffered() const { return impl_->available(); }
bool MailStream::is_open() const { return impl_->socket.is_open(); }
bool MailStream::is_tls() const { return impl_->tls != nullptr; }

std::optional<core::Bytes> MailStream::peer_certificate_der() const {
  if (!impl_->tls) return std::nullopt;
  X509* cert = SSL_get1_peer_certificate(impl_->tls->native_handle());
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the output itself, so it has to go back through OPENSSL_free
  // once copied. The get1 call took a reference on the certificate, which X509_free gives up.
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return std::nullopt;
  core::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Only the socket is closed. Bytes already buffered can still be read and is_tls() keeps its
// answer, while a read or write that needs the network fails with not_connected.
void MailStream::close() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

}  // namespace pellacrest::connectors
