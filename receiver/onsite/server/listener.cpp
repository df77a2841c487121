// Everything of the on-site server that needs Asio, OpenSSL's stream or Beast, kept in this one
// file: the shutdown watch, the TLS and TCP byte streams, the TLS configuration, the listener,
// the accept loop, the connection task with Beast's request parser fed from the byte stream,
// and the maintenance tick.
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/ascii.hpp"
#include "core/asio_descriptors.hpp"
#include "receiver/onsite/server/server.hpp"

namespace pellacrest::receiver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// ---- shutdown watch ----

namespace detail {
// Waiters are completion handlers kept under the mutex: whoever takes one out (the wake or the
// waiter's own cancellation) posts it to the waiter's executor, so it completes exactly once.
struct WatchState {
  struct Waiter {
    asio::any_io_executor executor;
    std::move_only_function<void()> resume;
  };
  std::mutex mutex;
  // Both flags are read and written under the mutex and are not set back, so a wait begun after
  // the event completes at once.
  bool raised = false;
  bool sender_gone = false;
  // Ids are not reused, so a late cancellation cannot hit a newer waiter.
  std::uint64_t next_id = 1;                   // guarded by mutex
  std::map<std::uint64_t, Waiter> waiters;     // guarded by mutex

  // Posting rather than calling keeps the handler off the caller's stack and runs it on the
  // waiter's own executor.
  static void resume(Waiter w) { asio::post(w.executor, std::move(w.resume)); }

  // Sets one of the two flags and takes out the waiters in the same locked step, then posts them
  // after the lock is released. A wait that starts later sees the flag instead.
  void wake(bool raise) {
    std::map<std::uint64_t, Waiter> woken;
    {
      std::lock_guard lock(mutex);
      (raise ? raised : sender_gone) = true;
      woken.swap(waiters);
    }
    for (auto& [id, w] : woken) resume(std::move(w));
  }

  void cancel(std::uint64_t id) {
    std::optional<Waiter> w;
    {
      std::lock_guard lock(mutex);
      auto it = waiters.find(id);
      // A missing id means that wake took the waiter first and has resumed it, so there is nothing
      // left to do.
      if (it == waiters.end()) return;
      w = std::move(it->second);
      waiters.erase(it);
    }
    resume(std::move(*w));
  }
};
}  // namespace detail

// Tells only of an explicit raise; a signal that was merely destroyed ends waits but leaves this
// false.
bool ShutdownWatch::raised() const {
  std::lock_guard lock(state_->mutex);
  return state_->raised;
}

// A plain async operation rather than a task on a strand of its own: a cancelled co_spawn
// across executors can touch its freed cancellation handler (Boost 1.81).
core::Task<void> ShutdownWatch::wait() const {
  auto executor = co_await asio::this_coro::executor;
  auto initiation = [state = state_, executor](auto handler) {
    // The executor and the cancellation slot must be read from the handler before it is moved into
    // the waiter below.
    auto on = asio::get_associated_executor(handler, executor);
    auto slot = asio::get_associated_cancellation_slot(handler);
    detail::WatchState::Waiter waiter{on, [h = std::move(handler)]() mutable { std::move(h)(); }};
    // The flag check and the insertion share one lock. Were it released between them, a wake could
    // slip in and leave this waiter in the map with nobody to resume it.
    std::unique_lock lock(state->mutex);
    if (state->raised || state->sender_gone) {
      lock.unlock();
      detail::WatchState::resume(std::move(waiter));
      return;
    }
    // The slot is set before the waiter can be woken, so its resumption never meets it half-set.
    const std::uint64_t id = state->next_id++;
    if (slot.is_connected()) {
      // The weak pointer keeps a cancellation handler from prolonging the state's life. The
      // completion carries no error, so a cancelled wait and a woken one resume the handler in the
      // same way.
      slot.assign([weak = std::weak_ptr<detail::WatchState>(state), id](asio::cancellation_type) {
        if (auto s = weak.lock()) s->cancel(id);
      });
    }
    state->waiters.emplace(id, std::move(waiter));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
}

ShutdownSignal::ShutdownSignal() : state_(std::make_shared<detail::WatchState>()) {}

// Dropping the signal also ends the waits. The server tasks rely on this: each holds a signal
// whose destruction tells the watcher that the task is over. A moved-from signal has no state and
// wakes nobody.
ShutdownSignal::~ShutdownSignal() {
  if (state_) state_->wake(false);
}

ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&& other) noexcept {
  if (this != &other) {
    // The state being replaced loses its sender here, so its waiters are released just as in the
    // destructor.
    if (state_) state_->wake(false);
    state_ = std::move(other.state_);
  }
  return *this;
}

