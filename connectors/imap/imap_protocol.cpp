/*
 * Turns IMAP reply lines into values and values into command text, without touching a connection.
 * Incoming lines are first tested for the tagged status, a response code or an announced literal
 * size; a completed reply is then walked item by item to extract the mailbox state, the search
 * UIDs or one message body. Outgoing text is built by the quoting, mailbox name, date and XOAUTH2
 * encoders. Malformed input mostly yields an empty optional rather than an error, so callers must
 * test each result. The functions share no mutable state and can be called in any order.
 */
#include "connectors/imap/imap_protocol.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/unicode.hpp"

namespace pellacrest::connectors {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts text only when the whole of it is one number that fits T. from_chars skips no spaces and
// takes no plus sign, and it reports overflow, so "12]", "+5" and, for 32 bits, "4294967296" all
// give none.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The run of ASCII digits at the start of text.
std::string_view leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return text.substr(0, n);
}

// The rest of a tagged line after the tag, the space and the status word; none when the line
// is not the tagged reply of tag.
std::optional<std::string_view> after_status_word(std::string_view line, std::string_view tag) {
  if (!line.starts_with(tag) || line.size() <= tag.size() || line[tag.size()] != ' ') return std::nullopt;
  std::string_view rest = line.substr(tag.size() + 1);
  std::size_t space = rest.find(' ');
  std::string word = core::ascii_upper(rest.substr(0, space));
  if (word != "OK" && word != "NO" && word != "BAD") return std::nullopt;
  // The space stays at the front of the result, so a caller has to trim it; a line that ends at
  // the status word gives an empty view, not none.
  return space == std::string_view::npos ? std::string_view() : rest.substr(space);
}

using i128 = __int128;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12; the day is not range
// checked, so day 0 or 40 simply moves the date).
i128 days_from_civil(i128 y, i128 m, i128 d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives (-1 - 399) / 400 = -1, not 0.
  i128 era = (y >= 0 ? y : y - 399) / 400;
  i128 yoe = y - era * 400;
  i128 mp = (m + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before month mp, with March as 0: April gives 31 and
  // May 61.
  i128 doy = (153 * mp + 2) / 5 + d - 1;
  i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date era is 4 and doe 135080, so the result is 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year, month, day;
};

// The inverse of days_from_civil, with the same March-based years and 400-year eras. Day 0 gives
// era 4, yoe 369, doy 306 and mp 10, which is 1 January of 1969 + 1.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 the sum would be 146000, or year 400, and subtracting 1 keeps it at
  // 399.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Lower case for lookups; the position in the table plus one is the month number.
constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Keeps empty pieces, so the caller's check on the number of pieces also catches doubled or
// missing separators. The pieces are views into text and live no longer than it does.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(sep, pos);
    out.push_back(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + 1;
  }
}

// Modified base64 of RFC 3501 (comma for slash, no padding).
void append_modified_base64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over become two or three characters, with the unused low bits zero. The
  // bytes 00 FC give "APw".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
}

bool is_modified_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == ',';
}

// Printable ASCII outside "&...-" runs; each run is "&-" or modified base64 of whole UTF-16
// units whose spare bits are zero.
bool is_modified_utf7(std::string_view name) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    // Bytes of a multi-byte UTF-8 character fail here whether char is signed (below 0x20) or
    // unsigned (above 0x7E).
    if (c < 0x20 || c > 0x7E) return false;
    if (c != '&') {
      ++i;
      continue;
    }
    std::size_t start = ++i;
    while (i < name.size() && is_modified_base64_char(name[i])) ++i;
    if (i >= name.size() || name[i] != '-') return false;
    std::size_t chars = i - start;
    ++i;
    if (chars == 0) continue;  // "&-" is the "&" itself
    std::size_t bits = chars * 6;
    // Whole 16-bit units in 6-bit characters leave 0, 2 or 4 spare bits: 3 characters are 18 bits,
    // one unit and 2 spare. A larger remainder means the run has a wrong length.
    if (bits % 16 >= 6) return false;
    std::size_t spare = bits % 16;
    // i is already past the closing "-", so the run's last character is two back. In "&APw-" it is
    // "w", value 48, whose two low bits are zero; "&APx-" would be refused.
    std::size_t last = kAlphabet.find(name[i - 2]);
    if (spare > 0 && (last & ((1u << spare) - 1)) != 0) return false;
  }
  return true;
}

}  // namespace

