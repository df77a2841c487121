// The stage-1 parse: one raw RFC 5322 message and its account context to the complete
// ParsedStage1 record (MIME walk, signals, bounce reading, new part, placeholders, threading and
// thread key), plus the message id rule and the reply-address and reference helpers of ingest.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "email-parser/auth/header_signals.hpp"
#include "email-parser/content/content_signals.hpp"
#include "email-parser/dsn/dsn.hpp"
#include "email-parser/mime/parsed_mime.hpp"
#include "email-parser/placeholders/placeholders.hpp"
#include "email-parser/quotes/quotes_cut.hpp"
#include "email-parser/threading/threading.hpp"

namespace pellacrest::email_parser {

// The new part of a message whose bodies could not be decoded.
inline constexpr std::string_view kUnreadablePlaceholder =
    "This message could not be read here. Open it in your mail program to see it.";

struct ParsedStage1 {
  ParsedMime message;
  std::string thread_key;
  ThreadingSignals threading;
  QuoteCut new_part;
  PlaceholderSet placeholders;  // over new_part.new_text
  HeaderSignals header_signals;
  std::optional<DsnInfo> dsn;  // absent when the message is no bounce
  ContentSignals content_signals;
};

struct EmailParseError {
  enum class Kind { NotRfc5322, SerializeFailed };
  Kind kind = Kind::NotRfc5322;
  std::string cause;  // the JSON writer's own text, for SerializeFailed
  std::string message() const;
};

// Pure: the same bytes and context always give the same result. `channel_account_id` only
// enters the thread key; `imap_host` selects the trusted Authentication-Results servers.
std::expected<ParsedStage1, EmailParseError> email_parse_stage1(core::ByteView raw,
                                                                std::string_view channel_account_id,
                                                                std::string_view imap_host);

// The Message-ID as the MIME walk read it, else "raw-sha256:" and the hex digest of `raw`.
std::string stage1_message_id(const ParsedMime& message, core::ByteView raw);

// The first Reply-To address when it has an at sign, else From, else none.
std::optional<MailAddress> canonical_reply_address(const ParsedMime& message);
// A Reply-To address that is not From's (ASCII case-insensitive).
bool canonical_reply_to_differs(const ParsedMime& message);
// In-Reply-To, then References, bare of white space and angle brackets, each once.
std::vector<std::string> reference_ids(const ParsedMime& message);

}  // namespace pellacrest::email_parser