// Needs a signal that has not been moved from, since the state is used without a null check.
void ShutdownSignal::raise() { state_->wake(true); }

ShutdownWatch ShutdownSignal::watch() const { return ShutdownWatch(state_); }

// ---- byte streams ----

namespace {

// Returns at the given time, or earlier when the wait is cancelled; as_tuple delivers the timer's
// error as a value, which is dropped.
core::Task<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Ends the sending side first, then closes. Errors land in ec and are ignored, so a call on an
// already closed socket has no effect; the streams depend on that, as their destructors close
// again after close().
void close_socket(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  ~TcpStream() override { close_socket(socket_); }
  core::Task<std::size_t> read_some(std::span<std::uint8_t> out) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    // End of stream and failure both become 0, which callers take as the end of the connection.
    co_return ec ? 0 : n;
  }
  core::Task<bool> write_all(core::ByteView data) override {
    // async_write keeps going until the whole buffer is sent or an error occurs, so the count adds
    // nothing to the error code.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  void close() override { close_socket(socket_); }

 private:
  tcp::socket socket_;
};

}  // namespace

// Owns the SSL_CTX shared by the connections. The pointer is null when OpenSSL could not create
// the context, which onsite_tls_config checks before handing the object out.
class OnsiteTlsConfig {
 public:
  struct Free {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  std::unique_ptr<SSL_CTX, Free> context{SSL_CTX_new(TLS_server_method())};
};

namespace {

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE once a peer has gone; this one
// sends with MSG_NOSIGNAL, so a phone closing mid-answer ends its connection, not the program.
// Reads, controls and the descriptor handling are the socket BIO's own; its puts is left out,
// as it writes with write() itself.
int send_no_signal(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  BIO_clear_retry_flags(bio);
  errno = 0;
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error answer WANT_WRITE, on which settle waits for the
  // socket. Without it a merely full send buffer would count as a broken connection.
  if (n < 0 && BIO_sock_should_retry(-1)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

const BIO_METHOD* socket_bio_method() {
  // Built once on first use and kept for the life of the program. A failed build is remembered as
  // null too, and then every TlsStream is left without an SSL object.
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "onsite socket");
    if (m == nullptr || BIO_meth_set_write(m, send_no_signal) != 1 ||
        BIO_meth_set_read(m, BIO_meth_get_read(socket)) != 1 || BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)) != 1 ||
        BIO_meth_set_create(m, BIO_meth_get_create(socket)) != 1 ||
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket)) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// TLS straight over the descriptor: OpenSSL reads and writes the socket itself and the socket
// is only waited on. Asio's TLS stream holds two 17 KiB buffers and a BIO pair per connection
// for as long as it lives; here a quiet phone holds its SSL state and little else (the read
// waits for the socket before OpenSSL takes a record buffer, and released buffers go back).
// Every call comes from the connection's strand, so OpenSSL never sees two threads.
class TlsStream final : public ByteStream {
 public:
  // When a step fails, ssl_ is left null instead of throwing. settle answers 0 for that, so the
  // handshake reports false and the connection ends there.
  TlsStream(tcp::socket socket, SSL_CTX* context) : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    boost::system::error_code ec;
    // OpenSSL calls the descriptor directly, so it must get "would block" back; a blocking socket
    // would hold up the whole thread.
    socket_.non_blocking(true, ec);
    const BIO_METHOD* method = socket_bio_method();
    BIO* bio = ssl_ && !ec && method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
      ssl_.reset();
      return;
    }
    // BIO_NOCLOSE leaves socket_ as the sole owner of the descriptor; otherwise freeing the SSL
    // object would close it as well.
    BIO_set_fd(bio, socket_.native_handle(), BIO_NOCLOSE);
    // One BIO serves both directions, and the SSL object takes over its single reference.
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_accept_state(ssl_.get());
    SSL_set_read_ahead(ssl_.get(), 1);  // one receive for what is there, not two per record
  }
  ~TlsStream() override { close(); }
  core::Task<bool> handshake() {
    const int r = co_await settle([this] { return SSL_do_handshake(ssl_.get()); }, false);
    co_return r > 0;
  }
  core::Task<std::size_t> read_some(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    // The socket is waited on first only if OpenSSL holds nothing, neither decrypted bytes nor,
    // owing to read-ahead, received but unprocessed ones. Such bytes have already left the socket,
    // so waiting for it to become readable could stall although data is at hand.
    const int r = co_await settle([&] { return SSL_read_ex(ssl_.get(), out.data(), out.size(), &got); },
                                  ssl_ && SSL_pending(ssl_.get()) == 0 && SSL_has_pending(ssl_.get()) == 0);
    co_return r > 0 ? got : 0;
  }
  core::Task<bool> write_all(core::ByteView data) override {
    // A write may take just part of the data. Of 20000 bytes, one that takes 16384 moves done to
    // 16384, and the next round offers the remaining 3616. Empty data returns true without calling
    // OpenSSL.
    for (std::size_t done = 0; done < data.size();) {
      std::size_t wrote = 0;
      // done does not change while settle runs, so a retry repeats the same write, as OpenSSL
      // demands after WANT_WRITE or WANT_READ.
      const int r = co_await settle(
          [&] { return SSL_write_ex(ssl_.get(), data.data() + done, data.size() - done, &wrote); }, false);
      if (r <= 0) co_return false;
      done += wrote;
    }
    co_return true;
  }
  void close() override {
    // Set before the socket closes, so that a suspended settle stops when it resumes and does not
    // use a descriptor number the system may have given to something else.
    closed_ = true;
    close_socket(socket_);
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  core::Task<bool> wait(tcp::socket::wait_type what) {
    auto [ec] = co_await socket_.async_wait(what, asio::as_tuple(asio::use_awaitable));
    // close() may have run while this was suspended, so a successful wait alone does not show that
    // the socket is still open.
    co_return !ec && !closed_;
  }
  // Runs `op` until it succeeds, waiting on the socket whenever OpenSSL asks; 0 or less when
  // the connection failed, ended or was closed. The descriptor is never touched once closed.
  template <typename Op>
  core::Task<int> settle(Op op, bool wait_first) {
    for (;;) {
      if (closed_ || !ssl_) co_return 0;
      if (wait_first && !co_await wait(tcp::socket::wait_read)) co_return 0;
      // SSL_get_error also looks at the thread's error queue, where an entry left by another
      // connection would turn a plain retry into a failure.
      ERR_clear_error();
      const int r = op();
      if (r > 0) co_return r;
      switch (SSL_get_error(ssl_.get(), r)) {
        case SSL_ERROR_WANT_READ:
          wait_first = true;
          break;
        case SSL_ERROR_WANT_WRITE:
          if (!co_await wait(tcp::socket::wait_write)) co_return 0;
          // Cleared so that the operation runs again straight away. A read that first had to send
          // something would otherwise go on to wait for input the peer may not send yet.
          wait_first = false;
          break;
        default:
          ERR_clear_error();
          co_return 0;
      }
    }
  }

  tcp::socket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool closed_ = false;
};

