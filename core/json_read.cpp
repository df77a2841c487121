#include "core/json_read.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace pellacrest::core {

using nlohmann::ordered_json;

std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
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
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  // Drop trailing zeros of the significand (to_chars gives the shortest digits, but "0e+00").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = exp + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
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

std::string found_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: return fmt::format("integer `{}`", n.u);
    case Number::Kind::signed_int: return fmt::format("integer `{}`", n.i);
    case Number::Kind::floating: break;
  }
  return "floating point `" + format_shortest_double(n.f) + "`";
}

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

namespace {

std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, list_names(names));
}

std::string invalid_type(std::string_view found, std::string_view expect) {
  return fmt::format("invalid type: {}, expected {}", found, expect);
}

std::string found_value(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case ordered_json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case ordered_json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case ordered_json::value_t::number_float:
      return "floating point `" + format_shortest_double(v.get<double>()) + "`";
    case ordered_json::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
    case ordered_json::value_t::array: return "sequence";
    case ordered_json::value_t::binary: return "byte array";
    default: return "map";
  }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool is_hex(char c, unsigned& v) {
  if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
  else return false;
  return true;
}

// Whether a decimal that from_chars called out of range is too large (else it is too small).
bool decimal_overflows(std::string_view t) {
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
    if (fz == std::string_view::npos) return false;
    magnitude = -static_cast<long long>(fz);
  }
  return magnitude + exp > 0;
}

}  // namespace

// ---------------------------------------------------------------- TextSource

int TextSource::peek_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
  return peek_byte();
}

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
  syntax_at(i_, "");
  err_->message = std::move(message);
  return false;
}

bool TextSource::fail_deferred(std::string message) {
  err_ = ReadError{std::move(message), 0, 0};
  return false;
}

void TextSource::place_after_seq() {
  if (!err_ || err_->line != 0) return;
  int c = peek_ws();
  if (c == ']') {
    ++i_;
  } else if (c == ',') {
    ++i_;
    peek_ws();
  }
  std::string m = std::move(err_->message);
  fail_now(std::move(m));
}

void TextSource::place_after_map() {
  if (!err_ || err_->line != 0) return;
  int c = peek_ws();
  if (c == '}') {
    ++i_;
  } else if (c == ',') {
    ++i_;
    peek_ws();
  }
  std::string m = std::move(err_->message);
  fail_now(std::move(m));
}

bool TextSource::enter() {
  if (--depth_ == 0) return peek_error("recursion limit exceeded");
  return true;
}

bool TextSource::parse_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    if (s_[i_++] != *p) return error("expected ident");
  }
  return true;
}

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
          if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return error("EOF while parsing a string");
          }
          v = 0;
          std::size_t at = i_;
          i_ += 4;
          for (std::size_t k = 0; k < 4; ++k) {
            unsigned d;
            if (!is_hex(s_[at + k], d)) return error("invalid escape");
            v = v * 16 + d;
          }
          return true;
        };
        unsigned n1;
        if (!hex4(n1)) return false;
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (n1 < 0xD800 || n1 > 0xDBFF) {
          append_utf8(out, static_cast<char32_t>(n1));
          break;
        }
        for (char want : {'\\', 'u'}) {
          if (i_ >= s_.size()) return error("EOF while parsing a string");
          if (s_[i_++] != want) return error("unexpected end of hex escape");
        }
        unsigned n2;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
        append_utf8(out, static_cast<char32_t>((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
        break;
      }
      default: return error("invalid escape");
    }
  }
}

bool TextSource::parse_number(Number& out, bool compute) {
  const std::size_t start = i_;
  bool negative = false;
  if (peek_byte() == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= s_.size()) return error("EOF while parsing a value");
  char first = s_[i_++];
  if (first == '0') {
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
  if (!is_float) {
    std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec == std::errc{}) {
      if (!negative) {
        out = Number{Number::Kind::unsigned_int, u, 0, 0};
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (u != 0 && u <= kMinMagnitude) {
        std::int64_t i = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(u);
        out = Number{Number::Kind::signed_int, 0, i, 0};
        return true;
      }
      // -0 and magnitudes beyond i64 are floats.
    }
  }
  double f = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    if (decimal_overflows(text)) return error("number out of range");
    f = negative ? -0.0 : 0.0;
  }
  if (std::isinf(f)) return error("number out of range");
  out = Number{Number::Kind::floating, 0, 0, f};
  return true;
}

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
    Number n;
    if (!parse_number(n, true)) return false;
    found = found_number(n);
    return true;
  }
  if (c < 0) return peek_error("EOF while parsing a value");
  return peek_error("expected value");
}

