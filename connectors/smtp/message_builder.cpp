/*
 * Turns an outgoing mail into the bytes and the envelope for SMTP, or into an error text.
 * build_rfc5322_message checks the addresses and the key, then writes the headers and last the
 * body. Parsing refuses control characters, so parsed names and addresses cannot break a header
 * line, and a subject that holds one is encoded. fold_header breaks lines only at spaces, so its
 * callers put spaces between pieces and cap or encode long ones. Bodies are encoded before the
 * multipart boundary is chosen, because it must not occur in them.
 */
#include "connectors/smtp/message_builder.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"

namespace pellacrest::connectors {

namespace {

constexpr std::size_t kFoldWidth = 78;
// Header pieces that cannot be folded must stay well inside the 998-byte line limit.
constexpr std::size_t kMaxUnfoldableBytes = 900;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_atext(unsigned char c) {
  if (is_alnum(c)) return true;
  static constexpr std::string_view kExtra = "!#$%&'*+-/=?^_`{|}~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Accepts a quoted string or words joined by dots. In the quoted form a backslash takes the next
// character with it, so a quote may appear only after one. A lone quote is too short for that form
// and fails below as an invalid character.
std::expected<void, std::string> check_local_part(std::string_view local) {
  if (local.empty()) return std::unexpected("empty local part");
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    std::string_view inner = local.substr(1, local.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      const char c = inner[i];
      if (c == '\\') {
        if (++i == inner.size()) return std::unexpected("unfinished quoted local part");
      } else if (c == '"') {
        return std::unexpected("stray quote in local part");
      }
    }
    return {};
  }
  // Starting as if a dot had just been seen refuses a leading dot by the same test that refuses
  // "a..b"; the check after the loop refuses a trailing one.
  bool last_dot = true;
  for (char ch : local) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (last_dot) return std::unexpected("misplaced dot in local part");
      last_dot = true;
    } else if (is_atext(c) || c >= 0x80) {
      last_dot = false;
    } else {
      return std::unexpected(fmt::format("invalid character '{}' in local part", ch));
    }
  }
  if (last_dot) return std::unexpected("misplaced dot in local part");
  return {};
}

std::expected<void, std::string> check_domain(std::string_view domain) {
  if (domain.empty()) return std::unexpected("empty domain");
  if (domain.front() == '[') {
    if (domain.size() < 3 || domain.back() != ']') return std::unexpected("invalid domain literal");
    for (char c : domain.substr(1, domain.size() - 2))
      if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) >= 0x80)
        return std::unexpected("invalid domain literal");
    return {};
  }
  std::size_t label = 0;
  // Runs one step past the end, so the last label is checked like the others: for "a." the step at
  // i = 2 finds label 0 and refuses the empty label. Bytes from 0x80 up pass, which lets UTF-8
  // domains through.
  for (std::size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      if (label == 0) return std::unexpected("empty label in domain");
      label = 0;
      continue;
    }
    const auto c = static_cast<unsigned char>(domain[i]);
    if (!(is_alnum(c) || c == '-' || c >= 0x80))
      return std::unexpected(fmt::format("invalid character '{}' in domain", domain[i]));
    ++label;
  }
  return {};
}

// Header line folding: a line break is put before a space, so unfolding gives the exact value
// back. Never right after "Name:".
std::string fold_header(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(name.size() + value.size() + 8);
  out += name;
  out += ':';
  std::size_t line_len = out.size();
  bool first = true;
  std::size_t i = 0;
  // After "Subject:" and a 60-byte word the line is 8 + 1 + 60 = 69 bytes long. A next segment of
  // 9 bytes, its space included, makes 78 and stays; one of 10 makes 79 and starts a new line. A
  // word longer than the width is not split, so callers must keep words well under the hard limit.
  while (i < value.size()) {
    // A segment is a run of spaces and the word after it.
    std::size_t j = i;
    while (j < value.size() && value[j] == ' ') ++j;
    while (j < value.size() && value[j] != ' ') ++j;
    std::string_view seg = value.substr(i, j - i);
    if (first) {
      out += ' ';
      ++line_len;
      first = false;
    } else if (line_len + seg.size() > kFoldWidth && !seg.empty() && seg.front() == ' ') {
      out += "\r\n";
      line_len = 0;
    }
    out += seg;
    line_len += seg.size();
    i = j;
  }
  if (first) out += ' ';
  out += "\r\n";
  return out;
}