// Reports the oldest queued error, usually the root cause, and empties the queue so the rest
// cannot show up in a later message.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// Builds the server context from one DER certificate and its PKCS#8 key. A failing step returns
// the OpenSSL text, and the half-built context is freed with config.
std::expected<std::shared_ptr<OnsiteTlsConfig>, std::string> onsite_tls_config(core::ByteView cert_der,
                                                                             core::ByteView key_pkcs8) {
  auto config = std::make_shared<OnsiteTlsConfig>();
  SSL_CTX* ctx = config->context.get();
  auto fail = [](std::string what) { return std::unexpected("tls config failed: " + what); };
  if (ctx == nullptr) return fail(openssl_error_text());
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return fail(openssl_error_text());
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Buffers go back once drained; writes retried from where a partial write stopped.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Clients are not asked for a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(cert_der.size()), cert_der.data()) != 1)
    return fail(openssl_error_text());
  // The decoder advances the pointer it is given, so it gets a copy.
  const unsigned char* p = key_pkcs8.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_pkcs8.size()));
  EVP_PKEY* key = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return fail(openssl_error_text());
  // The context takes its own reference to the key, so the local one is released whether or not
  // this worked, before the result is looked at.
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1) return fail(openssl_error_text());
  // Makes a key that does not fit the certificate an error of this call rather than of the
  // handshakes.
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(openssl_error_text());
  return config;
}

