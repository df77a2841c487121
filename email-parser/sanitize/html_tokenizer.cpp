/*
 * Turns HTML text into tokens, one per call of next(). The constructor settles which buffer is
 * read, and pos_ is an offset into it. next() clears the caller's token, then hands over to the
 * Impl function for the current content model, which scans from pos_, fills the token and stores
 * the new pos_. Text found in front of markup goes out first, and the markup is read by the
 * following call. Finishing a tag, comment or doctype puts the state back to data, so set_state()
 * has to come after the start tag is returned and before the next call.
 */
#include "html_tokenizer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/ascii.hpp"

namespace pellacrest::email_parser::html {

namespace {

// The name has no "&" but does include the final ";" where the entry needs one, since lookups pass
// the ";" as part of the name. Entries must be sorted by name in byte order: the first-byte index
// and the binary search both rely on it.
struct EntityEntry {
  std::string_view name;
  std::string_view text;
};

#include "html_entities.inc"

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

constexpr bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '\r'; }
// Setting bit 0x20 folds upper case onto lower case. The neighbours stay outside the range: "@"
// becomes "`", just below "a", and "[" becomes "{", just above "z".
constexpr bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
// The bytes at which a fast scan stops. Sets of up to four bytes are also searched 16 bytes
// at a time.
struct ByteSet {
  bool bits[256] = {};
  char needles[4] = {};
  int count = 0;
  constexpr ByteSet(std::initializer_list<char> chars) {
    for (char c : chars) {
      bits[static_cast<unsigned char>(c)] = true;
      if (count < 4) needles[count] = c;
      ++count;
    }
    // Unused slots repeat the first byte, so the four-way compare in scan() needs no special case
    // for smaller sets and cannot match a byte outside the set.
    for (int i = count; i < 4; ++i) needles[i] = needles[0];
  }
  constexpr bool operator[](char c) const { return bits[static_cast<unsigned char>(c)]; }
};

// NUL is not a stop here, so in the data state it passes into the text unchanged; the other
// content models replace it with U+FFFD.
constexpr ByteSet kDataStop{'<', '&'};
constexpr ByteSet kRcdataStop{'<', '&', '\0'};
constexpr ByteSet kRawtextStop{'<', '\0'};
constexpr ByteSet kScriptEscapedStop{'<', '-', '\0'};
constexpr ByteSet kDoubleQuotedStop{'"', '&', '\0'};
constexpr ByteSet kSingleQuotedStop{'\'', '&', '\0'};
// Quotes, "=" and "/" are not stops, so an unquoted value keeps them: "<a href=x/>" gives the
// value "x/" and no self-closing flag.
constexpr ByteSet kUnquotedStop{'\t', '\n', '\f', ' ', '\r', '&', '>', '\0'};
constexpr ByteSet kNameStop{'\t', '\n', '\f', ' ', '\r', '/', '>', '\0'};
constexpr ByteSet kAttrNameStop{'\t', '\n', '\f', ' ', '\r', '/', '>', '=', '\0'};
constexpr ByteSet kCommentStop{'-', '\0'};
constexpr ByteSet kBogusCommentStop{'>', '\0'};

// Returns the first byte in [p, e) that belongs to the set, or e when there is none, so callers
// must compare the result with e before reading it.
inline const char* scan(const char* p, const char* e, const ByteSet& stop) {
#if defined(__SSE2__)
  // Larger sets keep just their first four bytes as needles, so they have to use the table loops
  // below.
  if (stop.count <= 4) {
    const __m128i n0 = _mm_set1_epi8(stop.needles[0]);
    const __m128i n1 = _mm_set1_epi8(stop.needles[1]);
    const __m128i n2 = _mm_set1_epi8(stop.needles[2]);
    const __m128i n3 = _mm_set1_epi8(stop.needles[3]);
    while (e - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, n0), _mm_cmpeq_epi8(v, n1)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, n2), _mm_cmpeq_epi8(v, n3)));
      const int mask = _mm_movemask_epi8(hit);
      // Bit i of the mask stands for byte i of the block, so the lowest set bit is the earliest
      // stop: a mask of 0b101000 means p + 3.
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
  }
#endif
  // Handles sets of more than four bytes and what is left after the 16-byte blocks. For 35 bytes
  // without a stop, two blocks cover 32 and the final single-byte loop does the other 3.
  while (e - p >= 4) {
    if (stop[p[0]]) return p;
    if (stop[p[1]]) return p + 1;
    if (stop[p[2]]) return p + 2;
    if (stop[p[3]]) return p + 3;
    p += 4;
  }
  while (p < e && !stop[*p]) ++p;
  return p;
}