bool longest_word_over(std::string_view s, std::size_t limit) {
  std::size_t run = 0;
  for (char c : s) {
    run = (c == ' ') ? 0 : run + 1;
    if (run > limit) return true;
  }
  return false;
}

// A word over 900 bytes has no space to fold at, so it is encoded even when it is plain ASCII:
// rfc2047_encode cuts it into short pieces with spaces between them.
bool needs_encoding(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || is_control(c)) return true;
  }
  return longest_word_over(s, kMaxUnfoldableBytes);
}

// Picks the lightest form that reads back as the same name: Sales Team stays bare, while Sales,
// North is quoted because a bare comma would end the mailbox in a list. Spaces at either end also
// force quotes, as they would be lost outside them.
std::string display_phrase(std::string_view name) {
  if (needs_encoding(name)) return rfc2047_encode(name);
  bool plain = !name.empty();
  for (char c : name)
    if (!(is_atext(static_cast<unsigned char>(c)) || c == ' ')) plain = false;
  if (plain && name.front() != ' ' && name.back() != ' ') return std::string(name);
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string mailbox_text(const Mailbox& mb) {
  if (!mb.display_name || mb.display_name->empty()) return mb.address;
  return display_phrase(*mb.display_name) + " <" + mb.address + ">";
}

std::expected<std::string, std::string> message_ref(std::string_view id, std::string_view header) {
  std::string ref = normalise_message_ref(id);
  for (char c : ref)
    if (is_control(static_cast<unsigned char>(c)))
      return std::unexpected(fmt::format("cannot build RFC 5322 message: {} holds a control character", header));
  // References cannot be encoded or split, so a too long one is an error here and not a broken
  // line later.
  if (ref.size() > kMaxUnfoldableBytes)
    return std::unexpected(fmt::format("cannot build RFC 5322 message: {} entry is too long", header));
  return ref;
}

std::string normalise_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A CR followed by LF counts as one break, and a lone CR or LF becomes CRLF, so "a", CR, "b",
    // LF, "c" gives three lines that each end in CRLF. Empty text gives a single CRLF.
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

struct EncodedBody {
  std::string transfer_encoding;
  std::string bytes;  // ends with CRLF
};

std::string base64_lines(std::string_view data) {
  const std::string b64 = core::base64_encode(core::as_bytes(data));
  std::string out;
  out.reserve(b64.size() + b64.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < b64.size(); i += 76) {
    out += b64.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

// Leaves the text as 7bit only without high bytes, NULs or long lines. The CR is counted too, so
// the longest line kept as 7bit has 997 characters before it. Otherwise the share of high bytes
// decides, as each takes three characters in quoted-printable: 100 of them in 300 bytes still give
// quoted-printable, 101 give base64.
EncodedBody encode_body(std::string_view text) {
  const std::string crlf = normalise_crlf(text);
  std::size_t high = 0;
  bool seven_bit = true;
  std::size_t line = 0;
  for (std::size_t i = 0; i < crlf.size(); ++i) {
    const auto c = static_cast<unsigned char>(crlf[i]);
    if (c >= 0x80) ++high;
    if (c >= 0x80 || c == 0) seven_bit = false;
    if (c == '\n') {
      line = 0;
    } else if (++line > 998) {
      seven_bit = false;
    }
  }
  if (seven_bit) return {"7bit", crlf};
  if (high * 3 <= crlf.size()) return {"quoted-printable", quoted_printable_encode(crlf)};
  return {"base64", base64_lines(crlf)};
}

std::string text_part_headers(std::string_view subtype, const EncodedBody& body) {
  return fmt::format("Content-Type: text/{}; charset=utf-8\r\nContent-Transfer-Encoding: {}\r\n",
                     subtype, body.transfer_encoding);
}

std::string new_boundary(std::string_view must_not_contain_a, std::string_view must_not_contain_b) {
  while (true) {
    // Quoted-printable output never holds "=_", since its "=" is followed by a hex digit or a line
    // break, so such a part cannot match.
    std::string b = "=_" + core::hex_lower(core::random_bytes(12));
    if (must_not_contain_a.find(b) == std::string_view::npos &&
        must_not_contain_b.find(b) == std::string_view::npos)
      return b;
  }
}

}  // namespace

// Returns the text unchanged once it passes, so it can go into a header or the envelope as it is.
// Spaces, angle brackets, commas and semicolons are refused even inside a quoted local part.
std::expected<std::string, std::string> parse_address(std::string_view text) {
  if (text.empty()) return std::unexpected("empty address");
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control(c) || c == ' ') return std::unexpected("white space or control character in address");
    if (c == '<' || c == '>' || c == ',' || c == ';')
      return std::unexpected(fmt::format("invalid character '{}' in address", ch));
  }
  if (!core::is_valid_utf8(text)) return std::unexpected("address is not valid UTF-8");
  // The last "@" is the separator, because a quoted local part may hold one itself.
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::unexpected("missing '@' in address");
  if (auto r = check_local_part(text.substr(0, at)); !r) return std::unexpected(r.error());
  if (auto r = check_domain(text.substr(at + 1)); !r) return std::unexpected(r.error());
  return std::string(text);
}

