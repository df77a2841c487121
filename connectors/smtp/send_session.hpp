// Sending one outgoing e-mail of an account: build the message once, submit it over SMTP, then
// file exactly those bytes in the sent folder over IMAP, marked \Seen. The submission decides the
// result; the copy's fate travels beside the receipt. Also the connector's combined check.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connectors/connector_config.hpp"
#include "connectors/connector_error.hpp"
#include "connectors/imap/imap_client.hpp"
#include "connectors/smtp/message_builder.hpp"
#include "connectors/smtp/sent_copy.hpp"

namespace pellacrest::connectors {

struct SendReceipt {
  std::string channel_account_id;
  std::string key;
  std::string message_id;                       // "<key@domain>"
  std::optional<std::string> thread_reference;  // in-reply-to, else the first reference
  std::string reply_code;                       // the final reply to the text, e.g. "250"
  std::int64_t accepted_at_ms = 0;              // taken once the SMTP connection has ended
  bool operator==(const SendReceipt&) const = default;
};

struct SendResult {
  SendReceipt receipt;
  SentCopyOutcome sent_copy;
};

// The build_rfc5322_message step with the account's sender; failures are InvalidConfig.
std::expected<BuiltMessage, ConnectorError> build_outgoing_message(const OutgoingEmail& email,
                                                                   const SmtpConfig& config);

// An error means "not sent", except that the SMTP outcome it carries (connector_error_smtp_outcome)
// may say may_have_been_sent. A copy is attempted only after acceptance.
boost::asio::awaitable<std::expected<SendResult, ConnectorError>> send_email_and_file_sent(
    const ConnectorConfig& config, const OutgoingEmail& email);

// The same steps, answering the receipt alone (the channel connector's send operation).
boost::asio::awaitable<std::expected<SendReceipt, ConnectorError>> email_connector_send(
    const ConnectorConfig& config, const OutgoingEmail& email);

// Appends `message` to the account's sent folder with \Seen. Never fails: a failure is Failed.
boost::asio::awaitable<SentCopyOutcome> file_sent_copy(const ImapConfig& config, const std::string& message);

// imap_check, then (only when it succeeded) smtp_check:
// {imap ok && smtp ok, "imap: <detail>; smtp: <detail>"}.
boost::asio::awaitable<std::expected<CheckReport, ConnectorError>> email_connector_check(
    const ConnectorConfig& config);

}  // namespace pellacrest::connectors