// None means the line is not this command's completion: it is untagged, carries another tag, or
// has an unknown status word.
std::optional<ImapStatus> imap_tagged_status(std::string_view line, std::string_view tag) {
  // The space is required right after the tag, so tag "a1" does not match a line that starts with
  // "a12".
  if (!line.starts_with(tag) || line.size() <= tag.size() || line[tag.size()] != ' ') return std::nullopt;
  std::string_view rest = line.substr(tag.size() + 1);
  std::string word = core::ascii_upper(rest.substr(0, rest.find(' ')));
  if (word == "OK") return ImapStatus::ok;
  if (word == "NO") return ImapStatus::no;
  if (word == "BAD") return ImapStatus::bad;
  return std::nullopt;
}

// Answers the first word inside the brackets, upper-cased and without its arguments: "a1 NO
// [AUTHENTICATIONFAILED] bad" gives "AUTHENTICATIONFAILED". A tagged line whose text does not
// start with "[" has no code.
std::optional<std::string> imap_response_code(std::string_view line, std::string_view tag) {
  auto rest = after_status_word(line, tag);
  if (!rest) return std::nullopt;
  std::string_view text = *rest;
  text = core::ascii_trim_start(text);
  if (!text.starts_with('[')) return std::nullopt;
  text.remove_prefix(1);
  std::size_t end = text.find_first_of("] ");
  if (end == std::string_view::npos) return std::nullopt;
  return core::ascii_upper(text.substr(0, end));
}

// The size of the literal that follows this line: "BODY[] {310}" gives 310. Sizes that do not fit
// 64 bits give none, as does a line that does not end in "}".
std::optional<std::uint64_t> imap_literal_size(std::string_view line) {
  if (!line.ends_with('}')) return std::nullopt;
  std::size_t open = line.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inner = line.substr(open + 1, line.size() - open - 2);
  // "{310+}" is the non-synchronizing form of a literal and has the same size.
  if (inner.ends_with('+')) inner.remove_suffix(1);
  if (inner.empty() || !std::all_of(inner.begin(), inner.end(), is_digit)) return std::nullopt;
  return parse_number<std::uint64_t>(inner);
}

std::string imap_line_text(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return core::to_valid_utf8(raw);
}

std::expected<void, ConnectorError> imap_check_status(const ImapReply& reply) {
  switch (reply.status) {
    case ImapStatus::ok:
      return {};
    case ImapStatus::no:
      return std::unexpected(ConnectorError::protocol("imap", "IMAP command rejected (NO)"));
    case ImapStatus::bad:
      break;
  }
  return std::unexpected(ConnectorError::protocol("imap", "IMAP command malformed (BAD)"));
}