std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  for (char ch : text)
    if (is_control(static_cast<unsigned char>(ch)) && ch != ' ' && ch != '\t')
      return std::unexpected("control character in mailbox");
  for (char ch : text)
    if (ch == '\t') return std::unexpected("control character in mailbox");
  text = core::ascii_trim(text);  // only spaces are left to trim: controls were refused
  if (text.empty()) return std::unexpected("empty mailbox");
  if (!core::is_valid_utf8(text)) return std::unexpected("mailbox is not valid UTF-8");
  // Without a closing ">" the whole text must be a bare address, so a name followed by an
  // unbracketed address fails on its space.
  if (text.back() != '>') {
    auto addr = parse_address(text);
    if (!addr) return std::unexpected(addr.error());
    return Mailbox{std::nullopt, std::move(*addr)};
  }
  // Find the "<" that opens the address: the first one outside a quoted display name.
  std::size_t open = std::string_view::npos;
  // In "a<b" <x@y>, with the quotes as written, the "<" at index 2 is inside the quotes and is
  // passed over, and the one at index 6 opens the address. A quote that is never closed hides
  // every later "<", so the text is refused.
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      open = i;
      break;
    } else if (c == '>') {
      return std::unexpected("unexpected '>' in mailbox");
    }
  }
  if (open == std::string_view::npos) return std::unexpected("missing '<' in mailbox");
  // The last character is known to be ">", so both brackets are left out: for <x@y> the size is 5
  // and open is 0, which leaves 3 characters. A second "<" in there is refused by parse_address.
  auto addr = parse_address(text.substr(open + 1, text.size() - open - 2));
  if (!addr) return std::unexpected(addr.error());

  std::string_view display = core::ascii_trim(text.substr(0, open));
  Mailbox mb{std::nullopt, std::move(*addr)};
  if (display.empty()) return mb;
  if (display.front() == '"') {
    if (display.size() < 2 || display.back() != '"') return std::unexpected("unterminated quoted display name");
    std::string name;
    // Escapes are removed here and put back by display_phrase when the header is written, so the
    // name is stored as people read it.
    std::string_view inner = display.substr(1, display.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        name += inner[++i];
      } else if (inner[i] == '"') {
        return std::unexpected("stray quote in display name");
      } else {
        name += inner[i];
      }
    }
    mb.display_name = std::move(name);
  } else {
    if (display.find('"') != std::string_view::npos) return std::unexpected("stray quote in display name");
    mb.display_name = std::string(display);
  }
  return mb;
}

