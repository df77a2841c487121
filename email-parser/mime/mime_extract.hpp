// The MIME walk: one raw RFC 5322 message to a ParsedMime record (header fields, the chosen
// text and HTML bodies with their repairs, attachment summaries, the unreadable flag).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "email-parser/mime/gmime_message.hpp"
#include "email-parser/mime/parsed_mime.hpp"

namespace pellacrest::email_parser {

enum class MimeExtractError {
  not_a_message,  // the message parser refused the bytes
};

// The tree the parse steps share: the message's own, or its envelope's when the bounds refused
// the message.
struct MessageTree {
  MimeMessage message;
  bool refused = false;
};
// Call inside on_parse_stack, which must also see the tree freed.
std::expected<MessageTree, MimeExtractError> parse_message_tree(core::ByteView raw);

// The walk over a parsed tree of `raw`. A refused message gives its envelope's fields only: no
// bodies, no attachments, unreadable.
ParsedMime mime_extract(const MessageTree& tree, core::ByteView raw);
// Parses and walks, on a stack the parse fits.
std::expected<ParsedMime, MimeExtractError> mime_extract(core::ByteView raw);

// One attachment part of a parsed message.
MimeAttachment attachment_record(const MimePart& part);
// Disposition "filename", else Content-Type "name", cleaned and trimmed.
std::optional<std::string> attachment_filename(const MimePart& part);

}  // namespace pellacrest::email_parser