bool TextSource::fail_type(std::string_view expect) {
  std::string found;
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

bool TextSource::read_number(Number& out, std::string_view expect) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c == '-' || is_digit(c)) return parse_number(out, true);
  return fail_type(expect);
}

bool TextSource::take_null(bool& is_null) {
  is_null = false;
  if (peek_ws() != 'n') return true;
  ++i_;
  is_null = true;
  return parse_ident("ull");
}

char TextSource::peek_container() {
  int c = peek_ws();
  return c == '[' || c == '{' ? static_cast<char>(c) : 0;
}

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
    Number n;
    if (!parse_number(n, true)) return false;
    switch (n.kind) {
      case Number::Kind::unsigned_int: out = n.u; break;
      case Number::Kind::signed_int: out = n.i; break;
      case Number::Kind::floating: out = n.f; break;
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
  if (c != '{') return fail_type("a map");
  return value_into(out);
}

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
    Number n;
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
  if (c == ']') return peek_error("trailing comma");
  if (c < 0) return peek_error("EOF while parsing a value");
  more = true;
  return true;
}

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
  if (!map_value(st)) return false;
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != 'n') return fail_type("unit");
  ++i_;
  return parse_ident("ull");
}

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

// ---------------------------------------------------------------- ValueSource

bool ValueSource::fail_now(std::string message) {
  err_ = ReadError{std::move(message), 0, 0};
  return false;
}

bool ValueSource::fail_type(std::string_view expect) {
  return fail_now(invalid_type(found_value(*cur_), expect));
}

bool ValueSource::read_string(std::string& out, std::string_view expect) {
  if (!cur_->is_string()) return fail_type(expect);
  out = cur_->get<std::string>();
  return true;
}

bool ValueSource::read_bool(bool& out) {
  if (!cur_->is_boolean()) return fail_type("a boolean");
  out = cur_->get<bool>();
  return true;
}

bool ValueSource::read_number(Number& out, std::string_view expect) {
  switch (cur_->type()) {
    case ordered_json::value_t::number_unsigned:
      out = Number{Number::Kind::unsigned_int, cur_->get<std::uint64_t>(), 0, 0};
      return true;
    case ordered_json::value_t::number_integer: {
      auto i = cur_->get<std::int64_t>();
      if (i >= 0)
        out = Number{Number::Kind::unsigned_int, static_cast<std::uint64_t>(i), 0, 0};
      else
        out = Number{Number::Kind::signed_int, 0, i, 0};
      return true;
    }
    case ordered_json::value_t::number_float:
      out = Number{Number::Kind::floating, 0, 0, cur_->get<double>()};
      return true;
    default: return fail_type(expect);
  }
}

bool ValueSource::read_any(ordered_json& out) {
  out = *cur_;
  return true;
}

bool ValueSource::read_map(ordered_json& out) {
  if (!cur_->is_object()) return fail_type("a map");
  out = *cur_;
  return true;
}

bool ValueSource::take_null(bool& is_null) {
  is_null = cur_->is_null();
  return true;
}

bool ValueSource::seq_begin(SeqState& st, std::string_view expect) {
  if (!cur_->is_array()) return fail_type(expect);
  st.node = cur_;
  st.next = 0;
  return true;
}

bool ValueSource::seq_next(SeqState& st, bool& more) {
  more = st.next < st.node->size();
  if (more) cur_ = &(*st.node)[st.next++];
  return true;
}

bool ValueSource::seq_end(SeqState& st) {
  if (st.next < st.node->size())
    return fail_now(fmt::format("invalid length {}, expected fewer elements in array", st.node->size()));
  return true;
}

bool ValueSource::map_begin(MapState& st, std::string_view expect) {
  if (!cur_->is_object()) return fail_type(expect);
  st.node = cur_;
  st.it = cur_->cbegin();
  return true;
}

bool ValueSource::map_next_key(MapState& st, std::string& key, bool& more) {
  more = st.it != st.node->cend();
  if (more) {
    key = st.it.key();
    st.pending = &st.it.value();
    ++st.it;
  }
  return true;
}

bool ValueSource::map_value(MapState& st) {
  cur_ = st.pending;
  return true;
}

char ValueSource::peek_container() const {
  if (cur_->is_array()) return '[';
  if (cur_->is_object()) return '{';
  return 0;
}

bool ValueSource::read_variant_name(std::string& name, bool& from_object) {
  from_object = false;
  if (cur_->is_string()) {
    name = cur_->get<std::string>();
    return true;
  }
  if (cur_->is_object()) {
    if (cur_->size() != 1) return fail_now("invalid value: map, expected map with a single key");
    auto it = cur_->cbegin();
    name = it.key();
    variant_value_ = &it.value();
    from_object = true;
    return true;
  }
  return fail_type("string or map");
}

