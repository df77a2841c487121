// IMAP4rev1 syntax of our client, apart from any connection: tagged status lines, response
// codes, literal announcements, quoting, modified UTF-7 mailbox names, the XOAUTH2 initial
// response, and the readers of SELECT, SEARCH and FETCH replies. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connectors/connector_error.hpp"
#include "core/bytes.hpp"

namespace pellacrest::connectors {

enum class ImapStatus : std::uint8_t { ok, no, bad };

// One untagged (or foreign-tagged) line, without its line end, or the bytes of a literal
// announced at the end of the line before it.
struct ImapLine {
  std::string text;
  bool operator==(const ImapLine&) const = default;
};
struct ImapLiteral {
  core::Bytes bytes;
  bool operator==(const ImapLiteral&) const = default;
};
using ImapReplyItem = std::variant<ImapLine, ImapLiteral>;

// One command exchange: the tagged status and response code, and what came before, in order.
struct ImapReply {
  ImapStatus status = ImapStatus::ok;
  std::optional<std::string> code;
  std::vector<ImapReplyItem> items;
};

struct SelectedMailbox {
  std::uint32_t uidvalidity = 0;
  std::optional<std::uint32_t> uidnext;
  bool operator==(const SelectedMailbox&) const = default;
};

// A line may be at most this long, its LF included.
inline constexpr std::size_t kImapMaxLine = 262145;
// The largest literal a reply may announce (a message body arrives as one literal).
inline constexpr std::uint64_t kImapLiteralLimit = 67108864;

// Which untagged data of a reply its reader uses; the rest is counted and dropped.
//   all: everything. none: nothing. search: "* SEARCH" lines. select: lines with a response
//   code ("["). list: "* LIST " lines and the literal after one. fetch: FETCH lines, lines not
//   starting with "*" and the literals after a kept line.
enum class ImapKeep : std::uint8_t { all, none, search, select, list, fetch };

// Whether a reply line (not the tagged one) is kept under the rule.
bool imap_keeps_line(ImapKeep keep, std::string_view line);

// Present exactly when line is the tagged reply of tag: the tag, one space, OK/NO/BAD (any case)
// ending at a space or the end of the line.
std::optional<ImapStatus> imap_tagged_status(std::string_view line, std::string_view tag);
// The upper-cased word after "[" in the text after the status word, ended by "]" or a space.
std::optional<std::string> imap_response_code(std::string_view line, std::string_view tag);
// n when the line ends with "{n}" or "{n+}" (first "{" of the line; overflow gives none).
std::optional<std::uint64_t> imap_literal_size(std::string_view line);
// Line bytes as text: every CR/LF at the end removed, invalid UTF-8 replaced by U+FFFD.
std::string imap_line_text(std::string_view raw);

// NO: Protocol "IMAP command rejected (NO)"; BAD: "IMAP command malformed (BAD)".
std::expected<void, ConnectorError> imap_check_status(const ImapReply& reply);

// A quoted string: CR and LF dropped, backslash and double quote escaped. Never a literal.
std::string imap_quote(std::string_view text);
// A name that already is modified UTF-7 as it is; others encoded ("&" as "&-", non-ASCII runs
// as "&" + modified base64 of UTF-16 + "-").
std::string imap_mailbox_name(std::string_view name);
// base64("user=" user 0x01 "auth=Bearer " token 0x01 0x01).
std::string xoauth2_initial_response(std::string_view username, std::string_view access_token);

// The SELECT/EXAMINE reply's values; Protocol "SELECT response missing UIDVALIDITY" without one.
std::expected<SelectedMailbox, ConnectorError> imap_parse_select(const ImapReply& reply);

// Every number of every "* SEARCH" line, in order (unreadable pieces skipped).
std::vector<std::uint32_t> imap_search_uids(const ImapReply& reply);

// The search date days before the given instant (UTC), e.g. 5-Mar-2026.
std::string imap_search_date_at(std::int64_t now_ms, std::int64_t days);
// The same from now_unix_ms().
std::string imap_search_date(std::int64_t days);

struct FetchedBody {
  core::Bytes raw;
  std::optional<std::int64_t> internal_date_ms;
  bool operator==(const FetchedBody&) const = default;
};

// FETCH reply readers.
std::optional<std::int64_t> internaldate_to_ms(std::string_view line);
std::optional<std::uint32_t> fetch_line_uid(std::string_view line);
bool is_fetch_line(std::string_view line);
bool announces_body_literal(std::string_view line);
// The body of uid in an OK FETCH reply, or none when no record qualifies.
std::optional<FetchedBody> imap_fetch_reply_body(const ImapReply& reply, std::uint32_t uid);

}  // namespace pellacrest::connectors
