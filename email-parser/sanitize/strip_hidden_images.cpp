/*
 * Finds image tags in raw HTML text and cuts out those whose attributes make them invisible,
 * without building a tree. hidden_images looks for "<img", asks TagEndFinder where the tag ends
 * and hidden_tag whether it hides, and returns the ranges to remove. hidden_tag decodes character
 * references before it judges a width, a height or a style, the last through hiding_declaration.
 * The strip_hidden_images overloads then copy or move together the text between the ranges,
 * relying on these being in order and not overlapping.
 */
#include "email-parser/sanitize/strip_hidden_images.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Expects trimmed input and returns a view into the same buffer: "0 !important" becomes "0", the
// space before the mark being trimmed as well.
std::string_view strip_important(std::string_view v) {
  constexpr std::string_view kImportant = "!important";
  if (v.size() >= kImportant.size() &&
      core::iequals_ascii(v.substr(v.size() - kImportant.size()), kImportant)) {
    v.remove_suffix(kImportant.size());
    v = core::trim_white_space(v);
  }
  return v;
}

// A finite decimal number: optional sign, digits with an optional fraction, optional exponent.
std::optional<double> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);  // from_chars refuses a leading "+"
  if (body.empty() || body.front() == '+') return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  // The whole text must be consumed, so "1px" is refused at the "p". from_chars also reads "inf"
  // and "nan", which the finite test turns away.
  if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// One hiding declaration is enough, whatever the others say. Names and values are compared in
// lower case, and a piece without a colon is skipped.
bool hiding_declaration(std::string_view style) {
  // Comments first: each "/*" up to the next "*/"; an unterminated one drops the rest.
  std::string without;
  for (std::size_t i = 0; i < style.size();) {
    if (style.compare(i, 2, "/*") == 0) {
      std::size_t end = style.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
    } else {
      without.push_back(style[i++]);
    }
  }
  std::string_view rest = without;
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      std::string name = core::ascii_lower(core::trim_white_space(piece.substr(0, colon)));
      std::string lowered = core::ascii_lower(core::trim_white_space(piece.substr(colon + 1)));
      // This view points into lowered, which has to stay alive and unchanged while value is in
      // use.
      std::string_view value = strip_important(lowered);
      if ((name == "display" && value == "none") || (name == "visibility" && value == "hidden") ||
          (name == "mso-hide" && value == "all")) {
        return true;
      }
      if (name == "opacity") {
        std::string_view number = value;
        // Opacity may be a percentage; "0%" and "0.0" both parse to zero and hide the image.
        if (!number.empty() && number.back() == '%') number = core::trim_white_space(number.substr(0, number.size() - 1));
        auto v = parse_decimal(number);
        if (v && *v == 0) return true;
      }
      if ((name == "width" || name == "min-width" || name == "max-width" || name == "height" ||
           name == "min-height" || name == "max-height") &&
          is_tiny_size(value)) {
        return true;
      }
    }
    if (semi == std::string_view::npos) return false;
    // Steps past the semicolon; the last piece has none and ended the loop on the line above.
    rest.remove_prefix(semi + 1);
  }
}

