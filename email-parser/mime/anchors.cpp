/*
 * Keeps link addresses readable when an HTML body is about to lose its tags. The input is first
 * made valid UTF-8, then a scanner walks forward from one complete anchor to the next. Each anchor
 * gives way to its inner HTML, with the address added when it differs from the visible text, and
 * the bytes between anchors are copied unchanged. Matches are offsets and views into the repaired
 * text, so that text must outlive the scanner and its results.
 */
#include "email-parser/mime/anchors.hpp"

#include <optional>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "email-parser/pattern.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The search resumes behind each match in the source, so inserted text is not searched again:
// replacing "&amp;" in "&amp;amp;" gives "&amp;". An empty "from" would never advance.
std::string replace_all_literal(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (true) {
    std::size_t k = text.find(from, i);
    if (k == npos) break;
    out.append(text.substr(i, k - i)).append(to);
    i = k + from.size();
  }
  out.append(text.substr(i));
  return out;
}

// Character classes as the regular-expression engine reads them in Unicode mode (\s, \w).
bool is_space_at(std::string_view s, std::size_t i) {
  // ASCII is settled without the pattern; for other characters i must be at their first byte.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  static const Pattern space(R"(\s)");
  return space.match_at(s, i).has_value();
}

bool is_word_before(std::string_view s, std::size_t i) {
  if (i == 0) return false;
  // Steps back over UTF-8 continuation bytes, so that the pattern starts at the first byte of the
  // preceding character.
  std::size_t k = i - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  auto c = static_cast<unsigned char>(s[k]);
  if (c < 0x80) return std::isalnum(c) != 0 || c == '_';
  static const Pattern word(R"(\w)");
  return word.match_at(s, k).has_value();
}

bool is_word_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return false;
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return std::isalnum(c) != 0 || c == '_';
  static const Pattern word(R"(\w)");
  return word.match_at(s, i).has_value();
}

// Next occurrence of one byte at or after a position. Queries that only move forward reuse the
// last answer, so a sequence of them costs one pass over the text.
class NextByte {
 public:
  NextByte(std::string_view text, char c) : text_(text), c_(c) {}
  std::size_t find(std::size_t from) {
    // The kept answer holds while the new start is neither before the old one nor past the byte
    // found. In "a>b>", find(0) gives 1, find(1) reuses it and find(2) searches again, giving 3. A
    // kept npos also serves every later start.
    if (!valid_ || from < from_ || (result_ != npos && result_ < from)) {
      result_ = from >= text_.size() ? npos : text_.find(c_, from);
    }
    from_ = from;
    valid_ = true;
    return result_;
  }

 private:
  std::string_view text_;
  char c_;
  std::size_t from_ = 0;
  std::size_t result_ = npos;
  bool valid_ = false;
};

// Start of the closing tag "</a" + white space + ">" at i, and its end, if one starts there.
std::optional<std::size_t> close_tag_end(std::string_view s, std::size_t i) {
  // The subtraction is unsigned, so i must not exceed the size.
  if (s.size() - i < 3 || s[i] != '<' || s[i + 1] != '/' || core::ascii_lower_char(s[i + 2]) != 'a') {
    return std::nullopt;
  }
  std::size_t k = i + 3;
  while (k < s.size() && is_space_at(s, k)) k += core::decode_utf8(s.substr(k))->length;
  if (k < s.size() && s[k] == '>') return k + 1;
  return std::nullopt;
}

// The range [begin, end) covers both tags; the views point into the scanned text.
struct AnchorMatch {
  std::size_t begin, end;
  std::string_view href, inner;
};

class AnchorScanner {
 public:
  explicit AnchorScanner(std::string_view s)
      : s_(s), gt_stretch_(s, '>'), dq_(s, '"'), sq_(s, '\''), gt_dq_(s, '>'), gt_sq_(s, '>'),
        gt_bare_(s, '>') {
    // Where the last closing tag starts: no anchor can complete beyond it.
    for (std::size_t i = s.find("</"); i != npos; i = s.find("</", i + 1)) {
      if (close_tag_end(s, i)) last_close_ = i;
    }
  }

