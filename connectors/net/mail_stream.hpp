// One TCP connection to a mail server (IMAP or SMTP), plain or TLS, behind one type: connect
// to each resolved address in turn, implicit TLS or a later STARTTLS upgrade, a buffered
// reader (line with a cap, exact count, or what is there) and whole writes, all under a deadline.
//
// Usage (inside a coroutine; a stream is used by one coroutine at a time):
//   MailStream s(co_await boost::asio::this_coro::executor);
//   s.set_timeout(step);                        // deadline = now + step for what follows
//   if (auto r = co_await s.connect(host, port); !r) ...;   // resolve + connect, TCP no-delay
//   auto cfg = tls_client_config(extra_ca, host);           // connectors/tls/tls_config.hpp
//   co_await s.start_tls(*cfg, host);           // implicit TLS: right after connect;
//                                               // STARTTLS: after the server's go-ahead reply
//   auto line = co_await s.read_line(cap);      // bytes up to and including LF
// Every operation fails with StreamErrorKind::timed_out once the deadline has passed; the
// stream is then unusable (the pending I/O was abandoned) and should be dropped. Dropping the
// stream, or close(), closes the socket. Run the owning coroutine on one strand (or a
// single-threaded io_context): the stream itself holds no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/bytes.hpp"

namespace pellacrest::connectors {

class TlsClientConfig;

enum class StreamErrorKind : std::uint8_t {
  timed_out,        // the deadline passed; text "timed out"
  closed,           // the peer closed the connection before any byte of the wanted unit
  truncated,        // the peer closed in the middle of a line or of an exact read
  overlong,         // read_line met its cap before a LF
  io,               // resolver, connect, read or write failure; text is the system message
  tls,              // TLS set-up or handshake failure; text is OpenSSL's wording
                    // (for example "certificate verify failed (SSL routines)")
  invalid_name,     // start_tls: the server name is neither a DNS name nor an IP address
  unexpected_data,  // start_tls: bytes were already buffered (they arrived unprotected)
  not_connected,    // used before connect, or after close
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::io;
  std::string text;
  // A failed handshake's X509 verify result (X509_V_OK, 0, when no certificate was refused),
  // so callers can tell why a certificate was refused without reading the text.
  long verify_result = 0;
};

template <class T>
using StreamResult = std::expected<T, StreamError>;

class MailStream {
 public:
  // Reads are done in chunks of this many bytes into the stream's buffer.
  static constexpr std::size_t kReadChunk = 8192;

  explicit MailStream(boost::asio::any_io_executor executor);
  ~MailStream();
  MailStream(MailStream&&) noexcept;
  MailStream& operator=(MailStream&&) noexcept;
  MailStream(const MailStream&) = delete;
  MailStream& operator=(const MailStream&) = delete;

  // Sets the deadline of the following operations to now + timeout (0 counts as 1 ms).
  void set_timeout(std::chrono::milliseconds timeout);
  // No deadline for the following operations.
  void clear_deadline();

  // Resolves host and connects to its addresses in turn until one accepts; the error of the
  // last attempt (or of the resolver, or "no address" for an empty answer) is kind io.
  boost::asio::awaitable<StreamResult<void>> connect(std::string host, std::uint16_t port);

  // TLS client handshake over the connected stream with config, verifying server_name as the
  // config says. Refuses (unexpected_data) when the buffer already holds bytes, so nothing that
  // arrived before the handshake is ever read as protected. Only once per stream.
  boost::asio::awaitable<StreamResult<void>> start_tls(const TlsClientConfig& config, std::string server_name);

  // The next line, its LF included, at most cap bytes counted with the LF. No LF within cap
  // bytes: overlong. The peer closes with an empty line pending: closed; with a partial one:
  // truncated. The bytes are returned as they came (no decoding).
  boost::asio::awaitable<StreamResult<std::string>> read_line(std::size_t cap);

  // Exactly n bytes (buffered bytes first). The peer closes first: truncated (closed if none).
  // The result grows as bytes arrive, so an announced size costs nothing until it is sent.
  boost::asio::awaitable<StreamResult<core::Bytes>> read_exact(std::size_t n);
  // Reads and drops exactly n bytes through a small scratch buffer; errors as read_exact.
  boost::asio::awaitable<StreamResult<void>> discard_exact(std::size_t n);

  // Up to into.size() bytes (at least one): buffered bytes first, else one read. Peer closed: closed.
  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<std::uint8_t> into);

  // Writes every byte (partial writes are continued). The bytes must stay alive until the
  // operation completes.
  boost::asio::awaitable<StreamResult<void>> write_all(core::ByteView bytes);

  // Bytes received but not yet handed out.
  std::size_t buffered() const;
  bool is_open() const;
  bool is_tls() const;
  // DER of the server's end-entity certificate, when TLS is up and the server sent one.
  std::optional<core::Bytes> peer_certificate_der() const;
  // Closes the socket at once (no TLS close_notify). Safe to repeat.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellacrest::connectors