std::string normalise_message_ref(std::string_view id) {
  // Trim every white space, line breaks included, before deciding about the brackets.
  const std::string_view t = core::ascii_trim(id);
  if (t.starts_with('<')) return std::string(t);
  // g++ 12 reports an overlap inside this inlined string concatenation that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  return "<" + std::string(t) + ">";
#pragma GCC diagnostic pop
}

std::string rfc5322_date(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  // Division rounds towards zero, so times before 1970 need one second less: -1 ms gives 0 seconds
  // with remainder -1, then -1, which prints as Wed, 31 Dec 1969 23:59:59 +0000.
  if (unix_ms % 1000 < 0) --secs;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The names come from tables and not from strftime, whose day and month names change with the
  // locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string quoted_printable_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  std::size_t pos = 0;
  // The test is <= so that text ending in CRLF gets one more turn with an empty last line, which
  // adds nothing; the output then ends in CRLF exactly when the input did.
  while (pos <= text.size()) {
    std::size_t end = text.find("\r\n", pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      const bool at_end = i + 1 == line.size();
      // One unit is a plain character or a whole "=XX" triple, and a break goes only between
      // units. At width 74 a triple would make 77, so the soft break comes first. A space or tab
      // that ends a line is encoded, since mail systems may strip it, and "=" itself becomes
      // "=3D".
      std::string unit;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_end)) {
        unit.assign(1, static_cast<char>(c));
      } else {
        unit = {'=', kHex[c >> 4], kHex[c & 15]};
      }
      // Keep every encoded line at 76 characters or fewer, the soft break's "=" included.
      if (width + unit.size() > 75) {
        out += "=\r\n";
        width = 0;
      }
      out += unit;
      width += unit.size();
    }
    if (last) break;
    out += "\r\n";
    pos = end + 2;
  }
  return out;
}

std::string rfc2047_encode(std::string_view utf8) {
  constexpr std::size_t kChunk = 45;  // 60 base64 characters + 12 of framing = 72 <= 75
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    // If 44 ASCII bytes are followed by a two-byte character, end is 45 and falls inside it, so
    // cut moves back to 44 and the character starts the next word. The space put between encoded
    // words is ignored by decoders, which gives fold_header a place to break without changing the
    // text.
    std::size_t end = std::min(utf8.size(), i + kChunk);
    // Back up to a character boundary unless that would leave the chunk empty.
    std::size_t cut = end;
    while (cut > i && cut < utf8.size() && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    // A long run of continuation bytes has no boundary to back up to; cutting at end then keeps i
    // moving, where an empty chunk would loop forever.
    if (cut == i) cut = end;
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?";
    out += core::base64_encode(core::as_bytes(utf8.substr(i, cut - i)));
    out += "?=";
    i = cut;
  }
  if (out.empty()) out = "=?UTF-8?B?" "?=";
  return out;
}