inline const char* skip_ws(const char* p, const char* e) {
  while (p < e && is_ws(*p)) ++p;
  return p;
}

// Appends [p, q), which holds no NUL, lower-cased (tag and attribute names).
void append_lower(std::string& out, const char* p, const char* q) {
  const std::size_t from = out.size();
  out.append(p, static_cast<std::size_t>(q - p));
  for (std::size_t i = from; i < out.size(); ++i) out[i] = core::ascii_lower_char(out[i]);
}

void append_name_char(std::string& out, char c) {
  if (c == '\0')
    out += kReplacement;
  else
    out += core::ascii_lower_char(c);
}

// The word must be given in lower case, because only the input side is folded. Input shorter than
// the word is no match, which keeps the loop inside [p, e).
bool starts_with_icase(const char* p, const char* e, std::string_view word) {
  if (static_cast<std::size_t>(e - p) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (core::ascii_lower_char(p[i]) != word[i]) return false;
  return true;
}

// Does not check the code point; decode_numeric() has already replaced surrogates and values above
// 0x10FFFF. For 0x20AC the three-byte branch gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// What numeric references to 0x80..0x9F mean: pages written for windows-1252. Zero where
// the code page has no character there (the control is kept).
constexpr std::uint16_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Expects "&#" at the start, hence the index 2. Returns the bytes used, or 0 with nothing appended
// when no digit follows, as in "&#x;". The final ";" is optional. For "&#x80;" the value 0x80 is
// mapped through the table to 0x20AC, and 6 is returned.
std::size_t decode_numeric(std::string_view s, std::string& out) {
  std::size_t i = 2;
  bool hex = false;
  if (i < s.size() && (s[i] | 0x20) == 'x') {
    hex = true;
    ++i;
  }
  const std::size_t first = i;
  std::uint32_t value = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const int d = hex ? core::hex_digit_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0) break;
    const auto digit = static_cast<std::uint32_t>(d);
    // Saturate so a long run of digits cannot overflow.
    value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
  }
  if (i == first) return 0;
  if (i < s.size() && s[i] == ';') ++i;
  // Zero, surrogates and values beyond Unicode, including the saturated 0x110000, become U+FFFD,
  // so the output stays valid UTF-8.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    value = 0xFFFD;
  else if (value >= 0x80 && value <= 0x9F && kWindows1252[value - 0x80] != 0)
    value = kWindows1252[value - 0x80];
  append_utf8(out, value);
  return i;
}

// Where the names starting with each byte begin in the sorted table.
struct FirstByteIndex {
  // Names starting with byte c occupy [start[c], start[c + 1]); the two are equal when there are
  // none. The 257th element gives byte 255 an upper bound too. The table size must fit in 16 bits.
  std::uint16_t start[257] = {};
  constexpr FirstByteIndex() {
    std::size_t i = 0;
    const std::size_t n = std::size(kEntities);
    for (int c = 0; c < 256; ++c) {
      start[c] = static_cast<std::uint16_t>(i);
      while (i < n && static_cast<unsigned char>(kEntities[i].name[0]) == c) ++i;
    }
    start[256] = static_cast<std::uint16_t>(n);
  }
};
constexpr FirstByteIndex kFirstByte;

// Needs a non-empty name, since its first byte picks the slice of the table to search. The match
// is exact and case-sensitive, with any ";" counted as part of the name.
const EntityEntry* find_entity(std::string_view name) {
  const auto c = static_cast<unsigned char>(name[0]);
  const EntityEntry* first = kEntities + kFirstByte.start[c];
  const EntityEntry* last = kEntities + kFirstByte.start[c + 1];
  const EntityEntry* it = std::lower_bound(
      first, last, name, [](const EntityEntry& e, std::string_view n) { return e.name < n; });
  return it != last && it->name == name ? it : nullptr;
}

}  // namespace

