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

std::expected<ParsedMime, MimeExtractError> mime_extract(core::ByteView raw);

// One attachment part of a parsed message.
MimeAttachment attachment_record(const MimePart& part);
// Disposition "filename", else Content-Type "name", cleaned and trimmed.
std::optional<std::string> attachment_filename(const MimePart& part);

}  // namespace pellacrest::email_parser
