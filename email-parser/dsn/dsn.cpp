/*
 * Turns a parsed mail into a DsnInfo when it reports a failed delivery, and into nothing
 * otherwise. dsn_detect first runs pre_test on the sender, the subject and the opening bytes, and
 * only mail that passes has its MIME tree read. read_bounce then picks one reader by the root's
 * Content-Type: read_standard_report works from the fields of the delivery-status part,
 * read_plain_bounce from one header and the wording of the text. Both share the helpers for ids,
 * status codes and categories, and two of the flags set by pre_test travel on to the plain reader.
 */
#include "email-parser/dsn/dsn.hpp"

#include <gmime/gmime.h>

#include <array>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "email-parser/mime/gmime_message.hpp"
#include "email-parser/mime/parse_stack.hpp"
#include "email-parser/pattern.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

constexpr std::size_t kPreTestBytes = 16384;
// Applies only when the raw mail has no blank line; a header block that ends normally is read
// whole, whatever its length.
constexpr std::size_t kHeaderSearchBytes = 65536;

// Like the other patterns here, a function-local static: it is built once, on first use, and C++
// makes that initialisation thread-safe.
const Pattern& daemon_local_part() {
  static const Pattern p(R"re((?i)^(?:mailer-daemon|postmaster|mail-daemon|mailerdaemon)(?:[-_.+].*)?$)re");
  return p;
}
const Pattern& bounce_subject() {
  // In x mode blanks in the pattern are ignored, so every gap that must match is written as \s.
  static const Pattern p(R"re((?ix)
      undeliver(?:ed|able)
    | delivery\s+status\s+notification\s*\(failure\)
    | mail\s+delivery\s+(?:failed|failure|system)
    | delivery\s+(?:has\s+)?failed
    | failure\s+notice
    | returned\s+mail
    | returned\s+to\s+sender
    | could\s+not\s+be\s+delivered
    | non[-\s]?delivery
  )re");
  return p;
}
// The word boundaries keep longer numbers out: neither "15.1.1" nor "5.1.1000" matches.
const Pattern& status_code() {
  static const Pattern p(R"re(\b([245])\.(\d{1,3})\.(\d{1,3})\b)re");
  return p;
}
// Accepts a quoted or indented line and one fold before the id, so "> Message-ID: <x@y>" yields
// "x@y". The angle brackets are required.
const Pattern& message_id_line() {
  static const Pattern p(R"re((?im)^[ \t>]*Message-I[Dd]:[ \t]*(?:\r?\n[ \t]+)?<([^<>\s]+)>)re");
  return p;
}
const Pattern& bracketed_address() {
  static const Pattern p(R"re(<([^<>\s@]+@[^<>\s@]+\.[^<>\s@]+)>)re");
  return p;
}
// An address alone on an indented line. The optional \r lets lines ending in CRLF match too.
const Pattern& indented_address() {
  static const Pattern p(R"re((?m)^[ \t]+([^\s<>@]+@[^\s<>@]+\.[^\s<>@]+)[ \t]*\r?$)re");
  return p;
}
const Pattern& quota_wording() {
  static const Pattern p(
      R"re((?i)mailbox\s+(?:is\s+)?full|over\s*quota|quota\s+exceeded|exceeded\s+(?:the\s+)?(?:storage|quota)|insufficient\s+(?:system\s+)?storage|mailbox\s+size\s+limit)re");
  return p;
}
const Pattern& domain_wording() {
  static const Pattern p(
      R"re((?i)host\s+or\s+domain\s+name\s+not\s+found|domain\s+(?:name\s+)?not\s+found|no\s+mx\s+record|name\s+or\s+service\s+not\s+known|unrouteable\s+(?:mail\s+)?domain|domain\s+does\s+not\s+exist|dns\s+error|nxdomain)re");
  return p;
}
// "does not exist" counts here whatever precedes it, so "domain does not exist" matches as well;
// category_from_wording must therefore try domain_wording first.
const Pattern& no_such_user_wording() {
  static const Pattern p(
      R"re((?i)user\s+unknown|unknown\s+user|no\s+such\s+(?:user|mailbox|recipient)|does\s*n[o']t\s+(?:exist|have\s+an?\s+[\w.]+\s+account)|account\s+(?:that\s+you\s+tried\s+to\s+reach\s+)?does\s+not\s+exist|address\s+not\s+found|recipient\s*not\s*found|mailbox\s+(?:not\s+found|unavailable|does\s+not\s+exist)|invalid\s+(?:recipient|mailbox)|unrouteable\s+address|not\s+a\s+valid\s+mailbox)re");
  return p;
}
const Pattern& rejection_wording() {
  static const Pattern p(R"re((?i)rejected|blocked|blacklist|blocklist|spam|policy|denied|not\s+authori[sz]ed|refused)re");
  return p;
}

