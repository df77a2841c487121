/*
 * Carries one send from building to filing: the finished message goes to SMTP, and once it is
 * accepted the same bytes are offered to the IMAP account. Build and submission failures return as
 * ConnectorError and end the send. Trouble while filing becomes a SentCopyOutcome value instead,
 * so it cannot turn an accepted message into an error. The combined check uses neither path and
 * runs the IMAP and SMTP checks one after the other.
 */
#include "connectors/smtp/send_session.hpp"

#include <boost/asio/awaitable.hpp>

#include "connectors/smtp/smtp_session.hpp"
#include "core/clock.hpp"

namespace pellacrest::connectors {

namespace asio = boost::asio;
using asio::awaitable;

std::expected<BuiltMessage, ConnectorError> build_outgoing_message(const OutgoingEmail& email,
                                                                   const SmtpConfig& config) {
  MessageSender sender{config.sender_address, config.sender_display_name, config.host};
  auto built = build_rfc5322_message(email, sender, core::now_unix_ms());
  if (!built) return std::unexpected(ConnectorError::invalid_config(built.error()));
  // Moves the message out of the expected, so its bytes are not copied.
  return std::move(*built);
}

// Both configuration checks come before the connection, so an account that needs no copy costs no
// IMAP traffic.
awaitable<SentCopyOutcome> file_sent_copy(const ImapConfig& config, const std::string& message) {
  if (!config.sent_copy) co_return SentCopyOutcome::turned_off();
  if (provider_files_sent_copy(config)) co_return SentCopyOutcome::provider_kept();

  auto conn = co_await imap_connect(config);
  if (!conn) co_return SentCopyOutcome::failed(conn.error().display());
  if (auto auth = co_await imap_authenticate(*conn, config.credentials); !auth)
    co_return SentCopyOutcome::failed(auth.error().display());

  auto list = co_await imap_command(*conn, "LIST \"\" \"*\"", std::nullopt, ImapReplyShape{0, ImapKeep::list});
  if (!list) co_return SentCopyOutcome::failed(list.error().display());
  // imap_command can succeed with a status other than OK, so the status needs its own test.
  if (auto status = imap_check_status(*list); !status) co_return SentCopyOutcome::failed(status.error().display());

  const auto folder = choose_sent_folder(parse_list_reply(*list));
  if (!folder) {
    co_await imap_logout(*conn);
    co_return SentCopyOutcome::no_sent_folder();
  }

  // An IMAP literal announces its exact byte count, so the number and the payload must come from
  // the same string: 1234 bytes give "{1234}".
  std::string command = "APPEND " + imap_quote(folder->name) + " (\\Seen) {" + std::to_string(message.size()) + "}";
  core::Bytes payload(message.begin(), message.end());
  auto append = co_await imap_command(*conn, std::move(command), std::move(payload));
  if (!append) co_return SentCopyOutcome::failed(append.error().display());
  co_await imap_logout(*conn);
  // A NO with the code CANNOT counts as the provider keeping its own copy, not as a failure.
  if (append->status == ImapStatus::no && append->code == std::optional<std::string>("CANNOT"))
    co_return SentCopyOutcome::provider_kept();
  if (append->status == ImapStatus::ok) co_return SentCopyOutcome::stored(folder->name);
  auto status = imap_check_status(*append);
  // The fixed text covers a status that is not ok although imap_check_status reports no error.
  co_return SentCopyOutcome::failed(status ? std::string("IMAP APPEND failed") : status.error().display());
}

awaitable<std::expected<SendResult, ConnectorError>> send_email_and_file_sent(const ConnectorConfig& config,
                                                                             const OutgoingEmail& email) {
  auto built = build_outgoing_message(email, config.smtp);
  if (!built) co_return std::unexpected(built.error());

  auto code = co_await smtp_submit(config.smtp, *built);
  if (!code) co_return std::unexpected(smtp_outcome_to_connector_error(code.error()));

  SendResult result;
  result.receipt.channel_account_id = config.smtp.channel_account_id;
  result.receipt.key = email.key;
  result.receipt.message_id = built->message_id;
  // With in_reply_to "<b@x>" and references "<a@x>", "<b@x>" the receipt gets "<b@x>"; without
  // in_reply_to it gets "<a@x>", and with neither it stays unset.
  if (email.in_reply_to)
    result.receipt.thread_reference = email.in_reply_to;
  else if (!email.references.empty())
    result.receipt.thread_reference = email.references.front();
  result.receipt.reply_code = *code;
  // Read before the copy is filed, so slow IMAP work does not shift the time.
  result.receipt.accepted_at_ms = core::now_unix_ms();

  result.sent_copy = co_await file_sent_copy(config.imap, built->bytes);
  co_return result;
}

// Still waits for the copy attempt, then drops its outcome.
awaitable<std::expected<SendReceipt, ConnectorError>> email_connector_send(const ConnectorConfig& config,
                                                                          const OutgoingEmail& email) {
  auto sent = co_await send_email_and_file_sent(config, email);
  if (!sent) co_return std::unexpected(sent.error());
  co_return std::move(sent->receipt);
}

// An IMAP error ends the check, but an IMAP report that is not ok still lets SMTP run, so both
// details reach the caller.
awaitable<std::expected<CheckReport, ConnectorError>> email_connector_check(const ConnectorConfig& config) {
  auto imap = co_await imap_check(config.imap);
  if (!imap) co_return std::unexpected(imap.error());
  auto smtp = co_await smtp_check(config.smtp);
  if (!smtp) co_return std::unexpected(smtp.error());
  co_return CheckReport{imap->ok && smtp->ok, "imap: " + imap->detail + "; smtp: " + smtp->detail};
}

}  // namespace pellacrest::connectors