std::size_t decode_character_reference(std::string_view s, bool in_attribute, std::string& out) {
  if (s.size() < 2 || s[0] != '&') return 0;
  if (s[1] == '#') return decode_numeric(s, out);
  // The cap bounds the work on a long alphanumeric run after "&". If it cuts a run short, the next
  // byte is not ";", so the exact lookup is skipped.
  const std::size_t cap = std::min(s.size() - 1, kMaxEntityNameLength);
  std::size_t k = 0;
  while (k < cap && is_alnum(s[1 + k])) ++k;
  if (k == 0) return 0;
  // A name with ";" can only end where the alphanumerics do; shorter matches are the legacy
  // names without it.
  if (1 + k < s.size() && s[1 + k] == ';') {
    if (const EntityEntry* hit = find_entity(s.substr(1, k + 1))) {
      out += hit->text;
      return k + 2;
    }
  }
  // Longest name first, so a longer legacy name wins over its own prefix. With "&notit;", if the
  // table has "not" but none of "notit;", "notit" and "noti", the hit comes at j = 3: 4 bytes are
  // consumed and "it;" stays as text.
  for (std::size_t j = std::min(k, kMaxLegacyEntityNameLength); j > 0; --j) {
    const EntityEntry* hit = find_entity(s.substr(1, j));
    if (hit == nullptr) continue;
    // In attribute values "&amp=" and "&ampx" are left alone: they are usually URL query
    // strings, not references.
    if (in_attribute && 1 + j < s.size() && (s[1 + j] == '=' || is_alnum(s[1 + j]))) return 0;
    out += hit->text;
    return 1 + j;
  }
  return 0;
}

struct Tokenizer::Impl {
  struct Cursor {
    const char* begin;
    const char* end;
  };

  static Cursor input(const Tokenizer& z) {
    // owned_ doubles as the flag for which buffer is in use: it is filled only when the input had
    // a CR, and each CR leaves at least one LF in it. In the other case tokens are read straight
    // from the caller's buffer, which must therefore outlive the tokenizer.
    const std::string_view s = z.owned_.empty() ? z.in_ : std::string_view(z.owned_);
    return {s.data(), s.data() + s.size()};
  }

  // Clearing keeps the strings' capacity, and the attributes move to the spare list with their
  // buffers. The kind starts as eof, which is what next() returns once the input is done.
  static void reset(Tokenizer& z, Token& t) {
    if (!t.attributes.empty()) recycle(z, t, 0);
    t.kind = TokenKind::eof;
    t.name.clear();
    t.data.clear();
    t.self_closing = false;
    t.force_quirks = false;
  }

  // Moves the attributes from index `from` onwards to the spare list, so that new_attribute() can
  // reuse their buffers.
  static void recycle(Tokenizer& z, Token& t, std::size_t from) {
    auto& at = t.attributes;
    if (from == at.size()) return;
    // With an empty spare list the whole vector changes hands in one swap instead of element by
    // element.
    if (from == 0 && z.spare_.empty()) {
      std::swap(at, z.spare_);
      return;
    }
    for (std::size_t i = from; i < at.size(); ++i) z.spare_.push_back(std::move(at[i]));
    at.erase(at.begin() + static_cast<std::ptrdiff_t>(from), at.end());
  }

  // The reference is good only until the token's attribute list next changes, so tag() must not
  // use it once the attribute has been closed. A recycled attribute still holds its old name,
  // value and namespace, and all three are reset here.
  static Attribute& new_attribute(Tokenizer& z, Token& t) {
    if (z.spare_.empty()) return t.attributes.emplace_back();
    t.attributes.push_back(std::move(z.spare_.back()));
    z.spare_.pop_back();
    Attribute& a = t.attributes.back();
    a.name.clear();
    a.value.clear();
    a.ns = AttributeNamespace::none;
    return a;
  }

  // Whether the attribute just named repeats an earlier one of the same tag.
  static bool repeated(Tokenizer& z, const Token& t) {
    constexpr std::size_t kLinear = 16;
    const auto& at = t.attributes;
    const std::string& name = at.back().name;
    const std::size_t n = at.size() - 1;
    if (n <= kLinear) {
      for (std::size_t i = 0; i < n; ++i)
        if (at[i].name == name) return true;
      return false;
    }
    if (z.seen_.empty())
      for (std::size_t i = 0; i < n; ++i) z.seen_.insert(at[i].name);
    return !z.seen_.insert(name).second;
  }

  // Every finished tag, comment or doctype passes through here, so an end tag that closes raw text
  // also brings the tokenizer back to the data state.
  static void finish(Tokenizer& z, const char* b, const char* at) {
    z.pos_ = static_cast<std::size_t>(at - b);
    z.state_ = State::data;
  }

  // Also used to abandon a half-read tag, so whatever was already stored in the token has to be
  // cleared again. done_ makes later calls return eof without reading.
  static void at_eof(Tokenizer& z, Token& t) {
    recycle(z, t, 0);
    t.kind = TokenKind::eof;
    t.name.clear();
    t.data.clear();
    t.self_closing = false;
    z.pos_ = z.owned_.empty() ? z.in_.size() : z.owned_.size();
    z.done_ = true;
  }

