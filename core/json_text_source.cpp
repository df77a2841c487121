// The pull tokenizer over JSON text: positions, depth budget and the syntax sentences.
#include "core/json_read.hpp"

#include <charconv>
#include <cmath>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace pellacrest::core::json_detail {

using nlohmann::ordered_json;

namespace {

// Reads JSON text in place with one cursor, i_, handing out a scalar, an array element or an
// object key per call and building no tree unless value_into is asked for one. Callers open a
// container with a begin call, loop on the next call until it reports no more, then close it with
// the end call, which takes the bracket and gives back a level of depth_. Each failure stores a
// message and position in err_ and returns false up the chain, leaving the cursor where parsing
// stopped. The error position comes from the cursor, so whether a byte is consumed before or after
// a check decides the column reported.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether a decimal that from_chars called out of range is too large (else it is too small).
bool decimal_overflows(std::string_view t) {
  // The sign has no bearing on size, so only the digits and the exponent are compared. For 1e400
  // the magnitude is 1 and the sum 401, too large; for 0.001e-400 it is -2 and the sum -402, too
  // small.
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  std::size_t epos = t.find_first_of("eE");
  std::string_view mant = t.substr(0, epos);
  long long exp = 0;
  if (epos != std::string_view::npos) {
    std::string_view es = t.substr(epos + 1);
    bool neg = false;
    if (!es.empty() && (es.front() == '+' || es.front() == '-')) {
      neg = es.front() == '-';
      es.remove_prefix(1);
    }
    for (char c : es) {
      exp = exp * 10 + (c - '0');
      // Stopping here keeps a very long exponent from overflowing exp; the value is by then far
      // outside the range of a double, so the remaining digits are dropped.
      if (exp > 1000000) break;
    }
    if (neg) exp = -exp;
  }
  std::size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
  std::size_t lead = ip.find_first_not_of('0');
  long long magnitude;  // decimal exponent of the first significant digit, plus one
  if (lead != std::string_view::npos) {
    magnitude = static_cast<long long>(ip.size() - lead);
  } else {
    std::size_t fz = fp.find_first_not_of('0');
    // All digits are zero, so the value is zero whatever the exponent says.
    if (fz == std::string_view::npos) return false;
    // Zeros right after the point lower the magnitude: .001 has two, which gives -2.
    magnitude = -static_cast<long long>(fz);
  }
  return magnitude + exp > 0;
}

}  // namespace

// Moves past whitespace but leaves the byte it returns unconsumed; -1 means the end of the text,
// which is why callers test c < 0.
int TextSource::peek_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
  return peek_byte();
}

// Lines count from 1 and the column is the number of bytes between the last newline and index. An
// index just past a byte therefore names that byte's 1-based column: in "[1 2]" the unexpected 2
// sits at offset 3, peek_error passes 4, and column 4 is reported. The scan starts at the
// beginning of the text, a cost paid only on failure.
bool TextSource::syntax_at(std::size_t index, const char* message) {
  ReadError e;
  e.message = message;
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++e.line;
      line_start = k + 1;
    }
  }
  e.column = index - line_start;
  err_ = std::move(e);
  return false;
}

bool TextSource::fail_now(std::string message) {
  // Called for its position alone; the empty message is replaced on the next line, since syntax_at
  // takes only a C string.
  syntax_at(i_, "");
  err_->message = std::move(message);
  return false;
}

bool TextSource::fail_deferred(std::string message) {
  err_ = ReadError{std::move(message), 0, 0};
  return false;
}

void TextSource::place_after(char close) {
  // An error that already has a position keeps it, so an enclosing record can call this after any
  // failure.
  if (!err_ || err_->line != 0) return;
  int c = peek_ws();
  if (c == close) {
    ++i_;
  } else if (c == ',') {
    ++i_;
    peek_ws();
  }
  // The message is moved out first because fail_now replaces err_ as a whole.
  std::string m = std::move(err_->message);
  fail_now(std::move(m));
}

bool TextSource::enter() {
  // The budget starts at 128 and fails on reaching 0, so 127 containers may be open at once and
  // the 128th is refused. Callers enter before consuming the bracket, so the error points at the
  // bracket itself. This bound also limits the recursion of value_into and skip.
  if (--depth_ == 0) return peek_error("recursion limit exceeded");
  return true;
}

// The caller has consumed the first letter and rest holds the others. Each byte is consumed before
// it is compared, so for "nul1" the error lands on column 4, the wrong byte.
bool TextSource::parse_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    if (s_[i_++] != *p) return error("expected ident");
  }
  return true;
}

