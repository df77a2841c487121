// Conversation keys: the ids and subject/participant key that link a message to earlier ones,
// the per-account thread key of a parsed message, and the general two-part key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email-parser/mime/parsed_mime.hpp"

namespace pellacrest::email_parser {

struct ThreadingSignals {
  std::vector<std::string> ids;  // References ids, In-Reply-To, Message-ID; bare and distinct
  std::string subject_participants_key;
  bool operator==(const ThreadingSignals&) const = default;
};

// Drops leading reply and forward prefixes ("Re:", "Fwd:", "AW:", ...), trims and collapses
// white space; letter case is kept.
std::string normalize_subject(std::string_view subject);

ThreadingSignals threading_signals(const ParsedMime& message);

std::string thread_key_derive(std::string_view channel_account_id, std::string_view message_id,
                              std::optional<std::string_view> sender_address,
                              std::optional<std::int64_t> date_ms);

// hex SHA-256 of a + "|" + b. The parts are not escaped, so "a|b","c" and "a","b|c" collide;
// callers rely on the exact form.
std::string thread_key_of(std::string_view a, std::string_view b);

}  // namespace pellacrest::email_parser
