// The one place where a fetched body meets the e-mail parser's stage-1 parse. The fetch reads
// only the fields named here (the MIME record, thread key, threading ids and the new part).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "email-parser/mime/parsed_mime.hpp"
#include "email-parser/quotes/quotes_cut.hpp"
#include "email-parser/threading/threading.hpp"

namespace pellacrest::connectors {

// The stage-1 record as far as the fetch hand-off needs it; every field is owned.
struct Stage1Record {
  email_parser::ParsedMime message;
  std::string thread_key;
  email_parser::ThreadingSignals threading;
  email_parser::QuoteCut new_part;
};

struct Stage1Refused {
  std::string text;  // the parser's own sentence
};

// Stage-1 parse of one raw message for an account; refused only when the bytes are no message.
std::expected<Stage1Record, Stage1Refused> fetch_stage1_parse(core::ByteView raw, std::string_view channel_account_id,
                                                              std::string_view imap_host);

// The Message-ID as the parser read it, else "raw-sha256:" + hex SHA-256 of the raw bytes.
std::string fetch_stage1_message_id(const email_parser::ParsedMime& message, core::ByteView raw);

}  // namespace pellacrest::connectors
