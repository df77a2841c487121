// Failure sentences, the record, tag and enumeration drivers over either source, and parsing
// text into a value.
#include "core/json_read.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace pellacrest::core {

using nlohmann::ordered_json;

std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test below.
    // As unsigned values they are copied through, which keeps UTF-8 sequences whole.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

// Takes the shortest scientific form apart into sign, digits and exponent, then places the decimal
// point itself. For 1234.5 the digits are 12345 and exp is 3, so kk is 4 and the point goes after
// the fourth digit. Zero keeps its sign: -0.0 gives "-0.0".
std::string format_shortest_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // std::from_chars does not accept a leading plus sign, which to_chars writes for exponents of
  // zero and above.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // Drop trailing zeros of the significand (to_chars gives the shortest digits, but "0e+00").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = exp + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  // Integral values below 10^16 are padded with zeros: 1e15 has kk 16 and is written out in full,
  // while 1e16 has kk 17 and falls through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values down to 10^-5 stay in plain notation: 0.00015 has digits 15 and kk -3, giving
    // "0." then three zeros then 15. With kk at -5, 1e-6 takes the exponent form instead.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace json_detail {

std::string found_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::unsigned_int: return fmt::format("integer `{}`", n.u);
    case JsonNumber::Kind::signed_int: return fmt::format("integer `{}`", n.i);
    case JsonNumber::Kind::floating: break;
  }
  return "floating point `" + format_shortest_double(n.f) + "`";
}

// An empty list would come out as a bare "one of ", so unknown_variant and unknown_field deal with
// that case before calling.
std::string list_names(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expect) {
  return fmt::format("invalid type: {}, expected {}", found, expect);
}

// ---------------------------------------------------------------- record drivers

namespace {

std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, list_names(names));
}

// For a record named AiSettings with six members this gives "struct AiSettings with 6 elements".
std::string length_expectation(const RecordDesc& rec) {
  std::size_t n = rec.members.size();
  return fmt::format("{} with {} {}", rec.expectation, n, n == 1 ? "element" : "elements");
}