// Expects the opening quote to be consumed already. Plain runs are copied in one piece and escapes
// are decoded one at a time; out is cleared first and holds a partial string after a failure.
bool TextSource::parse_str(std::string& out) {
  out.clear();
  for (;;) {
    std::size_t start = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    out.append(s_.substr(start, i_ - start));
    if (i_ == s_.size()) return error("EOF while parsing a string");
    char c = s_[i_++];
    if (c == '"') {
      // Checked once over the whole decoded string at the closing quote, so a bad sequence is
      // reported there and not at the byte that caused it.
      if (!is_valid_utf8(out)) return error("invalid unicode code point");
      return true;
    }
    if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
    if (i_ >= s_.size()) return error("EOF while parsing a string");
    char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](unsigned& v) -> bool {
          // i_ does not pass the end of the text, so this subtraction cannot wrap around.
          if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return error("EOF while parsing a string");
          }
          v = 0;
          std::size_t at = i_;
          // All four characters are consumed before they are checked, so a bad digit is reported
          // after the group.
          i_ += 4;
          for (std::size_t k = 0; k < 4; ++k) {
            const int d = hex_digit_value(s_[at + k]);
            if (d < 0) return error("invalid escape");
            v = v * 16 + static_cast<unsigned>(d);
          }
          return true;
        };
        unsigned n1 = 0;  // hex4 sets it before any use; g++ 12 cannot see that (-Wmaybe-uninitialized)
        if (!hex4(n1)) return false;
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
        // Outside the surrogate range the four digits are a complete code point.
        if (n1 < 0xD800 || n1 > 0xDBFF) {
          append_utf8(out, static_cast<char32_t>(n1));
          break;
        }
        for (char want : {'\\', 'u'}) {
          if (i_ >= s_.size()) return error("EOF while parsing a string");
          if (s_[i_++] != want) return error("unexpected end of hex escape");
        }
        unsigned n2 = 0;  // hex4 sets it before any use; g++ 12 cannot see that (-Wmaybe-uninitialized)
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
        // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
        // 0x10000 makes U+1F600.
        append_utf8(out, static_cast<char32_t>((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
        break;
      }
      default: return error("invalid escape");
    }
  }
}

// Checks the JSON number grammar first and converts afterwards. With compute false it stops after
// the grammar and leaves out alone, so skip() passes over 1e999 while reading the same text fails
// as out of range.
bool TextSource::parse_number(JsonNumber& out, bool compute) {
  const std::size_t start = i_;
  bool negative = false;
  if (peek_byte() == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= s_.size()) return error("EOF while parsing a value");
  char first = s_[i_++];
  if (first == '0') {
    // A leading zero must stand alone before the point or exponent, so 01 is refused.
    if (is_digit(peek_byte())) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_byte())) ++i_;
  } else {
    return error("invalid number");
  }
  bool is_float = false;
  if (peek_byte() == '.') {
    ++i_;
    is_float = true;
    if (!is_digit(peek_byte()))
      return peek_error(i_ < s_.size() ? "invalid number" : "EOF while parsing a value");
    while (is_digit(peek_byte())) ++i_;
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++i_;
    is_float = true;
    if (peek_byte() == '+' || peek_byte() == '-') ++i_;
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    if (!is_digit(s_[i_++])) return error("invalid number");
    while (is_digit(peek_byte())) ++i_;
  }
  if (!compute) return true;
  std::string_view text = s_.substr(start, i_ - start);
  // Integers keep full 64-bit precision where they fit. 18446744073709551615 stays unsigned, while
  // one more overflows from_chars and falls through to the double conversion below.
  if (!is_float) {
    std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec == std::errc{}) {
      if (!negative) {
        out = JsonNumber{JsonNumber::Kind::unsigned_int, u, 0, 0};
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (u != 0 && u <= kMinMagnitude) {
        // The lowest value is spelled out because its magnitude, 2^63, does not fit in int64_t and
        // could not be negated there.
        std::int64_t i = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(u);
        out = JsonNumber{JsonNumber::Kind::signed_int, 0, i, 0};
        return true;
      }
      // -0 and magnitudes beyond i64 are floats.
    }
  }
  double f = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), f);
  // from_chars reports too large and too small with the same code and leaves f unset, so the text
  // decides: 1e400 is an error, 1e-400 becomes zero with its sign kept.
  if (r.ec == std::errc::result_out_of_range) {
    if (decimal_overflows(text)) return error("number out of range");
    f = negative ? -0.0 : 0.0;
  }
  if (std::isinf(f)) return error("number out of range");
  out = JsonNumber{JsonNumber::Kind::floating, 0, 0, f};
  return true;
}

