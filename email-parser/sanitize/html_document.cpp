/*
 * Prepares HTML for the tree parser by capping its size and removing start tags that would exceed
 * the structural limits. One left-to-right pass skips comments and declarations, measures each
 * tag, and tracks open elements on a stack, with formatting elements in a separate count. Only
 * start tags are removed; text and end tags are copied through. Parsing first cuts the input to
 * the byte limit, then makes it valid UTF-8, bounds it and builds the tree.
 */
#include "email-parser/sanitize/html_document.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Exact comparison, so names must already be lower-cased, as scan_tag does.
bool in_list(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_void(std::string_view n) {
  return in_list(n, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                     "param", "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame"});
}
bool is_formatting(std::string_view n) {
  return in_list(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                     "strong", "tt", "u"});
}
// Elements whose content the tokenizer reads as text up to the matching end tag.
bool is_raw_text(std::string_view n) {
  return in_list(n, {"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea",
                     "title", "noscript"});
}

struct TagScan {
  std::size_t end = 0;  // one past ">" (or the end of the text)
  std::string name;     // lower-cased
  std::size_t attributes = 0;
  bool closed = false;  // a ">" was found
};

// Follows the tokenizer's tag states: quotes only open after "=", so "a'b" in a name is no quote.
TagScan scan_tag(std::string_view s, std::size_t i, std::size_t name_start) {
  TagScan t;
  std::size_t k = name_start;
  while (k < s.size() && !is_html_space(s[k]) && s[k] != '/' && s[k] != '>') {
    t.name.push_back(core::ascii_lower_char(s[k]));
    ++k;
  }
  (void)i;
  while (k < s.size()) {
    char c = s[k];
    if (c == '>') {
      t.end = k + 1;
      t.closed = true;
      return t;
    }
    if (is_html_space(c) || c == '/') {
      ++k;
      continue;
    }
    // Attribute name (a first "=" belongs to the name, as the tokenizer reads it).
    ++t.attributes;
    // Taking the first character unconditionally guarantees progress even when it is "=".
    ++k;
    while (k < s.size() && !is_html_space(s[k]) && s[k] != '/' && s[k] != '>' && s[k] != '=') ++k;
    while (k < s.size() && is_html_space(s[k])) ++k;
    if (k < s.size() && s[k] == '=') {
      ++k;
      while (k < s.size() && is_html_space(s[k])) ++k;
      if (k < s.size() && (s[k] == '"' || s[k] == '\'')) {
        // A ">" inside quotes does not end the tag: title="x>y" is one value. Without a closing
        // quote the tag runs to the end of the text.
        std::size_t close = s.find(s[k], k + 1);
        k = close == std::string_view::npos ? s.size() : close + 1;
      } else {
        while (k < s.size() && !is_html_space(s[k]) && s[k] != '>') ++k;
      }
    }
  }
  t.end = s.size();
  return t;
}

}  // namespace

std::string bound_html_structure(std::string_view s, const HtmlLimits& limits) {
  std::string out;
  out.reserve(s.size());
  std::vector<std::string> stack;
  std::size_t formatting_open = 0;
  std::size_t start_tags = 0;
  std::size_t copied = 0;
  std::size_t i = 0;
  // Copies the kept text since the last removal and moves past the dropped range. Ranges must come
  // in ascending order; whatever follows the last one is appended after the loop.
  auto drop = [&](std::size_t from, std::size_t to) {
    out.append(s.substr(copied, from - copied));
    copied = to;
  };
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= s.size()) break;
    char c = s[lt + 1];
    if (c == '!') {
      std::size_t end;
      if (s.compare(lt, 4, "<!--") == 0) {
        end = s.find("-->", lt + 4);
        end = end == std::string_view::npos ? s.size() : end + 3;
      } else {
        end = s.find('>', lt + 2);
        end = end == std::string_view::npos ? s.size() : end + 1;
      }
      i = end;
      continue;
    }
    if (c == '?') {
      std::size_t end = s.find('>', lt + 2);
      i = end == std::string_view::npos ? s.size() : end + 1;
      continue;
    }
    bool end_tag = c == '/';
    std::size_t name_start = lt + (end_tag ? 2 : 1);
    // A "<" not followed by a name is plain text, so scanning resumes at the next character.
    if (name_start >= s.size() || !is_ascii_alpha(s[name_start])) {
      i = lt + 1;
      continue;
    }
    TagScan tag = scan_tag(s, lt, name_start);
    if (end_tag) {
      if (is_formatting(tag.name) && formatting_open > 0) --formatting_open;
      // Closes the nearest open element of that name and everything opened inside it: with div,
      // ul, li open, an end tag for ul leaves div. Without a match the stack is unchanged.
      auto it = std::find(stack.rbegin(), stack.rend(), tag.name);
      if (it != stack.rend()) stack.erase(std::next(it).base(), stack.end());
      i = tag.end;
      continue;
    }
    // Elements that close an open one of their own kind instead of nesting.
    if (!stack.empty() && stack.back() == tag.name &&
        in_list(tag.name, {"p", "li", "dt", "dd", "option", "tr", "td", "th"})) {
      // Popping before the depth test keeps a long run of unclosed list items at one level.
      stack.pop_back();
    }
    bool keep = start_tags < limits.max_start_tags && tag.attributes <= limits.max_attributes &&
                tag.end - lt <= limits.max_tag_bytes;
    bool pushes = !is_void(tag.name);
    // Stack and formatting count share one limit: with max_depth 3, two stacked elements and one
    // open formatting element refuse the next non-void tag. Void elements hold no content and are
    // exempt.
    if (keep && pushes && stack.size() + formatting_open >= limits.max_depth) keep = false;
    if (!keep) {
      // Only the tag itself goes. Its content stays and is scanned as ordinary markup, even for a
      // raw text element.
      drop(lt, tag.end);
      i = tag.end;
      continue;
    }
    ++start_tags;
    i = tag.end;
    if (is_raw_text(tag.name)) {
      // Skip to "</name"; the content is not markup.
      std::string close = "</" + tag.name;
      std::size_t k = i;
      while (true) {
        std::size_t pos = k;
        // ASCII case-insensitive search for the closing tag.
        while (pos < s.size()) {
          pos = s.find('<', pos);
          if (pos == std::string_view::npos) break;
          if (s.size() - pos >= close.size() &&
              core::iequals_ascii(s.substr(pos, close.size()), close)) {
            break;
          }
          ++pos;
        }
        if (pos == std::string_view::npos || pos >= s.size()) {
          k = s.size();
          break;
        }
        std::size_t after = pos + close.size();
        // The name must end here, so an end tag named "titles" does not close "title". The scan
        // stops at its "<", leaving the end tag to the main loop.
        if (after >= s.size() || is_html_space(s[after]) || s[after] == '/' || s[after] == '>') {
          k = pos;
          break;
        }
        k = pos + 1;
      }
      i = k;
      continue;
    }
    if (pushes) {
      if (is_formatting(tag.name)) ++formatting_open;
      else stack.push_back(tag.name);
    }
  }
  out.append(s.substr(copied));
  return out;
}

HtmlDocument HtmlDocument::parse(std::string_view html) {
  if (html.size() > kMaxParsedHtmlBytes) {
    // html[cut] is the first byte to be dropped. While it is a continuation byte the cut moves
    // back, so a character straddling the limit is left out whole.
    std::size_t cut = kMaxParsedHtmlBytes;
    while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80) --cut;
    html = html.substr(0, cut);
  }
  return HtmlDocument(html::Tree::parse_fragment(bound_html_structure(core::Utf8Text(html).view())));
}

}  // namespace pellacrest::email_parser