// ---- listener ----

class OnsiteListener {
 public:
  explicit OnsiteListener(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  // The port really bound, which differs from the requested one when that was 0.
  std::uint16_t port = 0;
};

std::expected<std::shared_ptr<OnsiteListener>, std::string> onsite_bind(core::Runtime& runtime,
                                                                       std::string_view address, std::uint16_t port) {
  boost::system::error_code ec;
  // Accepts literal addresses only; a host name is an error, not a lookup.
  const auto ip = asio::ip::make_address(std::string(address), ec);
  const std::string shown = std::string(address) + ":" + std::to_string(port);
  if (ec) return std::unexpected("onsite bind " + shown + " failed: " + ec.message());
  auto listener = std::make_shared<OnsiteListener>(runtime.io());
  auto& acceptor = listener->acceptor;
  const tcp::endpoint endpoint(ip, port);
  core::open_close_on_exec(acceptor, endpoint.protocol(), ec);
  // From here each step runs only while ec is clear, so the first error survives to the checks
  // below. Reusing the address lets a restart bind while old connections are still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec == asio::error::address_in_use) return std::unexpected("port_in_use:" + std::to_string(port));
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // With address reuse on, a conflict may surface only at listen, so it is tested again and gives
  // the same text, such as "port_in_use:8443".
  if (ec == asio::error::address_in_use) return std::unexpected("port_in_use:" + std::to_string(port));
  if (ec) return std::unexpected("onsite bind " + shown + " failed: " + ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected("local_addr failed: " + ec.message());
  listener->port = local.port();
  return listener;
}

std::uint16_t onsite_listener_port(const OnsiteListener& listener) { return listener.port; }

// ---- one connection ----

namespace {

using Parser = http::request_parser<http::buffer_body>;
constexpr std::size_t kReadChunk = 8192;

// Some bytes before the deadline; 0 when the stream ended or the deadline passed first.
core::Task<std::size_t> read_before(ByteStream& stream, std::span<std::uint8_t> out, Clock::time_point deadline,
                                    bool& timed_out) {
  // The first to finish cancels the other. A read that returns 0 still wins as index 0 and leaves
  // timed_out alone, which is how callers tell an ended stream from a passed deadline.
  auto result = co_await (stream.read_some(out) || sleep_until(deadline));
  if (result.index() == 1) {
    timed_out = true;
    co_return 0;
  }
  co_return std::get<0>(result);
}

// Reads the rest of the body to its end, keeping at most `limit` bytes.
core::Task<BodyRead> read_body_to_end(Parser& parser, std::string& buffer, ByteStream& stream,
                                      std::chrono::milliseconds timeout, std::size_t limit, bool expect_continue) {
  BodyRead out;
  // A client that asked to wait for the go-ahead gets it once the body is wanted.
  if (expect_continue && buffer.empty() && !parser.is_done() &&
      !co_await stream.write_all(core::as_bytes("HTTP/1.1 100 Continue\r\n\r\n"))) {
    out.outcome = BodyRead::Outcome::failed;
    co_return out;
  }
  // One deadline covers the whole body, so a sender trickling bytes cannot extend it.
  const auto deadline = Clock::now() + timeout;
  std::array<std::uint8_t, kReadChunk> chunk{};
  std::array<std::uint8_t, kReadChunk> incoming{};
  while (!parser.is_done()) {
    if (!buffer.empty()) {
      auto& body = parser.get().body();
      // The parser writes decoded bytes to chunk and lowers size to the room left: 8092 remaining
      // of 8192 means 100 were produced. That can differ from used, which also counts
      // chunked-encoding framing.
      body.data = chunk.data();
      body.size = chunk.size();
      body.more = true;
      boost::beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(buffer), ec);
      buffer.erase(0, used);
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (got > 0) {
        // With a limit of 1000 and 900 bytes kept, 200 more make 1100: the kept bytes are dropped
        // and over_limit stays set, so later small pieces are not appended. Reading still goes on
        // to the end, which leaves the connection fit for another request.
        if (!out.over_limit && out.bytes.size() + got <= limit) {
          out.bytes.append(reinterpret_cast<const char*>(chunk.data()), got);
        } else {
          out.over_limit = true;
          out.bytes.clear();
        }
      }
      // A full chunk is not a failure; the next round offers it empty again.
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        out.outcome = BodyRead::Outcome::failed;
        co_return out;
      }
      // After progress the parser gets another turn before the socket is read, since it may be
      // done or have more buffered. Waiting for bytes at that point could run into the deadline
      // for nothing.
      if (used > 0 || got > 0) continue;
    }
    bool timed_out = false;
    const std::size_t n = co_await read_before(stream, incoming, deadline, timed_out);
    if (n == 0) {
      out.outcome = timed_out ? BodyRead::Outcome::timed_out : BodyRead::Outcome::failed;
      co_return out;
    }
    buffer.append(reinterpret_cast<const char*>(incoming.data()), n);
  }
  co_return out;
}

bool answer_says_close(const HttpAnswer& answer) {
  for (const auto& [name, value] : answer.headers) {
    if (core::iequals_ascii(name, "connection") && core::icontains_ascii(value, "close")) return true;
  }
  return false;
}

// HTTP allows no body with 1xx, 204 and 304 answers; one sent anyway would be read as the start of
// the next answer.
bool has_body(int status) { return !(status < 200 || status == 204 || status == 304); }

// Serves requests one after another on the same stream. Returning drops this task's hold on it,
// and the connection closes once no one else holds it. buffer lives outside the loop because a
// read may bring in the start of the next request.
core::Task<void> serve_http(std::shared_ptr<ByteStream> stream, std::string ip,
                            std::shared_ptr<OnsiteServerContext> ctx) {
  std::string buffer;
  std::array<std::uint8_t, kReadChunk> incoming{};
  for (;;) {
    Parser parser;
    parser.body_limit(boost::none);  // bounded by the body time-out instead
    // Starts anew for each request, so it also bounds how long a kept-alive connection may sit
    // idle.
    const auto deadline = Clock::now() + std::chrono::milliseconds(ctx->header_read_timeout_ms);
    for (;;) {
      if (!buffer.empty()) {
        boost::beast::error_code ec;
        const std::size_t used = parser.put(asio::buffer(buffer), ec);
        buffer.erase(0, used);
        // The parser stops after the header, so body bytes from the same read remain in buffer for
        // read_body.
        if (parser.is_header_done()) break;
        if (ec && ec != http::error::need_more) co_return;
      }
      bool timed_out = false;
      const std::size_t n = co_await read_before(*stream, incoming, deadline, timed_out);
      if (n == 0) co_return;
      buffer.append(reinterpret_cast<const char*>(incoming.data()), n);
    }

    auto& message = parser.get();
    OnsiteRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(core::ascii_lower(field.name_string()), std::string(field.value()));
    }
    const bool keep_alive = message.keep_alive();
    const bool head = request.method == "HEAD";
    // Copied because request is moved into the service, while the hand-off still needs the target
    // afterwards.
    const std::string target = request.target;
    const auto body_timeout = std::chrono::milliseconds(ctx->body_read_timeout_ms);
    const auto expect = message.find(http::field::expect);
    const bool expect_continue =
        message.version() >= 11 && expect != message.end() && core::iequals_ascii(expect->value(), "100-continue");
    // Holds parser and buffer by reference, so the service must finish with it before it returns;
    // both change or go away after that.
    request.read_body = [&parser, &buffer, stream, body_timeout, expect_continue](std::size_t limit) {
      return read_body_to_end(parser, buffer, *stream, body_timeout, limit, expect_continue);
    };

    ServiceAnswer served = co_await onsite_http_service(ctx, std::move(request), ip);
    if (served.drop) co_return;
    std::string wire = answer_head(served.answer);
    if (!head && has_body(served.answer.status)) wire += served.answer.body;
    // Head and body go out in a single write. A HEAD request gets the head alone.
    if (!co_await stream->write_all(core::as_bytes(wire))) co_return;

    if (served.upgrade_permit) {
      if (ctx->services && ctx->services->ws_upgrade) {
        // The shared stream keeps the connection open after this task returns, and buffer passes
        // on bytes the client sent right after its upgrade request. The hand-off also carries its
        // own permit and the shutdown watch, because the race in onsite_serve_connection no longer
        // covers it.
        WsHandoff handoff{stream, std::move(buffer), target, ip, ctx->shutdown, std::move(*served.upgrade_permit)};
        ctx->services->ws_upgrade(std::move(handoff));
      }
      co_return;
    }
    // A body left unread would be taken for the next request.
    if (!keep_alive || served.close || !parser.is_done() || answer_says_close(served.answer)) co_return;
  }
}