// Builds an IMAP quoted string: a"b becomes "a\"b". CR and LF cannot appear in one and would end
// the command line early, so they are dropped.
std::string imap_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string imap_mailbox_name(std::string_view name) {
  // A name already in modified UTF-7 (as a user may copy it from a server listing) goes out as
  // it is; any other "&" would be read by the server as the start of an encoded run.
  if (is_modified_utf7(name)) return std::string(name);
  std::string out;
  std::vector<std::uint8_t> pending;  // UTF-16BE bytes of the run not yet written
  // Ends the open encoded run. It has to run before each printable character and once after the
  // loop, or the pending characters would come out late or be lost.
  auto flush = [&] {
    if (pending.empty()) return;
    out += '&';
    append_modified_base64(out, pending);
    out += '-';
    pending.clear();
  };
  auto push_unit = [&](char16_t u) {
    pending.push_back(static_cast<std::uint8_t>(u >> 8));
    pending.push_back(static_cast<std::uint8_t>(u & 0xFF));
  };
  std::string_view rest = name;
  while (!rest.empty()) {
    auto d = core::decode_utf8(rest);
    rest.remove_prefix(d->length);
    char32_t c = d->scalar;
    if (c >= 0x20 && c <= 0x7E) {
      flush();
      // "&" opens an encoded run, so a plain one is written as "&-": "R&D" becomes "R&-D".
      out += c == U'&' ? std::string("&-") : std::string(1, static_cast<char>(c));
    } else if (c > 0xFFFF) {
      // Characters above U+FFFF take two UTF-16 units, a surrogate pair: U+1F600 leaves v = 0xF600
      // and gives D83D, then DE00.
      char32_t v = c - 0x10000;
      push_unit(static_cast<char16_t>(0xD800 + (v >> 10)));
      push_unit(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      // Neighbouring characters outside printable ASCII collect in one run, and control characters
      // are encoded as well. "Entwürfe" becomes "Entw&APw-rfe".
      push_unit(static_cast<char16_t>(c));
    }
  }
  flush();
  return out;
}

// The SASL XOAUTH2 message: the user and bearer fields each end with byte 0x01, and one more 0x01
// closes the message. The result is the base64 of the whole and still contains the token, so treat
// it as a secret.
std::string xoauth2_initial_response(std::string_view username, std::string_view access_token) {
  std::string raw = "user=";
  raw += username;
  raw += '\x01';
  raw += "auth=Bearer ";
  raw += access_token;
  raw += "\x01\x01";
  std::string encoded = core::base64_encode(core::as_bytes(raw));
  std::fill(raw.begin(), raw.end(), '\0');
  return encoded;
}

// Takes the first usable UIDVALIDITY and UIDNEXT from the reply's untagged lines. UIDVALIDITY is
// required, because UIDs mean nothing without it; a missing UIDNEXT is passed on as none. The
// reply's status is not looked at here.
std::expected<SelectedMailbox, ConnectorError> imap_parse_select(const ImapReply& reply) {
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  auto find_value = [](const std::string& upper, std::string_view original, std::string_view pattern)
      -> std::optional<std::uint32_t> {
    std::size_t at = upper.find(pattern);
    if (at == std::string::npos) return std::nullopt;
    // The position found in the upper-cased copy is applied to the original, which relies on
    // upper-casing keeping the length. Digits are read up to the closing bracket.
    return parse_number<std::uint32_t>(leading_digits(original.substr(at + pattern.size())));
  };
  for (const auto& item : reply.items) {
    const auto* line = std::get_if<ImapLine>(&item);
    if (line == nullptr) continue;
    std::string upper = core::ascii_upper(line->text);
    if (!uidvalidity) uidvalidity = find_value(upper, line->text, "[UIDVALIDITY ");
    if (!uidnext) uidnext = find_value(upper, line->text, "[UIDNEXT ");
  }
  if (!uidvalidity) return std::unexpected(ConnectorError::protocol("imap", "SELECT response missing UIDVALIDITY"));
  return SelectedMailbox{*uidvalidity, uidnext};
}

// Gathers UIDs from every "* SEARCH" line in server order, unsorted and with duplicates kept. An
// empty result can mean no matches or no such line.
std::vector<std::uint32_t> imap_search_uids(const ImapReply& reply) {
  std::vector<std::uint32_t> out;
  for (const auto& item : reply.items) {
    const auto* line = std::get_if<ImapLine>(&item);
    if (line == nullptr || line->text.size() < 8 || !core::iequals_ascii(std::string_view(line->text).substr(0, 8), "* SEARCH")) {
      continue;
    }
    for (auto piece : core::split_ascii_white_space(std::string_view(line->text).substr(8))) {
      // Skips words that are not plain numbers: "* SEARCH 4 7 (MODSEQ 9)" gives 4 and 7.
      if (!std::all_of(piece.begin(), piece.end(), is_digit)) continue;
      if (auto uid = parse_number<std::uint32_t>(piece)) out.push_back(*uid);
    }
  }
  return out;
}

// The UTC date the given number of days before now_ms, in the form SEARCH expects, such as
// "5-Mar-2024". Month names come from the fixed English table, and years 0 to 999 are padded to
// four digits.
std::string imap_search_date_at(std::int64_t now_ms, std::int64_t days) {
  std::int64_t day = now_ms / 86400000;
  // Division truncates toward zero, so times before 1970 need one day less: -1 ms is in day -1, 31
  // December 1969, not day 0.
  if (now_ms % 86400000 < 0) --day;
  CivilDate date = civil_from_days(day - days);
  return std::to_string(date.day) + "-" + std::string(kMonthNames[date.month - 1]) + "-" +
         (date.year >= 0 && date.year < 1000 ? std::string(4 - std::to_string(date.year).size(), '0') : "") +
         std::to_string(date.year);
}

std::string imap_search_date(std::int64_t days) { return imap_search_date_at(core::now_unix_ms(), days); }

// Reads the quoted date after INTERNALDATE into Unix milliseconds: "01-Jan-1970 01:00:00 +0100"
// gives 0. A missing zone counts as UTC; a missing quote or a part that is not a number gives
// none.
std::optional<std::int64_t> internaldate_to_ms(std::string_view line) {
  std::string upper = core::ascii_upper(line);
  std::size_t at = upper.find("INTERNALDATE");
  if (at == std::string::npos) return std::nullopt;
  std::size_t q1 = line.find('"', at);
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = line.find('"', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  auto parts = core::split_ascii_white_space(line.substr(q1 + 1, q2 - q1 - 1));
  if (parts.size() < 2) return std::nullopt;
  std::string_view zone = parts.size() >= 3 ? parts[2] : std::string_view("+0000");

  auto date = split_on(parts[0], '-');
  if (date.size() != 3) return std::nullopt;
  auto day = parse_number<std::int64_t>(date[0]);
  auto year = parse_number<std::int64_t>(date[2]);
  const std::string month_text = core::ascii_lower(date[1]);
  auto month_it = std::find(std::begin(kMonths), std::end(kMonths), month_text);
  if (!day || !year || month_it == std::end(kMonths)) return std::nullopt;
  std::int64_t month = (month_it - std::begin(kMonths)) + 1;

  auto time = split_on(parts[1], ':');
  if (time.size() != 3) return std::nullopt;
  auto hours = parse_number<std::int64_t>(time[0]);
  auto minutes = parse_number<std::int64_t>(time[1]);
  auto seconds = parse_number<std::int64_t>(time[2]);
  if (!hours || !minutes || !seconds) return std::nullopt;

  int sign = 1;
  if (zone.starts_with('-')) {
    sign = -1;
    zone.remove_prefix(1);
  } else if (zone.starts_with('+')) {
    zone.remove_prefix(1);
  }
  if (zone.size() < 4) return std::nullopt;
  auto zone_hours = parse_number<std::int64_t>(zone.substr(0, 2));
  auto zone_minutes = parse_number<std::int64_t>(zone.substr(2, 2));
  if (!zone_hours || !zone_minutes) return std::nullopt;

  // Local time is ahead of UTC by a positive offset, so the offset is subtracted. The sum is done
  // in 128 bits because a 64-bit year times days and seconds would overflow.
  i128 secs = days_from_civil(*year, month, *day) * 86400 + i128(*hours) * 3600 + i128(*minutes) * 60 + *seconds -
              i128(sign) * (i128(*zone_hours) * 3600 + i128(*zone_minutes) * 60);
  constexpr i128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr i128 kMin = std::numeric_limits<std::int64_t>::min();
  // The year is any 64-bit number, so even the seconds may be out of range: saturate.
  if (secs > kMax / 1000) return std::numeric_limits<std::int64_t>::max();
  if (secs < kMin / 1000) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(secs * 1000);
}

bool is_fetch_line(std::string_view line) {
  auto pieces = core::split_ascii_white_space(line);
  return pieces.size() >= 3 && pieces[0] == "*" && std::all_of(pieces[1].begin(), pieces[1].end(), is_digit) &&
         core::iequals_ascii(pieces[2], "FETCH");
}

// Decides which untagged lines a reply keeps; what is refused here never reaches the parsers below
// or above. A new parser that needs other lines therefore needs its mode widened.
bool imap_keeps_line(ImapKeep keep, std::string_view line) {
  auto starts_with_word = [&](std::string_view prefix) { return core::istarts_with_ascii(line, prefix); };
  switch (keep) {
    case ImapKeep::all:
      return true;
    case ImapKeep::none:
      return false;
    case ImapKeep::search:
      return starts_with_word("* SEARCH");
    case ImapKeep::select:
      // The values imap_parse_select looks for are all in bracketed response codes.
      return line.find('[') != std::string_view::npos;
    case ImapKeep::list:
      return starts_with_word("* LIST ");
    case ImapKeep::fetch:
      // A line without "*" is the rest of a FETCH record after a literal and may hold its UID or
      // date, so it is kept too.
      return !line.starts_with('*') || is_fetch_line(line);
  }
  return false;
}

std::optional<std::uint32_t> fetch_line_uid(std::string_view line) {
  std::string upper = core::ascii_upper(line);
  std::size_t pos = 0;
  while ((pos = upper.find("UID ", pos)) != std::string::npos) {
    // "UID " counts only at the start of an item, after a space, a "(" or the line's start, so a
    // longer word ending in UID is not taken for it.
    bool starts_item = pos == 0 || upper[pos - 1] == ' ' || upper[pos - 1] == '(';
    std::size_t after = pos + 4;
    if (starts_item) {
      if (auto uid = parse_number<std::uint32_t>(leading_digits(line.substr(after)))) return uid;
    }
    pos = after;
  }
  return std::nullopt;
}

// True for literals holding the whole message: "BODY[] {310}" or "RFC822 {310}". Partial ones such
// as "BODY[HEADER] {310}" or "RFC822.HEADER {310}" do not match.
bool announces_body_literal(std::string_view line) {
  if (!imap_literal_size(line)) return false;
  std::string_view before = line.substr(0, line.find('{'));
  before = core::ascii_trim_end(before);
  std::string upper = core::ascii_upper(before);
  return upper.ends_with("BODY[]") || upper.ends_with("RFC822");
}

// Rebuilds FETCH records from lines and literals, then picks the body for uid. A "*" line closes
// the open record, and a FETCH line opens the next. With "* 3 FETCH (BODY[] {5}", a 5-byte literal
// and " UID 7)", the UID arrives after the body and still joins the same record.
std::optional<FetchedBody> imap_fetch_reply_body(const ImapReply& reply, std::uint32_t uid) {
  struct Record {
    std::optional<std::uint32_t> uid;
    std::optional<std::int64_t> date;
    std::optional<core::Bytes> body;
  };
  std::vector<Record> kept;
  std::optional<Record> current;
  bool body_announced = false;
  for (const auto& item : reply.items) {
    if (const auto* literal = std::get_if<ImapLiteral>(&item)) {
      // Only the literal right after a line announcing a body is taken, and the first one wins;
      // literals of other items are passed over.
      if (current && body_announced && !current->body) current->body = literal->bytes;
      body_announced = false;
      continue;
    }
    const std::string& line = std::get<ImapLine>(item).text;
    if (line.starts_with('*')) {
      if (current) kept.push_back(std::move(*current));
      current.reset();
      if (is_fetch_line(line)) current = Record{fetch_line_uid(line), std::nullopt, std::nullopt};
    } else if (current && !current->uid) {
      current->uid = fetch_line_uid(line);
    }
    // The date may come before or after the body, so each line of the record is tried until one
    // gives it.
    if (current && !current->date) current->date = internaldate_to_ms(line);
    body_announced = announces_body_literal(line);
  }
  if (current) kept.push_back(std::move(*current));

  auto pick = [&](auto pred) -> std::optional<FetchedBody> {
    for (auto& r : kept) {
      if (pred(r) && r.body) return FetchedBody{std::move(*r.body), r.date};
    }
    return std::nullopt;
  };
  // A record with the exact UID and a body wins. Failing that, one whose UID the server left out
  // is accepted; a record of a different UID is never returned.
  if (auto exact = pick([&](const Record& r) { return r.uid == uid; })) return exact;
  return pick([](const Record& r) { return !r.uid.has_value(); });
}

}  // namespace pellacrest::connectors