// Matched case-sensitively. read_plain_bounce cuts at the earliest hit of any entry, so their
// order and the overlap between them do not matter.
constexpr std::array<std::string_view, 6> kCopySeparators{
    "------ This is a copy of the message", "--- Below this line is a copy of the message",
    "--- Below this line is a copy",        "----- Original message -----",
    "------ Original message ------",       "Original message follows"};

using Field = std::pair<std::string, std::string>;
using Group = std::vector<Field>;

// For "5.1.1", text is "5.1.1" and subject and detail are both "1". The class survives only in
// text, since category_from_status does not use it.
struct StatusCode {
  std::string text;
  std::string subject;
  std::string detail;
};

// First class 4 or 5 code in the text; class 2 codes are passed over.
std::optional<StatusCode> first_failure_code(std::string_view text) {
  for (const Match& m : status_code().find_all(text)) {
    std::string_view cls = m.group(text, 1);
    if (cls == "2") continue;
    std::string subject(m.group(text, 2));
    std::string detail(m.group(text, 3));
    return StatusCode{std::string(cls) + "." + subject + "." + detail, subject, detail};
  }
  return std::nullopt;
}

std::string_view strip_trailing_dot_chars(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Either bracket is removed at either end, so "<<a@b>" becomes "a@b" and "<>" becomes empty.
std::string_view strip_angles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

std::string_view after_first_semicolon(std::string_view value) {
  std::size_t semi = value.find(';');
  return semi == std::string_view::npos ? value : value.substr(semi + 1);
}

// Splits a report into groups at blank lines, keeping fields in order and duplicates too. "Action:
// Failed" becomes {"action", "Failed"}: names are lowered for field(), values keep their case. The
// strings are copies, so the text may be a temporary.
std::vector<Group> field_groups(std::string_view text) {
  std::vector<Group> groups;
  Group current;
  for (std::string_view line : split_lines(text)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (core::trim_white_space(line).empty()) {
      if (!current.empty()) groups.push_back(std::move(current));
      // A moved-from vector has an unspecified content, so it is cleared before the next group
      // starts.
      current.clear();
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line joins the previous value with one space; with no field before it in the
      // group it is dropped.
      if (!current.empty()) {
        current.back().second.push_back(' ');
        current.back().second.append(core::trim_white_space(line));
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    current.emplace_back(core::ascii_lower(core::trim_white_space(line.substr(0, colon))),
                         std::string(core::trim_white_space(line.substr(colon + 1))));
  }
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

// Returns the first field of that name, or null. The name must be given in lower case, and the
// pointer is valid only while the group is unchanged.
const std::string* field(const Group& group, std::string_view name) {
  for (const Field& f : group) {
    if (f.first == name) return &f.second;
  }
  return nullptr;
}

// The domain of the From address stands in for the reporting server: as a fallback in a standard
// report, and as the only source in a plain bounce.
std::optional<std::string> reporting_mta_from_sender(const ParsedMime& message) {
  if (!message.from) return std::nullopt;
  const std::string& address = message.from->address;
  std::size_t at = address.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string host = core::ascii_lower(core::trim_white_space(std::string_view(address).substr(at + 1)));
  if (host.empty()) return std::nullopt;
  return host;
}

// Call it only for parts of kind message, because the GMime cast needs a message part. The
// returned id is a copy and can be empty once its brackets are stripped.
std::optional<std::string> embedded_message_id(const MimePart& part) {
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part.object));
  if (inner == nullptr) return std::nullopt;
  const char* id = g_mime_message_get_message_id(inner);
  if (id == nullptr) return std::nullopt;
  return normalize_message_id(core::to_valid_utf8(id));
}

std::optional<std::string> first_message_id_line(std::string_view text) {
  if (auto m = message_id_line().find(text)) return std::string(m->group(text, 1));
  return std::nullopt;
}

// The status code outranks the wording, and the texts are tried in the order given. A code without
// a mapping decides nothing: 5.0.0 beside "mailbox full" still gives mailbox_full.
BounceCategory category_of(const std::optional<StatusCode>& code,
                           std::initializer_list<std::string_view> texts) {
  if (code) {
    if (auto c = category_from_status(code->subject, code->detail)) return *c;
  }
  for (std::string_view text : texts) {
    if (auto c = category_from_wording(text)) return *c;
  }
  return BounceCategory::other;
}

std::optional<DsnInfo> read_standard_report(const ParsedMime& message, const MimeMessage& mime) {
  const std::vector<MimePart>& parts = mime.parts();
  const MimePart* status_part = nullptr;
  for (const MimePart& part : parts) {
    if (part.type == "message" &&
        (part.subtype == "delivery-status" || part.subtype == "global-delivery-status")) {
      status_part = &part;
      break;
    }
  }
  // Without a delivery-status part there are no fields to read, so the message is not treated as a
  // bounce.
  if (status_part == nullptr) return std::nullopt;
  std::vector<Group> groups = field_groups(core::to_valid_utf8(part_contents(*status_part)));

  DsnInfo info;
  info.kind = "rfc3464";
  for (const Group& group : groups) {
    if (const std::string* mta = field(group, "reporting-mta")) {
      // "dns; <Mail.Example.org.>" loses the prefix, blanks, brackets and final dot in turn and
      // becomes "mail.example.org".
      std::string host = core::ascii_lower(strip_trailing_dot_chars(strip_angles(core::trim_white_space(after_first_semicolon(*mta)))));
      if (!host.empty()) info.reporting_mta = std::move(host);
      break;
    }
  }

  // The first failed group is the one reported; later failed recipients in the same report are not
  // read.
  const Group* failed = nullptr;
  for (const Group& group : groups) {
    if (const std::string* action = field(group, "action")) {
      if (core::ascii_lower(*action).starts_with("failed")) {
        failed = &group;
        break;
      }
      // A group that states another action, such as delayed, is settled here and never judged by
      // its status.
      continue;
    }
    const std::string* status = field(group, "status");
    // A value folded onto the next line starts with the joining space added by field_groups, hence
    // the trimming before the class is compared.
    std::string_view s = status != nullptr ? std::string_view(*status) : std::string_view();
    while (!s.empty() && core::is_white_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    if (s.starts_with("5") && field(group, "final-recipient") != nullptr) {
      failed = &group;
      break;
    }
  }
  if (failed == nullptr) return std::nullopt;

  const std::string* rcpt = field(*failed, "final-recipient");
  // Original-Recipient is consulted only when Final-Recipient is absent. If the chosen value has
  // no at sign, the recipient stays unset.
  if (rcpt == nullptr) rcpt = field(*failed, "original-recipient");
  if (rcpt != nullptr) {
    std::string_view address = strip_angles(core::trim_white_space(after_first_semicolon(*rcpt)));
    if (address.find('@') != std::string_view::npos) info.recipient = std::string(address);
  }

  std::optional<StatusCode> code;
  // Only the code itself is kept: "5.1.1 (bad address)" gives "5.1.1".
  if (const std::string* status = field(*failed, "status")) code = first_failure_code(*status);
  if (code) info.status = code->text;

  const std::string* diagnostic = field(*failed, "diagnostic-code");
  std::string plain_texts;
  bool first = true;
  for (const MimePart& part : parts) {
    if (part.type == "text" && part.subtype == "plain") {
      if (!first) plain_texts.push_back('\n');
      plain_texts.append(part_contents(part));
      first = false;
    }
  }
  // The diagnostic speaks about this recipient, so it is tried before the joined plain text parts,
  // which may be empty.
  info.category = category_of(code, {diagnostic != nullptr ? std::string_view(*diagnostic) : "",
                                     std::string_view(plain_texts)});

  // The first part that yields an id wins. For an embedded message the parsed header is asked
  // first and its bytes are scanned only when that gives none; header-only parts are always
  // scanned as text.
  for (const MimePart& part : parts) {
    std::optional<std::string> id;
    if (part.kind == PartKind::message) {
      id = embedded_message_id(part);
      if (!id) id = first_message_id_line(core::to_valid_utf8(part_contents(part)));
    } else if ((part.type == "text" && part.subtype == "rfc822-headers") ||
               (part.type == "message" && (part.subtype == "rfc822" || part.subtype == "rfc822-headers"))) {
      id = first_message_id_line(core::to_valid_utf8(part_contents(part)));
    }
    if (id) {
      info.bounced_message_id = std::move(id);
      break;
    }
  }
  if (!info.reporting_mta) info.reporting_mta = reporting_mta_from_sender(message);
  return info;
}

std::optional<DsnInfo> read_plain_bounce(const ParsedMime& message, const MimeMessage& mime,
                                         std::string_view raw, bool sender_is_daemon,
                                         bool subject_is_bounce) {
  // The header block ends at the first CRLF blank line, or at the first LF one when there is none.
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) end = raw.find("\n\n");
  if (end == std::string_view::npos) end = std::min(raw.size(), kHeaderSearchBytes);
  std::string header_block = core::to_valid_utf8(raw.substr(0, end));

  std::optional<std::string> header_recipient;
  for (std::string_view line : split_lines(header_block)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!core::iequals_ascii(core::trim_white_space(line.substr(0, colon)), "x-failed-recipients")) continue;
    std::string_view value = line.substr(colon + 1);
    // Only the first address of a comma-separated list is used; without a comma, find returns npos
    // and substr keeps the whole value.
    std::string_view first = core::trim_white_space(value.substr(0, value.find(',')));
    if (first.find('@') != std::string_view::npos) header_recipient = std::string(first);
    break;
  }
  // A bounce-like subject or a report marker is not enough alone: either the header names a
  // recipient or the sender is a daemon.
  if (!header_recipient && !sender_is_daemon) return std::nullopt;

  std::string text = dsn_message_text(mime);
  // Delay notices are turned away here. A subject such as "Warning: could not be delivered yet"
  // matches bounce_subject but is refused for "warning". A daemon's mail with another subject must
  // show a failure in its text, while a recipient from the header needs neither test.
  if (subject_is_bounce) {
    std::string subject = core::ascii_lower(message.subject.value_or(""));
    if (subject.find("delayed") != std::string::npos || subject.find("warning") != std::string::npos) {
      return std::nullopt;
    }
  } else if (!header_recipient) {
    std::string lowered = core::ascii_lower(text);
    if (lowered.find("delayed") != std::string::npos ||
        lowered.find("will continue to try") != std::string::npos) {
      return std::nullopt;
    }
    bool evidence = first_failure_code(text).has_value() || quota_wording().search(text) ||
                    domain_wording().search(text) || no_such_user_wording().search(text) ||
                    rejection_wording().search(text);
    if (!evidence) return std::nullopt;
  }

  std::size_t split = text.size();
  for (std::string_view separator : kCopySeparators) {
    // find returns npos for a missing separator, and min then leaves the split as it was. With
    // none found, human is the entire text and copy is empty.
    split = std::min(split, text.find(separator));
  }
  // These are views into text, which must stay alive and unchanged while they are used.
  std::string_view whole(text);
  std::string_view human = whole.substr(0, split);
  std::string_view copy = whole.substr(split);

  DsnInfo info;
  info.kind = "plain";
  // The copied message is searched first, as an id there belongs to the returned mail; the whole
  // text and then the parsed embedded messages are fallbacks.
  std::optional<std::string> id = first_message_id_line(copy);
  if (!id) id = first_message_id_line(whole);
  if (!id) {
    for (const MimePart& part : mime.parts()) {
      if (part.kind != PartKind::message) continue;
      if ((id = embedded_message_id(part))) break;
    }
  }
  // An id equal to the bounce's own does not identify the mail that failed, so it is discarded.
  if (id && !(message.message_id && *id == *message.message_id)) info.bounced_message_id = std::move(id);

  std::string own_from = message.from ? core::ascii_lower(message.from->address) : std::string();
  if (header_recipient) {
    info.recipient = std::move(header_recipient);
  } else {
    // Bracketed addresses win over indented ones wherever they stand. Only the human part is
    // searched, so addresses in the copied headers are not taken for the recipient, and the
    // bounce's own sender is skipped.
    for (const Pattern* pattern : {&bracketed_address(), &indented_address()}) {
      for (const Match& m : pattern->find_all(human)) {
        std::string_view address = m.group(human, 1);
        if (core::ascii_lower(address) != own_from) {
          info.recipient = std::string(address);
          break;
        }
      }
      if (info.recipient) break;
    }
  }

  // Code and category also come from the human part alone, so the returned mail's content cannot
  // set them.
  std::optional<StatusCode> code = first_failure_code(human);
  if (code) info.status = code->text;
  info.category = category_of(code, {human});
  info.reporting_mta = reporting_mta_from_sender(message);
  return info;
}

}  // namespace