  // Text gathered so far goes out; otherwise the input is at its end.
  static void text_or_eof(Tokenizer& z, Token& t, const char* b, const char* e) {
    // When text goes out, pos_ is already at the end, so the next call gathers nothing and reports
    // eof.
    z.pos_ = static_cast<std::size_t>(e - b);
    if (!t.data.empty())
      t.kind = TokenKind::text;
    else
      at_eof(z, t);
  }

  // `p` is at the first character of the tag name. An unfinished tag at the end of the input
  // is dropped.
  static void tag(Tokenizer& z, Token& t, const char* p, bool end_tag) {
    const auto [b, e] = input(z);
    t.kind = end_tag ? TokenKind::end_tag : TokenKind::start_tag;
    // seen_ holds the names of one tag; left over from the tag before, they would make this tag's
    // attributes look like repeats.
    if (!z.seen_.empty()) z.seen_.clear();
    const char* q = scan(p, e, kNameStop);
    append_lower(t.name, p, q);
    p = q;
    while (p < e && *p == '\0') {  // NUL belongs to the name
      t.name += kReplacement;
      q = scan(p + 1, e, kNameStop);
      append_lower(t.name, p + 1, q);
      p = q;
    }
    bool self_closing_state = false;
    bool drop = false;  // the current attribute repeats an earlier name
    // A repeated attribute stays in the list while its value is read, because the value has to be
    // consumed anyway, and is removed here. Each path that ends an attribute must come through
    // this once, before the next attribute is added.
    auto close_attribute = [&] {
      if (drop) recycle(z, t, t.attributes.size() - 1);
      drop = false;
    };
    auto emit = [&](const char* at) {
      close_attribute();
      if (end_tag) recycle(z, t, 0);
      finish(z, b, at);
    };
    for (;;) {
      if (p == e) return at_eof(z, t);
      // "/" marks the tag as self-closing only when ">" comes directly after it. In "<br / >" the
      // space clears the flag and the tag comes out as an ordinary start tag; in "<a/b>" the slash
      // merely separates the name from attribute "b".
      if (self_closing_state) {
        self_closing_state = false;
        if (*p == '>') {
          t.self_closing = true;
          return emit(p + 1);
        }
      }
      // Before attribute name.
      p = skip_ws(p, e);
      if (p == e) return at_eof(z, t);
      if (*p == '>') return emit(p + 1);
      if (*p == '/') {
        self_closing_state = true;
        ++p;
        continue;
      }
      // Attribute name; a leading "=" is part of it.
      Attribute& a = new_attribute(z, t);
      // The first character is taken without looking at the stop set, so "<a =b>" yields an
      // attribute named "=b", and each round of the outer loop moves forward.
      append_name_char(a.name, *p);
      ++p;
      for (;;) {
        q = scan(p, e, kAttrNameStop);
        append_lower(a.name, p, q);
        p = q;
        if (p < e && *p == '\0') {
          a.name += kReplacement;
          ++p;
          continue;
        }
        break;
      }
      drop = repeated(z, t);
      // After attribute name.
      p = skip_ws(p, e);
      if (p == e) return at_eof(z, t);
      if (*p != '=') {
        close_attribute();
        continue;  // "/", ">" or the next attribute's name
      }
      // Before attribute value.
      p = skip_ws(p + 1, e);
      if (p == e) return at_eof(z, t);
      // "<a b=>" ends here: the attribute is kept with an empty value.
      if (*p == '>') return emit(p + 1);
      std::string& v = a.value;
      if (*p == '"' || *p == '\'') {
        const char quote = *p++;
        const ByteSet& stop = quote == '"' ? kDoubleQuotedStop : kSingleQuotedStop;
        for (;;) {
          q = scan(p, e, stop);
          v.append(p, static_cast<std::size_t>(q - p));
          p = q;
          if (p == e) return at_eof(z, t);
          if (*p == quote) break;
          if (*p == '\0') {
            v += kReplacement;
            ++p;
          } else {
            p += ref(p, e, v, true);
          }
        }
        ++p;
        close_attribute();
        // After attribute value (quoted): anything but these starts the next attribute.
        if (p == e) return at_eof(z, t);
        if (*p == '>') return emit(p + 1);
        if (*p == '/') {
          self_closing_state = true;
          ++p;
        }
        continue;
      }
      for (;;) {
        q = scan(p, e, kUnquotedStop);
        v.append(p, static_cast<std::size_t>(q - p));
        p = q;
        if (p == e) return at_eof(z, t);
        if (*p == '>') return emit(p + 1);
        // Whitespace ends the value but is left for the top of the loop, which skips it before the
        // next name.
        if (is_ws(*p)) break;
        if (*p == '\0') {
          v += kReplacement;
          ++p;
        } else {
          p += ref(p, e, v, true);
        }
      }
      close_attribute();
    }
  }

