// Delivery status notifications: decides whether a message is a bounce (a standard delivery
// report or a mailer daemon's plain text) and reads the bounced message id, the failed
// recipient, the status code, the reporting server and a coarse category from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "email-parser/mime/parsed_mime.hpp"

namespace pellacrest::email_parser {

class MimeMessage;

enum class BounceCategory { mailbox_not_found, mailbox_full, rejected, domain_not_found, other };

std::string_view bounce_category_text(BounceCategory category);

struct DsnInfo {
  std::string kind;  // "rfc3464" or "plain"
  std::optional<std::string> bounced_message_id;
  std::optional<std::string> recipient;
  std::optional<std::string> status;  // class.subject.detail, class 4 or 5
  std::optional<std::string> reporting_mta;
  BounceCategory category = BounceCategory::other;
  bool operator==(const DsnInfo&) const = default;
};

// Absent for ordinary mail, delay warnings and reports about delivered messages. Ordinary mail
// is turned away by a cheap look at the sender, the subject and the first 16 KiB of `raw`.
std::optional<DsnInfo> dsn_detect(const ParsedMime& message, core::ByteView raw);
// The same over the tree `message` was walked from (the envelope's for a refused message).
std::optional<DsnInfo> dsn_detect(const ParsedMime& message, const MimeMessage& mime, core::ByteView raw);

// A bounce that can be tied to a sent message: a bounced id and a recipient with an at sign.
bool dsn_is_attributable(const DsnInfo& info);
// Trimmed, every leading and trailing "<" and ">" removed.
std::string normalize_message_id(std::string_view id);
// "Name <a@b>" or "a@b" to "a@b", trimmed and ASCII lower-cased.
std::string normalize_address(std::string_view address);

// The text a plain bounce is read from: every text part's decoded text and every embedded
// message's bytes, each followed by LF.
std::string dsn_message_text(const MimeMessage& message);

// A category from an enhanced status code's subject and detail, compared as text.
std::optional<BounceCategory> category_from_status(std::string_view subject, std::string_view detail);
// A category from the wording of a diagnostic or a bounce text.
std::optional<BounceCategory> category_from_wording(std::string_view text);

}  // namespace pellacrest::email_parser
