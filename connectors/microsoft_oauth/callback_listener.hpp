// The loopback listener that brings the system browser back after a sign-in: waiting for the
// browser's connection on one or two listeners, reading its request head (bounded in bytes
// and time), and writing a minimal HTTP/1.1 answer. Shared by every loopback sign-in flow.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pellacrest::connectors {

inline constexpr std::size_t kCallbackReadChunk = 1024;
inline constexpr std::size_t kCallbackHeadLimit = 8192;
inline constexpr std::chrono::seconds kCallbackHeadTime{5};

inline constexpr std::chrono::milliseconds kAcceptRetryPause{50};

struct AcceptedCallback {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

struct CallbackAcceptError {
  boost::system::error_code code;  // empty for "no callback listener"
  std::string text;
};

// Waits on the first two listeners at once (polled in a random order each time so a busy one
// cannot starve the other). The first accept, or accept failure, ends the wait; the error
// carries the I/O error and its text ("no callback listener" for an empty set). Accepted
// sockets are marked close-on-exec.
boost::asio::awaitable<std::expected<AcceptedCallback, CallbackAcceptError>> oauth_wait_callback(
    std::span<boost::asio::ip::tcp::acceptor> listeners);

// Accept failures that leave the connection queued (out of descriptors, buffers or memory):
// the caller pauses kAcceptRetryPause and waits again instead of giving up.
bool accept_error_passes(const boost::system::error_code& code);

// Reads 1024-byte pieces until CR LF CR LF, 8192 bytes or the peer's end, within 5 s; answers
// the head as UTF-8 (invalid sequences replaced), or nothing for a silent, broken or empty
// connection.
boost::asio::awaitable<std::optional<std::string>> oauth_accept_callback(boost::asio::ip::tcp::socket& connection);

// "HTTP/1.1 <status>", Content-Type text/html; charset=utf-8, Cache-Control: no-store, the
// extra header lines (each ending with CR LF), Content-Length, Connection: close, the body;
// then the sending side is shut down. Failures are ignored.
boost::asio::awaitable<void> http_status_line_write(boost::asio::ip::tcp::socket& connection, std::string_view status,
                                                    std::string_view extra_headers, std::string_view body);

// The bytes http_status_line_write sends.
std::string http_status_answer(std::string_view status, std::string_view extra_headers, std::string_view body);

}  // namespace pellacrest::connectors