std::expected<BuiltMessage, std::string> build_rfc5322_message(const OutgoingEmail& email,
                                                               const MessageSender& sender,
                                                               std::int64_t now_unix_ms) {
  auto from_addr = parse_address(sender.address);
  if (!from_addr) return std::unexpected("invalid SMTP from_address: " + from_addr.error());
  Mailbox from{sender.display_name, *from_addr};
  if (from.display_name) {
    for (char c : *from.display_name)
      if (is_control(static_cast<unsigned char>(c)))
        return std::unexpected(std::string("cannot build RFC 5322 message: the sender name holds a control character"));
  }

  auto to = parse_mailbox(email.to);
  if (!to) return std::unexpected(fmt::format("invalid {} mailbox: {}", "to", to.error()));
  std::vector<Mailbox> cc;
  for (const auto& entry : email.cc) {
    auto mb = parse_mailbox(entry);
    if (!mb) return std::unexpected(fmt::format("invalid {} mailbox: {}", "cc", mb.error()));
    cc.push_back(std::move(*mb));
  }

  std::string domain = from.address.substr(from.address.rfind('@') + 1);
  if (domain.empty()) domain = sender.host;
  if (email.key.empty())
    return std::unexpected(std::string("cannot build RFC 5322 message: empty message key"));
  // The key becomes the left part of the Message-ID, so the same key and sender domain give the
  // same ID each time the message is built.
  for (char ch : email.key) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(is_atext(c) || c == '.'))
      return std::unexpected(std::string("cannot build RFC 5322 message: the message key is not a valid Message-ID part"));
  }
  for (char ch : domain)
    if (is_control(static_cast<unsigned char>(ch)) || ch == ' ' || ch == '<' || ch == '>')
      return std::unexpected(std::string("cannot build RFC 5322 message: the Message-ID domain is not valid"));
  const std::string message_id = "<" + email.key + "@" + domain + ">";

  std::string subject = email.subject.value_or(std::string{});
  // A line break in the subject makes needs_encoding true, so it ends up inside the base64 and
  // cannot start a new header.
  const std::string subject_value = needs_encoding(subject) ? rfc2047_encode(subject) : subject;

  std::string head;
  head += fold_header("From", mailbox_text(from));
  head += fold_header("To", mailbox_text(*to));
  head += fold_header("Date", rfc5322_date(now_unix_ms));
  head += subject.empty() ? std::string("Subject: \r\n") : fold_header("Subject", subject_value);
  head += fold_header("Message-ID", message_id);
  if (email.in_reply_to) {
    auto ref = message_ref(*email.in_reply_to, "In-Reply-To");
    if (!ref) return std::unexpected(ref.error());
    head += fold_header("In-Reply-To", *ref);
  }
  if (!email.references.empty()) {
    std::string joined;
    // Joined with single spaces so that fold_header can break between entries; each entry alone is
    // within the length limit.
    for (const auto& r : email.references) {
      auto ref = message_ref(r, "References");
      if (!ref) return std::unexpected(ref.error());
      if (!joined.empty()) joined += ' ';
      joined += *ref;
    }
    head += fold_header("References", joined);
  }
  if (!cc.empty()) {
    std::string list;
    for (const auto& mb : cc) {
      if (!list.empty()) list += ", ";
      list += mailbox_text(mb);
    }
    head += fold_header("Cc", list);
  }
  head += "MIME-Version: 1.0\r\n";

  const EncodedBody plain = encode_body(email.text);
  std::string bytes;
  if (!email.html) {
    bytes = head + text_part_headers("plain", plain) + "\r\n" + plain.bytes;
  } else {
    const EncodedBody html = encode_body(*email.html);
    const std::string boundary = new_boundary(plain.bytes, html.bytes);
    bytes = head;
    // The boundary has to be quoted because it contains "=", which is not allowed in a bare
    // parameter value.
    bytes += fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"\r\n\r\n", boundary);
    // The plain part goes first because the parts of multipart/alternative are ordered from
    // simplest to preferred. The CRLF in front of each later delimiter belongs to the delimiter,
    // so a part keeps its own final CRLF.
    bytes += "--" + boundary + "\r\n" + text_part_headers("plain", plain) + "\r\n" + plain.bytes;
    bytes += "\r\n--" + boundary + "\r\n" + text_part_headers("html", html) + "\r\n" + html.bytes;
    bytes += "\r\n--" + boundary + "--\r\n";
  }

  BuiltMessage built;
  built.bytes = std::move(bytes);
  built.message_id = message_id;
  // The envelope takes bare addresses without display names, To first and then Cc in order.
  // Duplicates are kept.
  built.envelope.reverse_path = from.address;
  built.envelope.recipients.push_back(to->address);
  for (const auto& mb : cc) built.envelope.recipients.push_back(mb.address);
  return built;
}

}  // namespace pellacrest::connectors
