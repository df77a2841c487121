/*
 * Turns the raw bytes of one message into a ParsedStage1 record. email_parse_stage1 parses the
 * bytes once, extracts the MIME content, and derives signals, bounce data, new text, placeholders
 * and thread key from that result, moving it into the record last. Empty input and a failed parse
 * both end in NotRfc5322. The remaining functions answer small questions about an already parsed
 * message and change nothing.
 */
#include "email-parser/stage1/stage1.hpp"

#include "core/ascii.hpp"
#include "core/unicode.hpp"

#include <algorithm>

#include "email-parser/mime/digest.hpp"
#include "email-parser/mime/mime_extract.hpp"
#include "email-parser/mime/parse_stack.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {

std::string EmailParseError::message() const {
  if (kind == Kind::SerializeFailed) return "failed to serialize stage-1 result: " + cause;
  return "input is not a valid RFC 5322 message";
}

std::expected<ParsedStage1, EmailParseError> email_parse_stage1(core::ByteView raw,
                                                                std::string_view channel_account_id,
                                                                std::string_view imap_host) {
  // Empty bytes are no message; checked here so the message parser never sees a null buffer.
  if (raw.empty()) return std::unexpected(EmailParseError{EmailParseError::Kind::NotRfc5322, {}});
  return on_parse_stack([&]() -> std::expected<ParsedStage1, EmailParseError> {
    // One parse serves the walk, the header signals and the bounce reading; content signals
    // and the message id read the original bytes.
    auto tree = parse_message_tree(raw);
    if (!tree) return std::unexpected(EmailParseError{EmailParseError::Kind::NotRfc5322, {}});
    ParsedMime mime = mime_extract(*tree, raw);
    ParsedStage1 out;
    out.threading = threading_signals(mime);
    out.header_signals = header_signals_from(tree->message, imap_host);
    out.content_signals = content_signals(mime, raw);
    out.dsn = dsn_detect(mime, tree->message, raw);
    // An unreadable message gets the fixed placeholder instead of its own text. This must be set
    // before the next step, which masks new_text.
    out.new_part = mime.unreadable ? quote_cut_whole(kUnreadablePlaceholder) : quotes_cut(mime.text);
    out.placeholders = placeholders_mask(out.new_part.new_text);
    std::string message_id = stage1_message_id(mime, raw);
    std::optional<std::string_view> sender;
    // A view into mime, so the thread key has to be derived before mime is moved away below.
    if (mime.from) sender = mime.from->address;
    out.thread_key = thread_key_derive(channel_account_id, message_id, sender, mime.date_ms);
    out.message = std::move(mime);
    return out;
  });
}

// Without a Message-ID, identical bytes give the same id again, while a copy that differs in any
// byte gets another.
std::string stage1_message_id(const ParsedMime& message, core::ByteView raw) {
  if (message.message_id) return *message.message_id;
  return "raw-sha256:" + sha256_hex(sha256_digest(raw));
}

// From is returned as it is, without the at-sign test, and may itself be absent.
std::optional<MailAddress> canonical_reply_address(const ParsedMime& message) {
  if (message.reply_to && message.reply_to->address.find('@') != std::string::npos) return message.reply_to;
  return message.from;
}

bool canonical_reply_to_differs(const ParsedMime& message) {
  if (!message.reply_to) return false;
  // With no From to compare against, a Reply-To counts as different.
  if (!message.from) return true;
  return !core::iequals_ascii(message.reply_to->address, message.from->address);
}

// In-Reply-To "<a>" with References "<a>" and "<b>" gives "a", "b". Duplicates are found after the
// brackets are gone, and the comparison is case-sensitive.
std::vector<std::string> reference_ids(const ParsedMime& message) {
  std::vector<std::string_view> candidates;
  if (message.in_reply_to) candidates.push_back(*message.in_reply_to);
  for (const std::string& id : message.references) candidates.push_back(id);
  std::vector<std::string> out;
  for (std::string_view candidate : candidates) {
    std::string_view id = core::trim_white_space(candidate);
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.emplace_back(id);
  }
  return out;
}

}  // namespace pellacrest::email_parser