std::string_view bounce_category_text(BounceCategory category) {
  switch (category) {
    case BounceCategory::mailbox_not_found: return "mailbox_not_found";
    case BounceCategory::mailbox_full: return "mailbox_full";
    case BounceCategory::rejected: return "rejected";
    case BounceCategory::domain_not_found: return "domain_not_found";
    case BounceCategory::other: return "other";
  }
  // Reached only by a value outside the enumerators.
  return "other";
}

// The class is not passed in, so 4.2.2 and 5.2.2 both give mailbox_full. Subject 7 counts as
// rejected with any detail.
std::optional<BounceCategory> category_from_status(std::string_view subject, std::string_view detail) {
  if (subject == "1" && (detail == "1" || detail == "6" || detail == "10")) return BounceCategory::mailbox_not_found;
  if (subject == "1" && detail == "2") return BounceCategory::domain_not_found;
  if (subject == "2" && detail == "2") return BounceCategory::mailbox_full;
  if (subject == "2" && detail == "1") return BounceCategory::rejected;
  if (subject == "3" && detail == "1") return BounceCategory::mailbox_full;
  if (subject == "4" && detail == "4") return BounceCategory::domain_not_found;
  if (subject == "7") return BounceCategory::rejected;
  return std::nullopt;
}

std::optional<BounceCategory> category_from_wording(std::string_view text) {
  std::string valid = core::to_valid_utf8(text);
  // The order decides when several patterns match. Rejection words are the broadest and come last,
  // so "rejected: user unknown" gives mailbox_not_found, and "rejected, mailbox full" gives
  // mailbox_full.
  if (quota_wording().search(valid)) return BounceCategory::mailbox_full;
  if (domain_wording().search(valid)) return BounceCategory::domain_not_found;
  if (no_such_user_wording().search(valid)) return BounceCategory::mailbox_not_found;
  if (rejection_wording().search(valid)) return BounceCategory::rejected;
  return std::nullopt;
}

