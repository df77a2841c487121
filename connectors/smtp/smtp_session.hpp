// SMTP sessions of one account: an authenticated connection (EHLO, STARTTLS, the pin check,
// AUTH), the NOOP check of an account's SMTP side, and the submission of one built message.
// Every failure is one SmtpOutcome; each step is bounded by the account's time-out on its own.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connectors/connector_config.hpp"
#include "connectors/connector_error.hpp"
#include "connectors/smtp/message_builder.hpp"
#include "connectors/smtp/smtp_client.hpp"
#include "connectors/smtp/smtp_outcome.hpp"

namespace pellacrest::connectors {

// The client name sent with every EHLO.
inline constexpr std::string_view kSmtpClientName = "[127.0.0.1]";

// One authenticated connection; dropping it closes the socket.
struct SmtpConnection {
  std::unique_ptr<SmtpClient> client;
  std::chrono::milliseconds step_timeout{30000};

  // QUIT under the step time-out, outcome ignored, then close.
  boost::asio::awaitable<void> end();
};

boost::asio::awaitable<std::expected<SmtpConnection, SmtpOutcome>> smtp_connect(const SmtpConfig& config);

struct SmtpCheck {
  bool ok = false;
  std::string detail;  // "smtp ok" or "smtp noop rejected"
  bool operator==(const SmtpCheck&) const = default;
};

// A refused NOOP is no error: ok is false.
boost::asio::awaitable<std::expected<SmtpCheck, ConnectorError>> smtp_check(const SmtpConfig& config);

// MAIL FROM (with SMTPUTF8 / BODY=8BITMIME as the server allows), one RCPT TO per recipient,
// DATA and the text. Answers the final reply's three-digit code on acceptance.
boost::asio::awaitable<std::expected<std::string, SmtpOutcome>> smtp_submit(const SmtpConfig& config,
                                                                         const BuiltMessage& message);

}  // namespace pellacrest::connectors