  // Returns at least 1, so the scanning loops move on even when "&" starts no reference and is
  // kept as plain text.
  static std::size_t ref(const char* p, const char* e, std::string& out, bool in_attribute) {
    const std::size_t used =
        decode_character_reference(std::string_view(p, static_cast<std::size_t>(e - p)), in_attribute, out);
    if (used != 0) return used;
    out += '&';
    return 1;
  }

  // `p` is where the comment's data starts (bogus comments keep what follows "<!", "</"
  // or "<").
  static void bogus_comment(Tokenizer& z, Token& t, const char* p) {
    const auto [b, e] = input(z);
    t.kind = TokenKind::comment;
    for (;;) {
      const char* q = scan(p, e, kBogusCommentStop);
      t.data.append(p, static_cast<std::size_t>(q - p));
      p = q;
      if (p == e) return finish(z, b, e);
      if (*p == '>') return finish(z, b, p + 1);
      t.data += kReplacement;
      ++p;
    }
  }

  // `p` is just after "<!--".
  static void comment(Tokenizer& z, Token& t, const char* p) {
    const auto [b, e] = input(z);
    t.kind = TokenKind::comment;
    std::string& d = t.data;
    // The states track dashes that may belong to the closing "-->". They are held back from the
    // data and added only once the next character shows they were content; at the end of the
    // input, held-back dashes are dropped. Where a state changes without advancing p, the same
    // character is read again under the new state.
    enum class S { start, start_dash, body, end_dash, end, end_bang } s = S::start;
    for (;;) {
      if (p == e) return finish(z, b, e);
      const char c = *p;
      switch (s) {
        case S::start:
          if (c == '-') {
            s = S::start_dash;
            ++p;
          } else if (c == '>') {
            return finish(z, b, p + 1);  // "<!-->"
          } else {
            s = S::body;
          }
          break;
        case S::start_dash:
          if (c == '-') {
            s = S::end;
            ++p;
          } else if (c == '>') {
            return finish(z, b, p + 1);  // "<!--->"
          } else {
            d += '-';
            s = S::body;
          }
          break;
        case S::body: {
          const char* q = scan(p, e, kCommentStop);
          d.append(p, static_cast<std::size_t>(q - p));
          p = q;
          if (p == e) break;
          if (*p == '\0')
            d += kReplacement;
          else
            s = S::end_dash;
          ++p;
          break;
        }
        case S::end_dash:
          if (c == '-') {
            s = S::end;
            ++p;
          } else {
            d += '-';
            s = S::body;
          }
          break;
        case S::end:
          if (c == '>') return finish(z, b, p + 1);
          if (c == '!') {
            s = S::end_bang;
            ++p;
          } else if (c == '-') {
            // One more dash means that the oldest held-back one was content, while the last two
            // may still close the comment: "<!--a--->" gives the data "a-".
            d += '-';
            ++p;
          } else {
            d += "--";
            s = S::body;
          }
          break;
        case S::end_bang:
          if (c == '>') return finish(z, b, p + 1);  // "--!>"
          d += "--!";
          if (c == '-') {
            s = S::end_dash;
            ++p;
          } else {
            s = S::body;
          }
          break;
      }
    }
  }