// Scalars are consumed and arrays or objects are not, so a wrong-kind error is placed after a
// scalar but before a bracket.
bool TextSource::describe_next(std::string& found) {
  int c = peek_ws();
  switch (c) {
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      found = "null";
      return true;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      return true;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      return true;
    case '"': {
      ++i_;
      std::string s;
      if (!parse_str(s)) return false;
      found = "string " + quote_text(s);
      return true;
    }
    case '[': found = "sequence"; return true;
    case '{': found = "map"; return true;
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    JsonNumber n;
    if (!parse_number(n, true)) return false;
    found = found_number(n);
    return true;
  }
  if (c < 0) return peek_error("EOF while parsing a value");
  return peek_error("expected value");
}

bool TextSource::fail_type(std::string_view expect) {
  std::string found;
  // When the value is itself malformed, its syntax error is reported instead of the wrong-kind
  // sentence.
  if (!describe_next(found)) return false;
  return fail_now(invalid_type(found, expect));
}

bool TextSource::read_string(std::string& out, std::string_view expect) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '"') return fail_type(expect);
  ++i_;
  return parse_str(out);
}

bool TextSource::read_bool(bool& out) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c == 't') {
    ++i_;
    // Set before the rest of the word is checked, so out may have changed even when the call
    // fails.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++i_;
    out = false;
    return parse_ident("alse");
  }
  return fail_type("a boolean");
}

bool TextSource::read_number(JsonNumber& out, std::string_view expect) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c == '-' || is_digit(c)) return parse_number(out, true);
  return fail_type(expect);
}

bool TextSource::take_null(bool& is_null) {
  is_null = false;
  // An n commits to null: any other word starting with n fails here and is not left for the next
  // reader.
  if (peek_ws() != 'n') return true;
  ++i_;
  is_null = true;
  return parse_ident("ull");
}

char TextSource::peek_container() {
  int c = peek_ws();
  return c == '[' || c == '{' ? static_cast<char>(c) : 0;
}

// Builds the tree by recursion, driving the same begin, next and end calls that outside readers
// use, so nested values obey the same rules and depth budget.
bool TextSource::value_into(ordered_json& out) {
  int c = peek_ws();
  switch (c) {
    case 'n':
      ++i_;
      out = nullptr;
      return parse_ident("ull");
    case 't':
      ++i_;
      out = true;
      return parse_ident("rue");
    case 'f':
      ++i_;
      out = false;
      return parse_ident("alse");
    case '"': {
      ++i_;
      std::string s;
      if (!parse_str(s)) return false;
      out = std::move(s);
      return true;
    }
    case '[': {
      SeqState st;
      // The expectation can be empty because the bracket has just been seen and the wrong-kind
      // branch cannot run.
      if (!seq_begin(st, "")) return false;
      out = ordered_json::array();
      for (;;) {
        bool more = false;
        if (!seq_next(st, more)) return false;
        if (!more) break;
        ordered_json element;
        if (!value_into(element)) return false;
        out.push_back(std::move(element));
      }
      return seq_end(st);
    }
    case '{': {
      MapState st;
      if (!map_begin(st, "")) return false;
      out = ordered_json::object();
      for (;;) {
        std::string key;
        bool more = false;
        if (!map_next_key(st, key, more)) return false;
        if (!more) break;
        if (!map_value(st)) return false;
        ordered_json member;
        if (!value_into(member)) return false;
        // A repeated name keeps its first place and takes the later value.
        out[key] = std::move(member);
      }
      return map_end(st);
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    JsonNumber n;
    if (!parse_number(n, true)) return false;
    switch (n.kind) {
      case JsonNumber::Kind::unsigned_int: out = n.u; break;
      case JsonNumber::Kind::signed_int: out = n.i; break;
      case JsonNumber::Kind::floating: out = n.f; break;
    }
    return true;
  }
  if (c < 0) return peek_error("EOF while parsing a value");
  return peek_error("expected value");
}

bool TextSource::read_any(ordered_json& out) { return value_into(out); }

bool TextSource::read_map(ordered_json& out) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  // Other kinds are caught here, since value_into would accept them.
  if (c != '{') return fail_type("a map");
  return value_into(out);
}