std::string unknown_field(std::string_view name, const RecordDesc& rec) {
  if (rec.members.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  std::vector<std::string_view> names;
  for (const auto& m : rec.members) names.push_back(m.name);
  return fmt::format("unknown field `{}`, expected {}", name, list_names(names));
}

// These overloads let the drivers below be written once: the source type picks the matching reader
// from the member table at compile time.
bool read_member(TextSource& s, const MemberDesc& m, void* obj) { return m.read_text(s, obj); }
bool read_member(ValueSource& s, const MemberDesc& m, void* obj) { return m.read_value(s, obj); }

// Matches array elements to members by table order. Surplus elements are not looked at here; they
// are left for the caller's seq_end.
template <class S>
bool by_position(S& src, typename S::SeqState& st, const RecordDesc& rec, void* obj,
                 bool skip_first) {
  bool more = false;
  // The first element is the tag that find_tag has already matched. It is not counted in i, so a
  // tagged array holding the tag and one member reports "invalid length 1" when the second member
  // is missing.
  if (skip_first) {
    if (!src.seq_next(st, more)) return false;
    if (more && !src.skip()) return false;
  }
  for (std::size_t i = 0; i < rec.members.size(); ++i) {
    const MemberDesc& m = rec.members[i];
    if (!src.seq_next(st, more)) return false;
    if (!more) {
      // An optional member is not exempt here, unlike in by_name: a short array is accepted only
      // if each missing member is defaulted or the whole record is.
      if (!rec.default_whole && m.presence != Presence::defaulted)
        return src.fail_deferred(
            fmt::format("invalid length {}, expected {}", i, length_expectation(rec)));
      // Without a set_default the member keeps what obj already holds.
      if (m.set_default) m.set_default(obj);
      continue;
    }
    if (!read_member(src, m, obj)) return false;
  }
  return true;
}

// Matches members by name in whatever order they arrive, marking each table index in seen, then
// settles the ones that never came.
template <class S>
bool by_name(S& src, typename S::MapState& st, const RecordDesc& rec, void* obj,
             std::string_view skip_key) {
  std::vector<bool> seen(rec.members.size(), false);
  std::string key;
  for (;;) {
    bool more = false;
    if (!src.map_next_key(st, key, more)) return false;
    if (!more) break;
    // The tag is passed over before the table lookup, so refuse_unknown does not reject it.
    if (!skip_key.empty() && key == skip_key) {
      if (!src.map_value(st) || !src.skip()) return false;
      continue;
    }
    std::size_t idx = 0;
    while (idx < rec.members.size() && rec.members[idx].name != key) ++idx;
    if (idx == rec.members.size()) {
      if (rec.refuse_unknown) return src.fail_deferred(unknown_field(key, rec));
      if (!src.map_value(st) || !src.skip()) return false;
      continue;
    }
    // Checked before the value is read, so a repeat cannot overwrite the first value. Repeats of
    // ignored unknown names are not tracked and pass.
    if (seen[idx]) return src.fail_deferred(fmt::format("duplicate field `{}`", key));
    if (!src.map_value(st)) return false;
    if (!read_member(src, rec.members[idx], obj)) return false;
    seen[idx] = true;
  }
  for (std::size_t i = 0; i < rec.members.size(); ++i) {
    if (seen[i]) continue;
    const MemberDesc& m = rec.members[i];
    // Members are checked in table order, so with several missing the sentence names the first one
    // in the table. An absent optional member is no failure.
    if (m.presence == Presence::required && !rec.default_whole)
      return src.fail_deferred(fmt::format("missing field `{}`", m.name));
    if (m.set_default) m.set_default(obj);
  }
  return true;
}

// The next character chooses the form: an array is read by position, an object by name, anything
// else is a type failure. A false result means the failure is already recorded in src, so callers
// just return.
template <class S>
bool read_record_t(S& src, const RecordDesc& rec, void* obj, std::string_view skip_key,
                   bool skip_first) {
  char k = src.peek_container();
  if (k == '[') {
    typename S::SeqState st;
    if (!src.seq_begin(st, rec.expectation)) return false;
    if (!by_position(src, st, rec, obj, skip_first)) {
      // Names the closing bracket of the container whose members failed; failures from seq_begin
      // and seq_end do not pass through here.
      src.place_after(']');
      return false;
    }
    return src.seq_end(st);
  }
  if (k == '{') {
    typename S::MapState st;
    if (!src.map_begin(st, rec.expectation)) return false;
    if (!by_name(src, st, rec, obj, skip_key)) {
      src.place_after('}');
      return false;
    }
    return src.map_end(st);
  }
  return src.fail_type(rec.expectation);
}

// On success which is the index of the matching tag. After a failed match it equals tags.size(),
// so it must not be used as an index.
template <class S>
bool match_tag(S& src, const std::vector<std::string_view>& tags, std::size_t& which) {
  std::string name;
  if (!src.read_string(name, "variant identifier")) return false;
  for (which = 0; which < tags.size(); ++which)
    if (tags[which] == name) return true;
  return src.fail_now(unknown_variant(name, tags));
}

// Reads the container twice in effect: this pass finds the tag and skips the rest, then rewinds so
// that read_record can start again at the opening bracket. With tags disabled and talsk,
// {"base_url":"u","type":"talsk"} skips base_url, sets which to 1 and goes back to the start. The
// tag may therefore stand anywhere in an object.
template <class S>
bool find_tag_t(S& src, std::string_view enum_name, std::string_view tag,
                const std::vector<std::string_view>& tags, std::size_t& which, bool& is_array,
                typename S::Mark& end) {
  auto start = src.mark();
  char k = src.peek_container();
  bool found = false;
  if (k == '{') {
    is_array = false;
    typename S::MapState st;
    if (!src.map_begin(st, "")) return false;
    std::string key;
    for (;;) {
      bool more = false;
      if (!src.map_next_key(st, key, more)) return false;
      if (!more) break;
      if (key == tag) {
        // The scan goes on after the tag is found, which is how a second one is noticed.
        if (found) {
          src.fail_deferred(fmt::format("duplicate field `{}`", tag));
          src.place_after('}');
          return false;
        }
        if (!src.map_value(st) || !match_tag(src, tags, which)) return false;
        found = true;
      } else if (!src.map_value(st) || !src.skip()) {
        return false;
      }
    }
    if (!src.map_end(st)) return false;
  } else if (k == '[') {
    is_array = true;
    typename S::SeqState st;
    if (!src.seq_begin(st, "")) return false;
    bool more = false;
    if (!src.seq_next(st, more)) return false;
    if (more) {
      // In an array the tag has to be the first element. The loop after it skips the others just
      // to reach the end.
      if (!match_tag(src, tags, which)) return false;
      found = true;
      for (;;) {
        if (!src.seq_next(st, more)) return false;
        if (!more) break;
        if (!src.skip()) return false;
      }
    }
    if (!found) {
      src.fail_deferred(fmt::format("missing field `{}`", tag));
      src.place_after(']');
      return false;
    }
    if (!src.seq_end(st)) return false;
  } else {
    return src.fail_type("internally tagged enum " + std::string(enum_name));
  }
  // Only an object gets here without a tag, since the array branch has already returned for an
  // empty array.
  if (!found) return src.fail_now(fmt::format("missing field `{}`", tag));
  // The end must be marked before the rewind; afterwards it would equal start. On success the
  // source stands at the container's beginning and end lies past its close.
  end = src.mark();
  src.reset(start);
  return true;
}

// Yields the position in names, which follows the declaration order of a JsonEnum, so the index
// also fits its values().
template <class S>
bool read_enum_t(S& src, const std::vector<std::string_view>& names, std::size_t& which) {
  std::string name;
  bool from_object = false;
  if (!src.read_variant_name(name, from_object)) return false;
  for (which = 0; which < names.size(); ++which)
    if (names[which] == name) break;
  if (which == names.size()) return src.fail_now(unknown_variant(name, names));
  // When the name came from an object, its value still has to be consumed and the object closed,
  // in that order.
  if (from_object) return src.unit() && src.end_variant_object();
  return true;
}

}  // namespace