bool ValueSource::unit() {
  if (variant_value_ && !variant_value_->is_null())
    return fail_now(invalid_type(found_value(*variant_value_), "unit"));
  return true;
}

// ---------------------------------------------------------------- record drivers

namespace {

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

bool read_member(TextSource& s, const MemberDesc& m, void* obj) { return m.read_text(s, obj); }
bool read_member(ValueSource& s, const MemberDesc& m, void* obj) { return m.read_value(s, obj); }

template <class S>
bool by_position(S& src, typename S::SeqState& st, const RecordDesc& rec, void* obj,
                 bool skip_first) {
  bool more = false;
  if (skip_first) {
    if (!src.seq_next(st, more)) return false;
    if (more && !src.skip()) return false;
  }
  for (std::size_t i = 0; i < rec.members.size(); ++i) {
    const MemberDesc& m = rec.members[i];
    if (!src.seq_next(st, more)) return false;
    if (!more) {
      if (!rec.default_whole && m.presence != Presence::defaulted)
        return src.fail_deferred(
            fmt::format("invalid length {}, expected {}", i, length_expectation(rec)));
      if (m.set_default) m.set_default(obj);
      continue;
    }
    if (!read_member(src, m, obj)) return false;
  }
  return true;
}

template <class S>
bool by_name(S& src, typename S::MapState& st, const RecordDesc& rec, void* obj,
             std::string_view skip_key) {
  std::vector<bool> seen(rec.members.size(), false);
  std::string key;
  for (;;) {
    bool more = false;
    if (!src.map_next_key(st, key, more)) return false;
    if (!more) break;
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
    if (seen[idx]) return src.fail_deferred(fmt::format("duplicate field `{}`", key));
    if (!src.map_value(st)) return false;
    if (!read_member(src, rec.members[idx], obj)) return false;
    seen[idx] = true;
  }
  for (std::size_t i = 0; i < rec.members.size(); ++i) {
    if (seen[i]) continue;
    const MemberDesc& m = rec.members[i];
    if (m.presence == Presence::required && !rec.default_whole)
      return src.fail_deferred(fmt::format("missing field `{}`", m.name));
    if (m.set_default) m.set_default(obj);
  }
  return true;
}

template <class S>
bool read_record_t(S& src, const RecordDesc& rec, void* obj, std::string_view skip_key,
                   bool skip_first) {
  char k = src.peek_container();
  if (k == '[') {
    typename S::SeqState st;
    if (!src.seq_begin(st, rec.expectation)) return false;
    if (!by_position(src, st, rec, obj, skip_first)) {
      src.place_after_seq();
      return false;
    }
    return src.seq_end(st);
  }
  if (k == '{') {
    typename S::MapState st;
    if (!src.map_begin(st, rec.expectation)) return false;
    if (!by_name(src, st, rec, obj, skip_key)) {
      src.place_after_map();
      return false;
    }
    return src.map_end(st);
  }
  return src.fail_type(rec.expectation);
}

template <class S>
bool match_tag(S& src, const std::vector<std::string_view>& tags, std::size_t& which) {
  std::string name;
  if (!src.read_string(name, "variant identifier")) return false;
  for (which = 0; which < tags.size(); ++which)
    if (tags[which] == name) return true;
  return src.fail_now(unknown_variant(name, tags));
}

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
        if (found) {
          src.fail_deferred(fmt::format("duplicate field `{}`", tag));
          src.place_after_map();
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
      src.place_after_seq();
      return false;
    }
    if (!src.seq_end(st)) return false;
  } else {
    return src.fail_type("internally tagged enum " + std::string(enum_name));
  }
  if (!found) return src.fail_now(fmt::format("missing field `{}`", tag));
  end = src.mark();
  src.reset(start);
  return true;
}

template <class S>
bool read_enum_t(S& src, const std::vector<std::string_view>& names, std::size_t& which) {
  std::string name;
  bool from_object = false;
  if (!src.read_variant_name(name, from_object)) return false;
  for (which = 0; which < names.size(); ++which)
    if (names[which] == name) break;
  if (which == names.size()) return src.fail_now(unknown_variant(name, names));
  if (from_object) return src.unit() && src.end_variant_object();
  return true;
}

}  // namespace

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

std::expected<ordered_json, ReadError> parse_json_text(std::string_view text) {
  json_detail::TextSource src(text);
  ordered_json out;
  if (!src.read_any(out) || !src.finish()) return std::unexpected(src.take_error());
  return out;
}

}  // namespace pellacrest::core
