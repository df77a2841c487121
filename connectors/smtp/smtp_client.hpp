// Our SMTP client: commands and replies over one connection, whatever carries the bytes.
// The transport is an interface so that the same client runs over the shared plain/TLS stream
// and over scripted transports in tests. Failures are SmtpFailure values for classification.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/smtp/smtp_outcome.hpp"
#include "connectors/smtp/smtp_reply.hpp"

namespace pellacrest::connectors {

template <class T>
using SmtpResult = std::expected<T, SmtpFailure>;

// The byte carrier under the client.
class SmtpTransport {
 public:
  virtual ~SmtpTransport() = default;
  // Reads what is available (at least one byte); 0 means the server closed the connection.
  virtual boost::asio::awaitable<SmtpResult<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
  virtual boost::asio::awaitable<SmtpResult<void>> write_all(std::string_view bytes) = 0;
  // Runs the TLS handshake on this connection (after STARTTLS); failures are kind tls.
  virtual boost::asio::awaitable<SmtpResult<void>> start_tls() = 0;
  // DER of the server's end-entity certificate; empty without TLS or certificate.
  virtual std::vector<std::uint8_t> peer_certificate_der() const = 0;
  // Closes the socket at once; pending operations complete with an error. Safe to repeat.
  virtual void close() = 0;
  // Every following operation must end within `limit` from now (0 counts as 1 ms); once it has
  // passed they fail as io with timed_out set, and the connection is unusable.
  virtual void set_timeout(std::chrono::milliseconds limit) = 0;
};

struct SmtpAuth {
  enum class Kind { password, xoauth2 };
  Kind kind = Kind::password;
  std::string username;
  std::string secret;  // password or access token; never logged
};

class SmtpClient {
 public:
  explicit SmtpClient(std::unique_ptr<SmtpTransport> transport);

  // The 220 greeting; a 4xx/5xx greeting is a reply failure.
  boost::asio::awaitable<SmtpResult<SmtpReply>> read_greeting();
  // EHLO; the capabilities are replaced by the new answer's.
  boost::asio::awaitable<SmtpResult<void>> ehlo(std::string_view client_name);
  // STARTTLS, the handshake and EHLO again. Bytes that arrived after the 220 reply are
  // refused (they were not protected) and the capabilities of the plain session are dropped.
  boost::asio::awaitable<SmtpResult<void>> starttls(std::string_view client_name);
  // XOAUTH2 for tokens; PLAIN, then LOGIN for passwords; the first one the server announces.
  // When it announces none, nothing is sent and the failure is client_refused.
  boost::asio::awaitable<SmtpResult<void>> authenticate(const SmtpAuth& auth);
  // Only a 2xx reply accepts; a 1xx or 3xx (a stale 354 queued by a broken server) is malformed.
  boost::asio::awaitable<SmtpResult<SmtpReply>> mail_from(std::string_view reverse_path,
                                                          const std::vector<std::string>& params);
  boost::asio::awaitable<SmtpResult<SmtpReply>> rcpt_to(std::string_view recipient);
  // Any positive reply is returned (the caller wants 354); 4xx/5xx are failures.
  boost::asio::awaitable<SmtpResult<SmtpReply>> data();
  // The message, dot-stuffed and ended by the end-of-data line; answers the final reply.
  // When the text could not be written whole, the failure has text_incomplete set, and is the
  // server's 4xx/5xx reply when one had arrived.
  boost::asio::awaitable<SmtpResult<SmtpReply>> send_message(std::string_view message);
  boost::asio::awaitable<SmtpResult<SmtpReply>> noop();
  boost::asio::awaitable<SmtpResult<SmtpReply>> quit();

  const SmtpCapabilities& capabilities() const { return caps_; }
  SmtpTransport& transport() { return *transport_; }
  void close() { transport_->close(); }

 private:
  boost::asio::awaitable<SmtpResult<SmtpReply>> read_reply();
  boost::asio::awaitable<SmtpResult<SmtpReply>> command(std::string_view line);

  std::unique_ptr<SmtpTransport> transport_;
  std::string buffer_;
  SmtpReplyReader reader_;  // where the reply being read stands in buffer_
  SmtpCapabilities caps_;
};

// Dot-stuffing and the end-of-data line for a message text.
std::string smtp_dot_stuff(std::string_view message);

}  // namespace pellacrest::connectors