// The templates above are local to this file, so each source type needs its own plain overload
// here and in the two pairs that follow.
bool read_record(TextSource& src, const RecordDesc& rec, void* obj, std::string_view skip_key,
                 bool skip_first) {
  return read_record_t(src, rec, obj, skip_key, skip_first);
}
bool read_record(ValueSource& src, const RecordDesc& rec, void* obj, std::string_view skip_key,
                 bool skip_first) {
  return read_record_t(src, rec, obj, skip_key, skip_first);
}

bool find_tag(TextSource& src, std::string_view enum_name, std::string_view tag,
              const std::vector<std::string_view>& tags, std::size_t& which, bool& is_array,
              TextSource::Mark& end) {
  return find_tag_t(src, enum_name, tag, tags, which, is_array, end);
}
bool find_tag(ValueSource& src, std::string_view enum_name, std::string_view tag,
              const std::vector<std::string_view>& tags, std::size_t& which, bool& is_array,
              ValueSource::Mark& end) {
  return find_tag_t(src, enum_name, tag, tags, which, is_array, end);
}

bool read_enum_index(TextSource& src, const std::vector<std::string_view>& names,
                     std::size_t& which) {
  return read_enum_t(src, names, which);
}
bool read_enum_index(ValueSource& src, const std::vector<std::string_view>& names,
                     std::size_t& which) {
  return read_enum_t(src, names, which);
}

}  // namespace json_detail

// finish runs only after a value was read, so the error taken is from the step that failed first.
// A partly filled out is dropped on failure.
std::expected<ordered_json, ReadError> parse_json_text(std::string_view text) {
  json_detail::TextSource src(text);
  ordered_json out;
  if (!src.read_any(out) || !src.finish()) return std::unexpected(src.take_error());
  return out;
}

}  // namespace pellacrest::core