// Without a TLS configuration the socket is served as plain TCP. With one, the handshake must
// succeed before its deadline; otherwise the stream is destroyed, closing the socket with no HTTP
// answer.
core::Task<void> connection_work(tcp::socket socket, std::string ip, std::shared_ptr<OnsiteTlsConfig> tls,
                                 std::shared_ptr<OnsiteServerContext> ctx) {
  std::shared_ptr<ByteStream> stream;
  if (tls) {
    auto secured = std::make_shared<TlsStream>(std::move(socket), tls->context.get());
    const auto deadline = Clock::now() + std::chrono::milliseconds(ctx->tls_handshake_timeout_ms);
    auto result = co_await (secured->handshake() || sleep_until(deadline));
    if (result.index() != 0 || !std::get<0>(result)) co_return;
    stream = std::move(secured);
  } else {
    stream = std::make_shared<TcpStream>(std::move(socket));
  }
  co_await serve_http(std::move(stream), std::move(ip), std::move(ctx));
}

core::Task<void> onsite_serve_connection(tcp::socket socket, std::string ip, ConnectionPermit permit,
                                         std::shared_ptr<OnsiteTlsConfig> tls,
                                         std::shared_ptr<OnsiteServerContext> ctx) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const ShutdownWatch shutdown = ctx->shutdown;
  try {
    // Shutdown finishing first cancels the work wherever it is suspended. An exception ends this
    // connection alone.
    co_await (connection_work(std::move(socket), std::move(ip), std::move(tls), ctx) || shutdown.wait());
  } catch (...) {
  }
  (void)permit;  // released as the task ends
}