// A skipped value still has to be well formed, including its strings and nesting; only number
// ranges go unchecked.
bool TextSource::skip() {
  int c = peek_ws();
  switch (c) {
    case 'n': ++i_; return parse_ident("ull");
    case 't': ++i_; return parse_ident("rue");
    case 'f': ++i_; return parse_ident("alse");
    case '"': {
      ++i_;
      std::string s;
      return parse_str(s);
    }
    case '[': {
      SeqState st;
      if (!seq_begin(st, "")) return false;
      for (;;) {
        bool more = false;
        if (!seq_next(st, more)) return false;
        if (!more) break;
        if (!skip()) return false;
      }
      return seq_end(st);
    }
    case '{': {
      MapState st;
      if (!map_begin(st, "")) return false;
      for (;;) {
        std::string key;
        bool more = false;
        if (!map_next_key(st, key, more)) return false;
        if (!more) break;
        if (!map_value(st) || !skip()) return false;
      }
      return map_end(st);
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    JsonNumber n;
    return parse_number(n, false);
  }
  if (c < 0) return peek_error("EOF while parsing a value");
  return peek_error("expected value");
}

bool TextSource::seq_begin(SeqState& st, std::string_view expect) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '[') return fail_type(expect);
  if (!enter()) return false;
  ++i_;
  st.first = true;
  return true;
}

// Leaves the closing bracket for seq_end and, when more is true, stops at the element. For "[,1]"
// the comma arrives while first is set, so it is passed on as if it began an element and the
// element's reader rejects it.
bool TextSource::seq_next(SeqState& st, bool& more) {
  more = false;
  int c = peek_ws();
  if (c == ']') return true;
  if (c == ',' && !st.first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!st.first) return peek_error("expected `,` or `]`");
    st.first = false;
  } else {
    return peek_error("EOF while parsing a list");
  }
  // Reached with a bracket only after a comma, as in "[1,]", because a bracket on its own returned
  // above.
  if (c == ']') return peek_error("trailing comma");
  if (c < 0) return peek_error("EOF while parsing a value");
  more = true;
  return true;
}

// After a full seq_next loop the bracket is already next. The other branches serve callers that
// stop early: a comma then means surplus elements, reported as trailing characters unless only the
// bracket follows.
bool TextSource::seq_end(SeqState&) {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    leave();
    return true;
  }
  if (c == ',') {
    ++i_;
    return peek_error(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  if (c < 0) return peek_error("EOF while parsing a list");
  return peek_error("trailing characters");
}

bool TextSource::map_begin(MapState& st, std::string_view expect) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '{') return fail_type(expect);
  if (!enter()) return false;
  ++i_;
  st.first = true;
  return true;
}

// Works like seq_next but also reads the key; map_value must then take the colon before the value
// is read.
bool TextSource::map_next_key(MapState& st, std::string& key, bool& more) {
  more = false;
  int c = peek_ws();
  if (c == '}') return true;
  if (c == ',' && !st.first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!st.first) return peek_error("expected `,` or `}`");
    st.first = false;
  } else {
    return peek_error("EOF while parsing an object");
  }
  if (c == '"') {
    ++i_;
    if (!parse_str(key)) return false;
    more = true;
    return true;
  }
  if (c == '}') return peek_error("trailing comma");
  if (c < 0) return peek_error("EOF while parsing a value");
  return peek_error("key must be a string");
}

bool TextSource::map_value(MapState&) {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c < 0) return peek_error("EOF while parsing an object");
  return peek_error("expected `:`");
}

bool TextSource::map_end(MapState&) {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    leave();
    return true;
  }
  if (c == ',') {
    ++i_;
    return peek_error(peek_ws() == '}' ? "trailing comma" : "expected `,` or `}`");
  }
  if (c < 0) return peek_error("EOF while parsing an object");
  return peek_error("expected `,` or `}`");
}

// In the object form, {"A": null}, this opens the object and reads the key. The caller then needs
// unit() for the colon and null, and end_variant_object() for the brace and the depth level taken
// here.
bool TextSource::read_variant_name(std::string& name, bool& from_object) {
  int c = peek_ws();
  if (c == '{') {
    if (!enter()) return false;
    ++i_;
    from_object = true;
    return read_string(name, "variant identifier");
  }
  from_object = false;
  if (c == '"') {
    ++i_;
    return parse_str(name);
  }
  if (c < 0) return peek_error("EOF while parsing a value");
  return peek_error("expected value");
}

bool TextSource::unit() {
  MapState st;
  // Takes the colon first, because read_variant_name stops right after the key.
  if (!map_value(st)) return false;
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != 'n') return fail_type("unit");
  ++i_;
  return parse_ident("ull");
}

// Only the closing brace is accepted, so a comma leading to a second member fails. The errors use
// the cursor itself, not the byte after it, so the column is that of the byte before the offending
// one.
bool TextSource::end_variant_object() {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    leave();
    return true;
  }
  if (c < 0) return error("EOF while parsing an object");
  return error("expected value");
}

bool TextSource::finish() {
  if (peek_ws() >= 0) return peek_error("trailing characters");
  return true;
}

}  // namespace pellacrest::core::json_detail
