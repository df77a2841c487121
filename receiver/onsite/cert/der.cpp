/*
 * Writes DER elements from the inside out and reads them back one at a time. On the writing side
 * der_wrap, der_oid, der_bits and der_time prepare the content first and hand it to der_element,
 * which puts tag and length in front, so a nested structure is built innermost part first. On the
 * reading side a DerReader keeps the unread rest of a buffer and moves past an element once it is
 * taken. Its elements are views, so the buffer must outlive them. Times pass through the calendar
 * helpers at the top, in whole seconds of UTC.
 */
#include "receiver/onsite/cert/der.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace pellacrest::receiver {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years start on 1 March here, so a leap day comes last and January and February belong to the
  // year before. An era is 400 years or 146097 days; 719468 is the day count from 0000-03-01 to
  // 1970-01-01. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The month index runs from 0 for March to 11 for February, and (153 * index + 2) / 5 is the
  // number of days before that month: 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, the
  // final term keeps the result at 399; without it 146000 / 365 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds toward minus infinity, where plain division rounds toward zero. With it -1 ms becomes
// second -1, day -1 and remainder 86399, which is 1969-12-31 23:59:59.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

core::Bytes der_element(std::uint8_t tag, core::ByteView content) {
  core::Bytes out;
  out.reserve(content.size() + 6);
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::vector<std::uint8_t> len;
    // Prepending the low byte each round leaves the length big-endian with no leading zero, as DER
    // requires: 300 becomes 01 2C, written after 0x82.
    for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

core::Bytes der_wrap(std::uint8_t tag, std::initializer_list<core::ByteView> parts) {
  core::Bytes content;
  for (const auto& p : parts) content.insert(content.end(), p.begin(), p.end());
  return der_element(tag, content);
}

// Characters are not checked, and at least two arcs must be present because arcs[1] is read below.
core::Bytes der_oid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::uint64_t value = 0;
  for (char c : dotted) {
    if (c == '.') {
      arcs.push_back(value);
      value = 0;
    } else {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  arcs.push_back(value);
  core::Bytes content;
  // Seven bits per byte, high group first, with the top bit set on all but the last byte: 840
  // becomes 86 48.
  auto base128 = [&](std::uint64_t v) {
    std::vector<std::uint8_t> tmp{static_cast<std::uint8_t>(v & 0x7F)};
    for (v >>= 7; v != 0; v >>= 7) tmp.insert(tmp.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    content.insert(content.end(), tmp.begin(), tmp.end());
  };
  // The first two arcs share one number, so 1.2 is written as 42 (0x2A).
  base128(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
  return der_element(der_tag::oid, content);
}

core::Bytes der_utf8(std::string_view text) { return der_element(der_tag::utf8_string, core::as_bytes(text)); }

core::Bytes der_bits(core::ByteView bits) {
  core::Bytes content{0};
  content.insert(content.end(), bits.begin(), bits.end());
  return der_element(der_tag::bit_string, content);
}

std::expected<core::Bytes, std::string> der_time(std::int64_t unix_ms) {
  const std::int64_t secs = floor_div(unix_ms, 1000);
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  const Civil c = civil_from_days(days);
  // Both time forms have a fixed width, and GeneralizedTime has room for four year digits, so a
  // fifth would shift the fields after it.
  if (c.year < 1 || c.year > 9999) return std::unexpected(std::string("time out of range"));
  const auto hh = static_cast<int>(rem / 3600), mm = static_cast<int>(rem / 60 % 60), ss = static_cast<int>(rem % 60);
  char buf[32];
  // RFC 5280: UTCTime for 1950 to 2049; a two-digit year outside that would read back wrong.
  const bool utc = c.year >= 1950 && c.year < 2050;
  if (utc) {
    std::snprintf(buf, sizeof buf, "%02d%02u%02u%02d%02d%02dZ", static_cast<int>(c.year % 100), c.month, c.day, hh,
                  mm, ss);
  } else {
    std::snprintf(buf, sizeof buf, "%04d%02u%02u%02d%02d%02dZ", static_cast<int>(c.year), c.month, c.day, hh, mm,
                  ss);
  }
  return der_element(utc ? der_tag::utc_time : der_tag::generalized_time, core::as_bytes(buf));
}

// The rest moves on only after success; a failed read leaves the reader where it was.
std::optional<DerElement> DerReader::next() {
  if (rest_.size() < 2) return std::nullopt;
  const std::uint8_t tag = rest_[0];
  std::size_t pos = 2;
  std::size_t length = rest_[1];
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    // A count of 0 would be the indefinite length, which DER forbids. The size check comes before
    // the length bytes are read.
    if (count < 1 || count > 4 || rest_.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
    pos += count;
  }
  // Subtracting cannot wrap, since pos is already known to fit, while pos + length could overflow
  // a 32-bit size.
  if (rest_.size() - pos < length) return std::nullopt;
  DerElement e{tag, rest_.subspan(pos, length), rest_.subspan(0, pos + length)};
  rest_ = rest_.subspan(pos + length);
  return e;
}

// None can mean another tag, an empty rest or a malformed element with this tag; in none of these
// cases does the reader move.
std::optional<DerElement> DerReader::next_if(std::uint8_t tag) {
  if (rest_.empty() || rest_[0] != tag) return std::nullopt;
  return next();
}

// Unlike next_if, a well-formed element with the wrong tag is consumed, so a caller cannot try
// another tag afterwards.
std::optional<DerElement> DerReader::expect(std::uint8_t tag) {
  auto e = next();
  if (!e || e->tag != tag) return std::nullopt;
  return e;
}

std::optional<std::int64_t> der_read_time(const DerElement& element) {
  const std::string_view text = core::as_chars(element.content);
  std::size_t digits;
  if (element.tag == der_tag::utc_time) {
    digits = 12;
  } else if (element.tag == der_tag::generalized_time) {
    digits = 14;
  } else {
    return std::nullopt;
  }
  if (text.size() != digits + 1 || text.back() != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  std::size_t p = 0;
  std::int64_t year;
  if (digits == 12) {
    const int yy = num(0, 2);
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    p = 2;
  } else {
    year = num(0, 4);
    p = 4;
  }
  const int month = num(p, 2), day = num(p + 2, 2), hour = num(p + 4, 2), minute = num(p + 6, 2),
            second = num(p + 8, 2);
  // The month is tested first because days_in_month uses it as a table index.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
    return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return ((days * 86400) + hour * 3600 + minute * 60 + second) * 1000;
}

}  // namespace pellacrest::receiver