// Examines the attributes between "<img" and the tag's closing ">".
bool hidden_tag(std::string_view attrs) {
  std::size_t i = 0;
  const std::size_t n = attrs.size();
  while (i < n) {
    while (i < n && (is_tag_space(attrs[i]) || attrs[i] == '/')) ++i;
    if (i >= n) break;
    std::size_t name_start = i;
    while (i < n && !is_tag_space(attrs[i]) && attrs[i] != '/' && attrs[i] != '=') ++i;
    // The name is empty when the attribute starts with "="; the scan still moves on, because the
    // value branch below consumes the "=".
    std::string_view name = attrs.substr(name_start, i - name_start);
    while (i < n && is_tag_space(attrs[i])) ++i;
    if (i >= n || attrs[i] != '=') continue;  // no value: not examined
    ++i;
    while (i < n && is_tag_space(attrs[i])) ++i;
    std::string_view value;
    if (i < n && (attrs[i] == '"' || attrs[i] == '\'')) {
      char quote = attrs[i++];
      std::size_t end = attrs.find(quote, i);
      // Without a closing quote the value runs to the end of the attributes.
      if (end == std::string_view::npos) end = n;
      value = attrs.substr(i, end - i);
      i = end < n ? end + 1 : n;
    } else {
      std::size_t start = i;
      while (i < n && !is_tag_space(attrs[i])) ++i;
      value = attrs.substr(start, i - start);
    }
    if (core::iequals_ascii(name, "width") || core::iequals_ascii(name, "height")) {
      // Decoding comes first, so width="&#49;" is judged as "1" and counts as tiny. A size that is
      // not tiny does not end the scan, since a later attribute may still hide the image.
      if (is_tiny_size(decode_char_refs(value))) return true;
    } else if (core::iequals_ascii(name, "style")) {
      if (hiding_declaration(decode_char_refs(value))) return true;
    }
  }
  return false;
}

// Next '"', '\'' or '>' at or after a position; npos when there is none.
std::size_t next_special(std::string_view text, std::size_t k) {
  std::size_t at = find_first_of_three(text, k, '"', '\'', '>');
  return at == text.size() ? std::string_view::npos : at;
}

// Finds the first ">" outside quoted stretches from a position. A search that finds one is
// never repeated: the scan resumes after that ">". Searches that find none are remembered per
// opening quote, so text full of unterminated "<img" tags and stray quotes is scanned in linear
// time rather than once per tag.
class TagEndFinder {
 public:
  explicit TagEndFinder(std::string_view text) : text_(text) {}

  std::size_t find(std::size_t start) {
    // Starts only move forward, so the first special character after one is found once.
    if (!cursor_valid_ || start < cursor_start_ || (cursor_ != npos && cursor_ < start)) {
      cursor_ = next_special(text_, start);
    }
    cursor_start_ = start;
    cursor_valid_ = true;
    std::size_t x = cursor_;
    if (x == npos || text_[x] == '>') return x;
    return through_quotes(x);
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  // x is an opening quote seen outside any quoted stretch.
  std::size_t through_quotes(std::size_t x) {
    path_.clear();
    while (true) {
      // An earlier search already showed that this quote leads to no ">", so every quote on the
      // current path shares that answer.
      if (dead_.contains(x)) break;
      path_.push_back(x);
      std::size_t close = text_.find(text_[x], x + 1);
      if (close == npos) break;
      std::size_t next = next_special(text_, close + 1);
      if (next == npos) break;
      if (text_[next] == '>') return next;
      x = next;
    }
    // No ">" follows any quote on the path: each of them answers npos from now on.
    dead_.insert(path_.begin(), path_.end());
    return npos;
  }

  std::string_view text_;
  std::size_t cursor_ = npos;
  std::size_t cursor_start_ = 0;
  bool cursor_valid_ = false;
  std::vector<std::size_t> path_;
  std::unordered_set<std::size_t> dead_;
};

// Start and end of every hidden image tag, in order.
std::vector<std::pair<std::size_t, std::size_t>> hidden_images(std::string_view html) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0;
  const std::size_t n = html.size();
  TagEndFinder ends(html);
  while (true) {
    i = html.find('<', i);
    if (i == std::string_view::npos) break;
    std::size_t after = i + 4;
    // The length test must stay first: it keeps after within n, so html[after] is read only when
    // after is below n. The byte after the name keeps "<imgx" from matching.
    bool image_tag = n - i >= 4 && core::iequals_ascii(html.substr(i + 1, 3), "img") &&
                     (after == n || is_tag_space(html[after]) || html[after] == '/' ||
                      html[after] == '>');
    if (!image_tag) {
      ++i;
      continue;
    }
    std::size_t j = ends.find(after);
    if (j == std::string_view::npos) {
      ++i;  // no tag end: the "<" is ordinary text
      continue;
    }
    if (hidden_tag(html.substr(after, j - after))) out.emplace_back(i, j + 1);
    // Resumes behind the whole tag, hidden or not, so an "<img" inside a quoted attribute value is
    // not taken for a tag of its own.
    i = j + 1;
  }
  return out;
}

}  // namespace