  // `p` is just after "<!doctype". The identifiers are read past and not kept.
  static void doctype(Tokenizer& z, Token& t, const char* p) {
    const auto [b, e] = input(z);
    t.kind = TokenKind::doctype;
    auto quirks_at = [&](const char* at) {
      t.force_quirks = true;
      finish(z, b, at);
    };
    // Skips to just after the next ">", or to the end of the input. It leaves force_quirks alone,
    // so callers that need the flag set it first.
    auto bogus = [&](const char* at) {
      const char* gt = static_cast<const char*>(std::memchr(at, '>', static_cast<std::size_t>(e - at)));
      finish(z, b, gt == nullptr ? e : gt + 1);
    };
    if (p < e && is_ws(*p)) ++p;
    p = skip_ws(p, e);
    if (p == e) return quirks_at(e);
    if (*p == '>') return quirks_at(p + 1);
    while (p < e && !is_ws(*p) && *p != '>') {
      append_name_char(t.name, *p);
      ++p;
    }
    p = skip_ws(p, e);
    if (p == e) return quirks_at(e);
    if (*p == '>') return finish(z, b, p + 1);
    if (!starts_with_icase(p, e, "public") && !starts_with_icase(p, e, "system")) {
      t.force_quirks = true;
      return bogus(p);
    }
    // The keyword is known to be "public" or "system", so its first letter tells them apart, and
    // both are six letters long, which the skip below relies on.
    const bool is_public = core::ascii_lower_char(*p) == 'p';
    // Reads a quoted identifier at `p`; null when the doctype already ended inside it.
    auto identifier = [&](const char* at) -> const char* {
      const char quote = *at++;
      while (at < e && *at != quote && *at != '>') ++at;
      if (at == e) {
        quirks_at(e);
        return nullptr;
      }
      if (*at == '>') {  // abrupt end of the identifier
        quirks_at(at + 1);
        return nullptr;
      }
      return at + 1;
    };
    p = skip_ws(p + 6, e);
    if (p == e) return quirks_at(e);
    if (*p == '>') return quirks_at(p + 1);
    if (*p != '"' && *p != '\'') {
      t.force_quirks = true;
      return bogus(p);
    }
    p = identifier(p);
    if (p == nullptr) return;
    p = skip_ws(p, e);
    // For "public" the first quoted string was the public identifier and a system identifier may
    // follow. Leaving it out does not set force_quirks, but an unquoted one does.
    if (is_public) {
      if (p == e) return quirks_at(e);
      if (*p == '>') return finish(z, b, p + 1);
      if (*p != '"' && *p != '\'') {
        t.force_quirks = true;
        return bogus(p);
      }
      p = identifier(p);
      if (p == nullptr) return;
      p = skip_ws(p, e);
    }
    // After the system identifier only ">" closes cleanly; anything else is skipped.
    if (p == e) return quirks_at(e);
    if (*p == '>') return finish(z, b, p + 1);
    // Characters after the last identifier are passed over without setting force_quirks.
    return bogus(p);
  }

  // `p` is at "<" in the data state and a token starts there.
  static void markup(Tokenizer& z, Token& t, const char* p) {
    const auto e = input(z).end;
    const char c = p[1];
    if (is_alpha(c)) return tag(z, t, p + 1, false);
    if (c == '/') {
      if (is_alpha(p[2])) return tag(z, t, p + 2, true);
      return bogus_comment(z, t, p + 2);
    }
    if (c == '?') return bogus_comment(z, t, p + 1);
    // "<!"
    p += 2;
    if (e - p >= 2 && p[0] == '-' && p[1] == '-') return comment(z, t, p + 2);
    if (starts_with_icase(p, e, "doctype")) return doctype(z, t, p + 7);
    return bogus_comment(z, t, p);
  }

  static void data(Tokenizer& z, Token& t) {
    const auto [b, e] = input(z);
    const char* p = b + z.pos_;
    std::string& out = t.data;
    for (;;) {
      const char* q = scan(p, e, kDataStop);
      out.append(p, static_cast<std::size_t>(q - p));
      p = q;
      if (p == e) break;
      if (*p == '&') {
        p += ref(p, e, out, false);
        continue;
      }
      // A "<" that is the last byte of the input is text; this test also makes the read of p[1]
      // below valid.
      if (e - p < 2) {
        out += '<';
        ++p;
        continue;
      }
      const char c = p[1];
      if (c == '/') {
        if (e - p == 2) {
          out.append("</");
          p = e;
          continue;
        }
        // Nothing is emitted for it, so the text on both sides stays in one run: "a</>b" comes out
        // as "ab".
        if (p[2] == '>') {  // "</>" is dropped
          p += 3;
          continue;
        }
      } else if (c == '!') {
        // The opening marker is 9 bytes long and matched case-sensitively; the compare covers the
        // 7 after "<!". References inside the section are not decoded, and an unclosed section
        // runs to the end of the input. Outside foreign content the same bytes fall through to
        // markup() and become a bogus comment.
        if (z.foreign_ && static_cast<std::size_t>(e - p) >= 9 && std::memcmp(p + 2, "[CDATA[", 7) == 0) {
          // Foreign content: the section's characters join the text run.
          const std::string_view rest(p + 9, static_cast<std::size_t>(e - p - 9));
          const std::size_t close = rest.find("]]>");
          if (close == std::string_view::npos) {
            out.append(rest);
            p = e;
          } else {
            out.append(rest.substr(0, close));
            p = p + 9 + close + 3;
          }
          continue;
        }
      } else if (!is_alpha(c) && c != '?') {
        out += '<';
        ++p;
        continue;
      }
      // pos_ stays on the "<", so the next call starts there with empty text and goes directly to
      // markup().
      if (!out.empty()) {
        z.pos_ = static_cast<std::size_t>(p - b);
        t.kind = TokenKind::text;
        return;
      }
      return markup(z, t, p);
    }
    text_or_eof(z, t, b, e);
  }