  std::optional<AnchorMatch> next(std::size_t from) {
    if (!last_close_) return std::nullopt;
    for (std::size_t p = s_.find('<', from); p != npos; p = s_.find('<', p + 1)) {
      if (p > *last_close_) return std::nullopt;
      // A word character after "<a" means a longer tag name, such as "<abbr".
      if (p + 1 >= s_.size() || core::ascii_lower_char(s_[p + 1]) != 'a' || is_word_at(s_, p + 2)) {
        continue;
      }
      std::size_t stretch_end = gt_stretch_.find(p + 2);
      // Without a ">" from here on, no later "<a" can have one either.
      if (stretch_end == npos) return std::nullopt;
      // Every href of this tag already failed for an earlier "<a" inside the same tag.
      if (failed_stretch_ == stretch_end) continue;
      for (std::size_t h = find_href(p + 2, stretch_end); h != npos;
           h = find_href(h + 1, stretch_end)) {
        // An href that has no usable value does not end the search; the next one in this tag is
        // tried.
        if (auto m = try_href(p, h)) return m;
      }
      failed_stretch_ = stretch_end;
    }
    return std::nullopt;
  }

 private:
  std::size_t find_href(std::size_t from, std::size_t limit) const {
    // The whole name must lie before the limit and start a word, so "xhref" is passed over.
    for (std::size_t h = from; h + 4 <= limit; ++h) {
      if (core::ascii_lower_char(s_[h]) == 'h' && core::ascii_lower_char(s_[h + 1]) == 'r' &&
          core::ascii_lower_char(s_[h + 2]) == 'e' && core::ascii_lower_char(s_[h + 3]) == 'f' &&
          !is_word_before(s_, h)) {
        return h;
      }
    }
    return npos;
  }

  std::size_t skip_space(std::size_t k) const {
    while (k < s_.size() && is_space_at(s_, k)) k += core::decode_utf8(s_.substr(k))->length;
    return k;
  }

  // Reads the anchor at p through the href at h, and gives nothing unless value, start tag and
  // closing tag are all complete. For <a href="u">Go</a>, p is 0 and h is 3; the quotes are at 8
  // and 10, the ">" at 11, the closing tag at 14, so the match is [0, 18) with inner "Go". The
  // caller must have checked that last_close_ is set.
  std::optional<AnchorMatch> try_href(std::size_t p, std::size_t h) {
    std::size_t k = skip_space(h + 4);
    if (k >= s_.size() || s_[k] != '=') return std::nullopt;
    k = skip_space(k + 1);
    if (k >= s_.size()) return std::nullopt;
    std::string_view value;
    std::size_t gt;
    char c = s_[k];
    if (c == '"' || c == '\'') {
      std::size_t q = (c == '"' ? dq_ : sq_).find(k + 1);
      if (q == npos) return std::nullopt;
      // Searching behind the closing quote lets a quoted value contain ">" without ending the tag.
      gt = (c == '"' ? gt_dq_ : gt_sq_).find(q + 1);
      value = s_.substr(k + 1, q - k - 1);
    } else {
      if (c == '>' || is_space_at(s_, k)) return std::nullopt;
      gt = gt_bare_.find(k);
      // Checked before the walk below, so no value is read when no closing tag can follow.
      if (gt == npos || gt + 1 > *last_close_) return std::nullopt;
      std::size_t r = k;
      while (r < gt && s_[r] != '"' && s_[r] != '\'' && !is_space_at(s_, r)) {
        r += core::decode_utf8(s_.substr(r))->length;
      }
      value = s_.substr(k, r - k);
    }
    if (gt == npos || gt + 1 > *last_close_) return std::nullopt;
    // The first closing tag after the start tag; one exists (last_close_ is beyond).
    std::size_t i = gt + 1;
    std::optional<std::size_t> end;
    while (true) {
      i = s_.find("</", i);
      if (i == npos) return std::nullopt;
      if ((end = close_tag_end(s_, i))) break;
      // This was some other closing tag, such as "</b>"; go on behind its "<".
      ++i;
    }
    return AnchorMatch{p, *end, value, s_.substr(gt + 1, i - gt - 1)};
  }

  std::string_view s_;
  std::optional<std::size_t> last_close_;
  std::optional<std::size_t> failed_stretch_;
  // Each kind of query has its own cache, because their positions advance separately; sharing one
  // would force repeated searches.
  NextByte gt_stretch_, dq_, sq_, gt_dq_, gt_sq_, gt_bare_;
};