std::string dsn_message_text(const MimeMessage& message) {
  std::string out;
  for (const MimePart& part : message.parts()) {
    if (part.kind == PartKind::text || part.kind == PartKind::message) {
      out.append(core::to_valid_utf8(part_contents(part)));
      // The line feed keeps the next part from running on from this one, which the patterns
      // anchored to a line start rely on.
      out.push_back('\n');
    }
  }
  return out;
}

bool dsn_is_attributable(const DsnInfo& info) {
  return info.bounced_message_id && !core::trim_white_space(*info.bounced_message_id).empty() && info.recipient &&
         info.recipient->find('@') != std::string::npos;
}

std::string normalize_message_id(std::string_view id) { return std::string(strip_angles(core::trim_white_space(id))); }

std::string normalize_address(std::string_view address) {
  std::string_view s = core::trim_white_space(address);
  std::size_t open = s.rfind('<');
  std::size_t close = s.rfind('>');
  // Without a proper pair of brackets the whole trimmed string is kept and lowered.
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    s = s.substr(open + 1, close - open - 1);
  }
  return core::ascii_lower(core::trim_white_space(s));
}

namespace {

// The cheap look that turns ordinary mail away before any tree is read.
struct PreTest {
  bool sender_is_daemon = false;
  bool subject_is_bounce = false;
  bool report_marker = false;
  // One sign is enough to go on; the reader chosen later applies the stricter tests.
  bool passed() const { return sender_is_daemon || subject_is_bounce || report_marker; }
};

PreTest pre_test(const ParsedMime& message, std::string_view raw) {
  PreTest t;
  bool& sender_is_daemon = t.sender_is_daemon;
  if (message.from) {
    std::string_view address = message.from->address;
    std::size_t at = address.rfind('@');
    // An address without an at sign is tested whole, so a bare "MAILER-DAEMON" still counts as a
    // daemon.
    std::string local = core::to_valid_utf8(at == std::string_view::npos ? address : address.substr(0, at));
    const std::string name = message.from->name.value_or("");
    sender_is_daemon = daemon_local_part().search(local) || core::iequals_ascii(name, "Mail Delivery System") ||
                       core::iequals_ascii(name, "Mail Delivery Subsystem");
  }
  t.subject_is_bounce = message.subject && bounce_subject().search(core::to_valid_utf8(*message.subject));
  // Lowered without the repair: it changes no ASCII byte, and the markers are ASCII.
  std::string head = core::ascii_lower(raw.substr(0, std::min(raw.size(), kPreTestBytes)));
  // A hit inside the body merely leads to a closer look, because read_bounce checks the root's own
  // Content-Type.
  t.report_marker = head.find("report-type=delivery-status") != std::string::npos ||
                    head.find("report-type=\"delivery-status\"") != std::string::npos;
  return t;
}

std::optional<DsnInfo> read_bounce(const ParsedMime& message, const MimeMessage& mime, std::string_view raw,
                                   const PreTest& t) {
  bool standard = false;
  if (!mime.parts().empty()) {
    const MimePart& root = mime.parts().front();
    if (root.type == "multipart" && root.subtype == "report") {
      GMimeContentType* type = g_mime_object_get_content_type(root.object);
      const char* report_type = type != nullptr ? g_mime_content_type_get_parameter(type, "report-type") : nullptr;
      standard = report_type != nullptr && core::iequals_ascii(report_type, "delivery-status");
    }
  }
  // The choice is final: when a standard report has no failed group, the plain reader is not
  // tried.
  if (standard) return read_standard_report(message, mime);
  return read_plain_bounce(message, mime, raw, t.sender_is_daemon, t.subject_is_bounce);
}

}  // namespace

std::optional<DsnInfo> dsn_detect(const ParsedMime& message, core::ByteView raw_bytes) {
  std::string_view raw = core::as_chars(raw_bytes);
  PreTest t = pre_test(message, raw);
  // The raw bytes are needed for parsing here, so empty input ends the search even when sender or
  // subject passed.
  if (!t.passed() || raw.empty()) return std::nullopt;
  return on_parse_stack([&]() -> std::optional<DsnInfo> {
    auto mime = MimeMessage::parse(raw_bytes);
    if (!mime) return std::nullopt;
    // The result owns its strings, so it outlives the tree, which is destroyed when the lambda
    // returns.
    return read_bounce(message, *mime, raw, t);
  });
}

std::optional<DsnInfo> dsn_detect(const ParsedMime& message, const MimeMessage& mime, core::ByteView raw_bytes) {
  std::string_view raw = core::as_chars(raw_bytes);
  PreTest t = pre_test(message, raw);
  // Empty raw bytes are allowed here, since the tree is supplied; the header search then finds
  // nothing.
  if (!t.passed()) return std::nullopt;
  return read_bounce(message, mime, raw, t);
}

}  // namespace pellacrest::email_parser