  // Whether "</" + the appropriate end tag + a character that ends a tag name starts at `p`.
  static bool appropriate_end_tag(const Tokenizer& z, const char* p, const char* e) {
    const std::size_t n = z.end_tag_.size();
    // Besides "</" and the name, one more byte is required, so p[2 + n] can be read and "</title"
    // at the very end of the input stays text. An empty end_tag_ matches nothing.
    if (n == 0 || static_cast<std::size_t>(e - p) < n + 3 || p[1] != '/') return false;
    for (std::size_t i = 0; i < n; ++i)
      if (core::ascii_lower_char(p[2 + i]) != z.end_tag_[i]) return false;
    // Without this test "</titlex>" would close a title.
    const char c = p[2 + n];
    return is_ws(c) || c == '/' || c == '>';
  }

  // The text before the end tag at `p` goes out first if there is any.
  static void end_of_run(Tokenizer& z, Token& t, const char* b, const char* p) {
    if (!t.data.empty()) {
      z.pos_ = static_cast<std::size_t>(p - b);
      // The end tag has already been recognised, so next() can read it at pos_ without running the
      // content model's scan again.
      z.end_tag_next_ = true;
      t.kind = TokenKind::text;
      return;
    }
    tag(z, t, p + 2, true);
  }

  // RCDATA (with references) and RAWTEXT.
  static void raw(Tokenizer& z, Token& t, bool references) {
    const auto [b, e] = input(z);
    const char* p = b + z.pos_;
    const ByteSet& stop = references ? kRcdataStop : kRawtextStop;
    std::string& out = t.data;
    for (;;) {
      const char* q = scan(p, e, stop);
      out.append(p, static_cast<std::size_t>(q - p));
      p = q;
      if (p == e) break;
      if (*p == '\0') {
        out += kReplacement;
        ++p;
      } else if (*p == '&') {
        p += ref(p, e, out, false);
      } else if (appropriate_end_tag(z, p, e)) {
        return end_of_run(z, t, b, p);
      } else {
        // Any other "<" is plain text here, so tags and comments inside such an element are not
        // recognised.
        out += '<';
        ++p;
      }
    }
    text_or_eof(z, t, b, e);
  }