// ---- server tasks ----

core::Task<void> onsite_accept_loop(std::shared_ptr<OnsiteListener> listener, std::shared_ptr<OnsiteTlsConfig> tls,
                                    std::shared_ptr<OnsiteServerContext> ctx, ShutdownSignal done) {
  const ShutdownWatch shutdown = ctx->shutdown;
  try {
    for (;;) {
      auto next = co_await (core::accept_close_on_exec(listener->acceptor) || shutdown.wait());
      if (next.index() == 1) break;
      auto [ec, socket] = std::move(std::get<0>(next));
      if (ec) {
        // An accept error such as running out of descriptors would likely repeat at once, so the
        // short pause keeps the loop from spinning while still heeding shutdown.
        auto pause = co_await (sleep_until(Clock::now() + std::chrono::milliseconds(50)) || shutdown.wait());
        if (pause.index() == 1) break;
        continue;
      }
      boost::system::error_code addr_ec;
      const auto remote = socket.remote_endpoint(addr_ec);
      if (addr_ec) continue;
      // The permit is taken before the task is spawned and moves into it, so the connection counts
      // against the limits from here until its task ends.
      auto permit = admit_connection(ctx, remote.address().to_string(), 0);
      if (!permit) {
        // Over a limit: closed without a byte read or written.
        socket.close(addr_ec);
        continue;
      }
      // A strand per connection lets connections run in parallel while the steps of one stay in
      // sequence, as TlsStream requires.
      asio::co_spawn(asio::make_strand(listener->acceptor.get_executor()),
                     onsite_serve_connection(std::move(socket), remote.address().to_string(), std::move(*permit), tls,
                                             ctx),
                     [](std::exception_ptr) {});
    }
  } catch (...) {
  }
  boost::system::error_code ec;
  // Closed before done is destroyed with the coroutine, so whoever waits for this loop to end
  // finds the listening socket closed.
  listener->acceptor.close(ec);
  (void)done;
}

