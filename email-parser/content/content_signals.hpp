// Seven yes/no signals read from a parsed message's content: a Reply-To in another
// organisation, links imitating the sender's domain or hiding their target, credential
// requests, machine senders, calendar invitations and replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "email-parser/mime/parsed_mime.hpp"

namespace pellacrest::email_parser {

struct ContentSignals {
  bool reply_to_mismatch = false;
  bool lookalike_link = false;
  bool deceptive_link = false;
  bool credential_request = false;
  bool machine_sender = false;
  bool calendar_invite = false;
  bool thread_reply = false;
  bool operator==(const ContentSignals&) const = default;
};

ContentSignals content_signals(const ParsedMime& message, core::ByteView raw);

// Text after the last "@", trimmed, trailing ">" removed, ASCII lower case; none without "@"
// or when nothing is left.
std::optional<std::string> address_domain(std::string_view address);

}  // namespace pellacrest::email_parser
