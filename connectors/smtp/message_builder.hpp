// Building one outgoing RFC 5322 message: the address readers, the header set in its fixed
// order with the Message-ID, and a 7-bit body (quoted-printable or base64, RFC 2047 headers).
// No header value is ever written with a raw line break: such input is encoded or refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellacrest::connectors {

// One message to send, as the channel code hands it over.
struct OutgoingEmail {
  std::string channel_account_id;
  std::string key;  // unique per send; the local part of the Message-ID
  std::string to;
  std::vector<std::string> cc;
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> subject;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
};

struct Mailbox {
  std::optional<std::string> display_name;
  std::string address;  // local@domain
};

// An address without display name ("a@example.org"); the error is a short reason.
std::expected<std::string, std::string> parse_address(std::string_view text);
// An address with an optional display name ("Ann <a@example.org>", "\"Doe, J\" <j@x.org>").
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

struct SmtpEnvelope {
  std::string reverse_path;
  std::vector<std::string> recipients;  // To first, then each Cc in order
};

struct BuiltMessage {
  std::string bytes;       // the whole message, CRLF line ends
  std::string message_id;  // "<key@domain>"
  SmtpEnvelope envelope;
};

struct MessageSender {
  std::string address;
  std::optional<std::string> display_name;
  std::string host;  // the SMTP host, the Message-ID domain when the address has none
};

// Failure texts are complete InvalidConfig messages: "invalid SMTP from_address: ...",
// "invalid to mailbox: ...", "invalid cc mailbox: ..." or "cannot build RFC 5322 message: ...".
std::expected<BuiltMessage, std::string> build_rfc5322_message(const OutgoingEmail& email,
                                                               const MessageSender& sender,
                                                               std::int64_t now_unix_ms);

// In-Reply-To / References form of one id: trimmed, wrapped in <> unless it then starts with <.
std::string normalise_message_ref(std::string_view id);

// RFC 5322 date-time in UTC, "Thu, 01 Jan 1970 00:00:00 +0000".
std::string rfc5322_date(std::int64_t unix_ms);

// Quoted-printable of a body whose line ends are already CRLF.
std::string quoted_printable_encode(std::string_view crlf_text);
// RFC 2047 "B" encoded-words of UTF-8 text, each at most 75 characters, split only between
// characters and separated by single spaces (fold points).
std::string rfc2047_encode(std::string_view utf8);

}  // namespace pellacrest::connectors