core::Task<void> onsite_maintenance_tick(std::shared_ptr<OnsiteServerContext> ctx, ShutdownSignal done) {
  const ShutdownWatch shutdown = ctx->shutdown;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
      if (shutdown.raised()) break;
      try {
        if (ctx->services && ctx->services->tick) ctx->services->tick();
      } catch (...) {
      }
      // Counted from the previous due time, not from now, so ticks do not drift: one taking 300 ms
      // is followed by a 700 ms wait. After one of 2.5 s the next times have already passed, and
      // the missed ticks follow without a pause.
      next += std::chrono::seconds(1);
      timer.expires_at(next);
      auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || shutdown.wait());
      if (woke.index() == 1) break;
    }
  } catch (...) {
  }
  (void)done;
}

}  // namespace

OnsiteServerTasks onsite_server_spawn(core::Runtime& runtime, std::shared_ptr<OnsiteListener> listener,
                                      std::shared_ptr<OnsiteTlsConfig> tls,
                                      std::shared_ptr<OnsiteServerContext> context) {
  ShutdownSignal tick_done, accept_done;
  // The watches must be taken before the signals are moved into the tasks. Each completes when its
  // task's frame, and the signal in it, is destroyed.
  OnsiteServerTasks tasks{tick_done.watch(), accept_done.watch()};
  asio::co_spawn(asio::make_strand(runtime.io()), onsite_maintenance_tick(context, std::move(tick_done)),
                 [](std::exception_ptr) {});
  asio::co_spawn(asio::make_strand(runtime.io()),
                 onsite_accept_loop(std::move(listener), std::move(tls), std::move(context), std::move(accept_done)),
                 [](std::exception_ptr) {});
  return tasks;
}

// True when the watched task ended in time, false when the timeout came first; the task itself is
// not stopped by that.
core::Task<bool> wait_for_end(ShutdownWatch done, std::chrono::milliseconds timeout) {
  auto result = co_await (done.wait() || sleep_until(Clock::now() + timeout));
  co_return result.index() == 0;
}

}  // namespace pellacrest::receiver
