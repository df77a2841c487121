// The record the MIME walk makes of one message: the header fields the later parse steps read,
// the chosen text and HTML bodies, the attachment summaries and the unreadable flag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellacrest::email_parser {

struct MailAddress {
  std::string address;              // as parsed: not trimmed, not lower-cased
  std::optional<std::string> name;  // cleaned and trimmed; present whenever the entry had one
  bool operator==(const MailAddress&) const = default;
};

struct MimeAttachment {
  std::string mime_type;
  std::string sha256;                   // lower-case hex of the decoded contents
  std::optional<std::string> filename;  // may be empty text
  std::optional<std::string> content_id;
  std::uint64_t size_bytes = 0;
  bool inline_ = false;  // disposition "inline"
  bool is_inline_image = false;
  bool calendar_inline = false;
  bool operator==(const MimeAttachment&) const = default;
};

struct ParsedMime {
  std::optional<std::int64_t> date_ms;
  std::vector<std::string> references;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::vector<MailAddress> reply_to_list;
  std::string text;
  std::vector<MimeAttachment> attachments;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> subject;
  std::optional<MailAddress> from;
  std::optional<MailAddress> reply_to;
  std::optional<std::string> html;            // chosen HTML body after repairs, unsanitised
  std::optional<std::string> html_sanitized;  // present exactly when html is
  bool unreadable = false;
};

}  // namespace pellacrest::email_parser