// Each tag becomes a space and white space is then collapsed, so "<b>Go</b>now" reads "Go now".
// Entities are decoded after the tags are removed, so an escaped "&lt;b&gt;" stays visible.
std::string visible_text(std::string_view inner) {
  std::string without_tags;
  without_tags.reserve(inner.size());
  std::size_t i = 0;
  while (i < inner.size()) {
    std::size_t lt = inner.find('<', i);
    if (lt == npos) break;
    std::size_t gt = inner.find('>', lt + 1);
    // An unclosed "<" is no tag; the rest is kept as text.
    if (gt == npos) break;
    without_tags.append(inner.substr(i, lt - i)).push_back(' ');
    i = gt + 1;
  }
  without_tags.append(inner.substr(i));
  std::string decoded = decode_basic_entities(without_tags);
  std::string out;
  for (std::string_view word : split_white_space(decoded)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::string replacement(const AnchorMatch& m) {
  std::string href = decode_basic_entities(core::trim_white_space(m.href));
  std::string lower = core::ascii_lower(href);
  std::string target;
  if (lower.starts_with("mailto:")) {
    // Keeps what stands between the 7 characters of "mailto:" and any "?", taken from href so that
    // its letter case survives.
    target = href.substr(7, href.find('?', 7) == npos ? npos : href.find('?', 7) - 7);
  } else if (lower.starts_with("http://") || lower.starts_with("https://")) {
    target = href;
  } else {
    // Relative links and other schemes add no address.
    return std::string(m.inner);
  }
  std::string visible = visible_text(m.inner);
  if (target.empty() || link_compare_form(visible) == link_compare_form(target)) {
    return std::string(m.inner);
  }
  std::string out(m.inner);
  // The target was decoded above and goes back into HTML, so it is escaped again; the inner part
  // is still HTML and is not.
  if (visible.empty()) out.append(" ").append(escape_basic_html(target));
  else out.append(" (").append(escape_basic_html(target)).append(")");
  return out;
}

// Next "&", "<" or ">" at or after a position; the size when there is none.
std::size_t next_markup_char(std::string_view text, std::size_t k) {
  return find_first_of_three(text, k, '&', '<', '>');
}

}  // namespace

std::string decode_basic_entities(std::string_view text) {
  // "&amp;" goes first, so a doubly escaped "&amp;lt;" ends as "<".
  std::string out = replace_all_literal(text, "&amp;", "&");
  out = replace_all_literal(out, "&quot;", "\"");
  out = replace_all_literal(out, "&#39;", "'");
  out = replace_all_literal(out, "&apos;", "'");
  out = replace_all_literal(out, "&lt;", "<");
  out = replace_all_literal(out, "&gt;", ">");
  return replace_all_literal(out, "&nbsp;", " ");
}

std::string escape_basic_html(std::string_view text) {
  // One pass gives what the three replacements in order give: none of them adds a character a
  // later one replaces, except "&", which goes first.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t copied = 0;
  for (std::size_t i = next_markup_char(text, 0); i < text.size();
       i = next_markup_char(text, i + 1)) {
    char c = text[i];
    out.append(text.substr(copied, i - copied));
    out.append(c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;");
    // Everything before this index has been written, so "a<b" yields "a", "&lt;" and, after the
    // loop, "b".
    copied = i + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string link_compare_form(std::string_view text) {
  std::string lower = core::ascii_lower(core::trim_white_space(text));
  std::string_view v = lower;
  for (std::string_view prefix : {"mailto:", "https://", "http://"}) {
    if (v.starts_with(prefix)) {
      v.remove_prefix(prefix.size());
      break;
    }
  }
  if (v.starts_with("www.")) v.remove_prefix(4);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::string anchors_to_text(std::string_view input) {
  // Holds the repaired text that every view below points into; decoding during the scan relies on
  // its validity.
  core::Utf8Text valid(input);
  std::string_view html = valid.view();
  AnchorScanner scanner(html);
  std::string out;
  out.reserve(html.size());
  std::size_t copied = 0;
  while (auto m = scanner.next(copied)) {
    out.append(html.substr(copied, m->begin - copied));
    out.append(replacement(*m));
    copied = m->end;
  }
  out.append(html.substr(copied));
  return out;
}

}  // namespace pellacrest::email_parser