  // No end tag is looked for, so this state lasts until the end of the input.
  static void plaintext(Tokenizer& z, Token& t) {
    const auto [b, e] = input(z);
    const char* p = b + z.pos_;
    for (;;) {
      const char* q = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(e - p)));
      if (q == nullptr) {
        t.data.append(p, static_cast<std::size_t>(e - p));
        break;
      }
      t.data.append(p, static_cast<std::size_t>(q - p));
      t.data += kReplacement;
      p = q + 1;
    }
    text_or_eof(z, t, b, e);
  }

  // Reads letters from `p` into `out`; tells whether they spell "script" and are followed by
  // a character that ends a tag name (the double-escape test).
  static bool script_word(const char*& p, const char* e, std::string& out) {
    const char* start = p;
    while (p < e && is_alpha(*p)) ++p;
    out.append(start, static_cast<std::size_t>(p - start));
    return p < e && (is_ws(*p) || *p == '/' || *p == '>') && p - start == 6 &&
           starts_with_icase(start, p, "script");
  }

  // Script data with its escaped ("<!--" ... "-->") and double-escaped ("<script>" inside
  // the escape) states; only the appropriate end tag outside the double escape ends it.
  static void script(Tokenizer& z, Token& t) {
    const auto [b, e] = input(z);
    const char* p = b + z.pos_;
    std::string& out = t.data;
    // The escape state can be local because a script's text is never split: it goes out just
    // before the closing end tag or at the end of the input. In
    // "<!--<script></script>--></script>" the first end tag only undoes the double escape, "-->"
    // returns to normal, and the second end tag closes the element.
    enum class S { normal, escaped, double_escaped } s = S::normal;
    int dashes = 0;  // "-" just before, up to 2 (the escaped dash and dash dash states)
    for (;;) {
      // In the normal state dashes mean nothing by themselves, so the shorter stop set lets the
      // scan run past them.
      const char* q = scan(p, e, s == S::normal ? kRawtextStop : kScriptEscapedStop);
      if (q != p) {
        out.append(p, static_cast<std::size_t>(q - p));
        dashes = 0;
        p = q;
      }
      if (p == e) break;
      const char c = *p;
      if (c == '\0') {
        out += kReplacement;
        dashes = 0;
        ++p;
        continue;
      }
      if (c == '-') {  // only stops the scan in the escaped states
        out += '-';
        // Capped at 2, so any longer run of dashes followed by ">" also leaves the escape, from
        // the double-escaped state as well.
        dashes = std::min(dashes + 1, 2);
        ++p;
        if (dashes == 2 && p < e && *p == '>') {
          out += '>';
          ++p;
          s = S::normal;
          dashes = 0;
        }
        continue;
      }
      // '<'
      dashes = 0;
      // The double-escaped state skips this test; there "</script" only leads back to the escaped
      // state further down.
      if (s != S::double_escaped && appropriate_end_tag(z, p, e)) return end_of_run(z, t, b, p);
      if (s == S::normal) {
        if (e - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
          out.append("<!--");
          p += 4;
          s = S::escaped;
          // The two dashes of "<!--" count towards a closing "-->", so "<!--->" ends the escape as
          // well.
          dashes = 2;
          if (p < e && *p == '>') {  // "<!-->"
            out += '>';
            ++p;
            s = S::normal;
            dashes = 0;
          }
          continue;
        }
        out += '<';
        ++p;
        continue;
      }
      out += '<';
      ++p;
      if (s == S::escaped) {
        if (p < e && is_alpha(*p) && script_word(p, e, out)) s = S::double_escaped;
      } else if (p < e && *p == '/') {
        out += '/';
        ++p;
        if (script_word(p, e, out)) s = S::escaped;
      }
    }
    text_or_eof(z, t, b, e);
  }
};

// Without a CR the input is used in place and not copied. Otherwise a normalised copy is built
// before any token is read, so "a\r\nb\rc" becomes "a\nb\nc"; it is never longer than the input,
// so one reserve is enough.
Tokenizer::Tokenizer(std::string_view input) : in_(input) {
  const void* cr = std::memchr(input.data(), '\r', input.size());
  if (cr == nullptr) return;
  owned_.reserve(input.size());
  const char* p = input.data();
  const char* e = p + input.size();
  while (p < e) {
    const char* q = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(e - p)));
    if (q == nullptr) {
      owned_.append(p, static_cast<std::size_t>(e - p));
      break;
    }
    owned_.append(p, static_cast<std::size_t>(q - p));
    owned_ += '\n';
    p = q + 1;
    // The LF of a CR LF pair was already written for the CR, so it is skipped to avoid a double
    // line break.
    if (p < e && *p == '\n') ++p;
  }
}

void Tokenizer::next(Token& token) {
  Impl::reset(*this, token);
  if (done_) return;
  // Must come before the switch: state_ still names the raw content model, and pos_ is at the "</"
  // of an end tag already matched. The 2 skips those characters.
  if (end_tag_next_) {
    end_tag_next_ = false;
    const char* b = Impl::input(*this).begin;
    return Impl::tag(*this, token, b + pos_ + 2, true);
  }
  switch (state_) {
    case State::data:
      return Impl::data(*this, token);
    case State::rcdata:
      return Impl::raw(*this, token, true);
    case State::rawtext:
      return Impl::raw(*this, token, false);
    case State::script_data:
      return Impl::script(*this, token);
    case State::plaintext:
      return Impl::plaintext(*this, token);
  }
}

// The name is stored in lower case because appropriate_end_tag() folds only the input side. A
// pending end tag is forgotten, since it belonged to the previous content model.
void Tokenizer::set_state(State state, std::string_view end_tag) {
  state_ = state;
  end_tag_.clear();
  for (char c : end_tag) end_tag_ += core::ascii_lower_char(c);
  end_tag_next_ = false;
}

// Consulted when data() meets "<!", so a change applies from the next call of next() and holds
// until it is set again.
void Tokenizer::set_foreign_content(bool foreign) { foreign_ = foreign; }

}  // namespace pellacrest::email_parser::html