// A bare number counts as pixels. "0.5px" and "1" are tiny, "0.5em" is not, "0rem" is; negative,
// empty and non-numeric values such as "auto" are not.
bool is_tiny_size(std::string_view raw) {
  std::string lowered = core::ascii_lower(core::trim_white_space(raw));
  std::string_view v = strip_important(lowered);
  bool px = true;
  // "rem" has to be tried before "em", or "0rem" would be cut to "0r" and fail to parse.
  for (std::string_view unit : {"px", "rem", "em", "pt", "%"}) {
    if (v.size() >= unit.size() && v.substr(v.size() - unit.size()) == unit) {
      px = unit == "px";
      v = core::trim_white_space(v.substr(0, v.size() - unit.size()));
      break;
    }
  }
  auto number = parse_decimal(v);
  if (!number) return false;
  return px ? (*number >= 0 && *number <= 1) : *number == 0;
}

// A single pass whose output is not decoded again: "&#38;#48;" yields the text "&#48;", not "0".
// Any reference it does not handle is copied unchanged.
std::string decode_char_refs(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '&') {
      out.push_back(value[i++]);
      continue;
    }
    if (value.size() - i >= 7 && core::iequals_ascii(value.substr(i, 7), "&colon;")) {
      out.push_back(':');
      i += 7;
      continue;
    }
    if (i + 1 < value.size() && value[i + 1] == '#') {
      std::size_t j = i + 2;
      bool hex = j < value.size() && (value[j] == 'x' || value[j] == 'X');
      if (hex) ++j;
      std::size_t digits_start = j;
      std::uint64_t code = 0;
      bool overflow = false;
      while (j < value.size()) {
        char c = value[j];
        const int d = hex ? core::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) break;
        code = code * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
        // Pinning the value just above 32 bits keeps the next multiplication within 64 bits
        // however many digits follow, while the loop still reads them all.
        if (code > 0xFFFFFFFFull) overflow = true, code = 0xFFFFFFFFull + 1;
        ++j;
      }
      bool scalar = !overflow && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
      // Needs at least one digit and a valid code point, surrogates excluded. The semicolon is
      // optional, so "&#49px" becomes "1px". On failure only the "&" is copied below and the rest
      // is read as plain text.
      if (j > digits_start && scalar) {
        if (j < value.size() && value[j] == ';') ++j;
        core::append_utf8(out, static_cast<char32_t>(code));
        i = j;
        continue;
      }
    }
    out.push_back(value[i++]);
  }
  return out;
}

std::string strip_hidden_images(std::string_view html) {
  auto hidden = hidden_images(html);
  if (hidden.empty()) return std::string(html);
  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  for (auto [begin, end] : hidden) {
    out.append(html.substr(copied, begin - copied));
    copied = end;
  }
  out.append(html.substr(copied));
  return out;
}

// In "ab<img width=0>cd" the range is 2 to 15: "ab" stays, "cd" moves from 15 to 2 and the size
// becomes 4.
std::string strip_hidden_images(std::string&& html) {
  auto hidden = hidden_images(html);
  if (hidden.empty()) return std::move(html);
  // Removal only moves text towards the front, so it is done in place.
  char* data = html.data();
  std::size_t kept = 0;
  std::size_t copied = 0;
  for (auto [begin, end] : hidden) {
    // The two areas may overlap, which memmove allows and memcpy does not. The ranges are offsets
    // found before any byte moved and stay right because kept never passes copied.
    std::memmove(data + kept, data + copied, begin - copied);
    kept += begin - copied;
    copied = end;
  }
  std::memmove(data + kept, data + copied, html.size() - copied);
  html.resize(kept + (html.size() - copied));
  return std::move(html);
}

// The text must be non-null and zero-terminated, because the view takes its length from the
// terminator.
std::string strip_hidden_images(const char* html) {
  return strip_hidden_images(std::string_view(html));
}

}  // namespace pellacrest::email_parser
