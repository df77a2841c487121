/*
 * Reduces HTML to an allow-list by parsing it into a tree and writing new markup from that tree,
 * so input tags are never copied as they stand. The walk in sanitize_html_allow_list goes through
 * the nodes in document order, hands text to escape_into and allowed elements to open_tag, which
 * filters attributes and passes URL values through allowed_url. Elements off the list lose their
 * tags but keep their children, except script and style, which go with everything inside them.
 * sanitize_html wraps that walk in two image-stripping passes.
 */
#include "email-parser/sanitize/sanitize_html.hpp"

#include "core/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "email-parser/sanitize/html_document.hpp"
#include "email-parser/sanitize/strip_hidden_images.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

// A void element added here must also go into is_void_element, or the walk writes a closing tag
// for it. Attributes beyond lang and title need an entry in kElementAttributes.
constexpr std::string_view kAllowedElements[] = {
    "a",      "abbr",   "acronym", "area",    "article", "aside",  "b",          "bdi",
    "bdo",    "blockquote", "br",  "caption", "center",  "cite",   "code",       "col",
    "colgroup", "data", "dd",      "del",     "details", "dfn",    "div",        "dl",
    "dt",     "em",     "figcaption", "figure", "footer", "h1",    "h2",         "h3",
    "h4",     "h5",     "h6",      "header",  "hgroup",  "hr",     "i",          "img",
    "ins",    "kbd",    "li",      "map",     "mark",    "nav",    "ol",         "p",
    "pre",    "q",      "rp",      "rt",      "rtc",     "ruby",   "s",          "samp",
    "small",  "span",   "strike",  "strong",  "sub",     "summary", "sup",       "table",
    "tbody",  "td",     "th",      "thead",   "time",    "tr",     "tt",         "u",
    "ul",     "var",    "wbr"};

struct ElementAttributes {
  std::string_view element;
  std::initializer_list<std::string_view> attributes;
};

// An entry takes effect only for an element that is also in kAllowedElements, since open_tag runs
// for those alone.
const ElementAttributes kElementAttributes[] = {
    {"a", {"href", "hreflang"}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"col", {"align", "char", "charoff", "span"}},
    {"colgroup", {"align", "char", "charoff", "span"}},
    {"del", {"cite", "datetime"}},
    {"hr", {"align", "size", "width"}},
    {"img", {"align", "alt", "height", "src", "width"}},
    {"ins", {"cite", "datetime"}},
    {"ol", {"start"}},
    {"q", {"cite"}},
    {"table", {"align", "char", "charoff", "summary"}},
    {"tbody", {"align", "char", "charoff"}},
    {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
    {"tfoot", {"align", "char", "charoff"}},
    {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
    {"thead", {"align", "char", "charoff"}},
    {"tr", {"align", "char", "charoff"}},
};

constexpr std::string_view kUrlSchemes[] = {"http", "https", "mailto", "tel"};

// The allow-list by tag, built once; every allowed name is one the tree builder knows.
const std::array<bool, 256>& allowed_tags() {
  static const std::array<bool, 256> table = [] {
    std::array<bool, 256> t{};
    for (std::string_view name : kAllowedElements) t[static_cast<std::size_t>(html::tag_for_name(name))] = true;
    // A listed name that maps to Tag::unknown would admit every unrecognised element through this
    // one slot, so the slot is cleared after the loop.
    t[static_cast<std::size_t>(html::Tag::unknown)] = false;
    return t;
  }();
  return table;
}

// The namespace test comes first because a tag such as "a" also exists in SVG; there it loses its
// tags while its children are still walked.
bool element_allowed(const html::Node& element) {
  return element.ns == html::Namespace::html &&
         allowed_tags()[static_cast<std::size_t>(element.tag)];
}

// The first entry for the element decides. "img" with "src" passes, "img" with "style" fails, and
// "b" with "href" fails because "b" has no entry.
bool attribute_allowed(std::string_view element, std::string_view attribute) {
  if (attribute == "lang" || attribute == "title") return true;
  for (const ElementAttributes& entry : kElementAttributes) {
    if (entry.element == element) {
      return std::find(entry.attributes.begin(), entry.attributes.end(), attribute) !=
             entry.attributes.end();
    }
  }
  return false;
}

bool is_url_attribute(std::string_view attribute) {
  return attribute == "href" || attribute == "src" || attribute == "cite";
}

bool is_void_element(std::string_view name) {
  return name == "area" || name == "br" || name == "col" || name == "hr" || name == "img" ||
         name == "wbr";
}

void escape_into(std::string& out, std::string_view text, bool attribute) {
  // Plain stretches are copied whole; only these bytes can need a reference.
  static constexpr auto special = [] {
    std::array<std::uint8_t, 256> t{};
    // Bit 1 marks bytes that matter in text and attributes alike, bit 2 the double quote, which
    // matters only inside an attribute value. A mask of 3 stops at both kinds, a mask of 1 leaves
    // quotes in text alone. 0xC2 is the first UTF-8 byte of U+00A0.
    t['&'] = t['<'] = t['>'] = t[0xC2] = 1;
    t['"'] = 2;
    return t;
  }();
  const std::uint8_t stop = attribute ? 3 : 1;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    while (next < text.size() && (special[static_cast<unsigned char>(text[next])] & stop) == 0) ++next;
    out.append(text.substr(i, next - i));
    if (next == text.size()) break;
    i = next + 1;
    switch (text[next]) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      default:
        // U+00A0 is written as a reference so it survives as what it was.
        if (i < text.size() && text[i] == '\xA0') {
          out.append("&nbsp;");
          ++i;
        } else {
          // Another character led by 0xC2, such as U+00A9 (C2 A9): the lead byte goes out
          // unchanged and A9 follows with the next plain stretch.
          out.push_back(text[next]);
        }
    }
  }
}

// Script and style carry their content in every namespace (SVG has both).
bool drops_content(const html::Node& node) { return node.name == "script" || node.name == "style"; }

// Expects an element that has already passed element_allowed. Attributes keep their source order,
// and each value is escaped for the double quotes written around it.
void open_tag(std::string& out, std::string_view name, const html::Node& element) {
  out.push_back('<');
  out.append(name);
  for (const html::Attribute& attr : element.attributes) {
    std::string_view attr_name = attr.name;  // the tokenizer lower-cases attribute names
    if (name == "a" && attr_name == "rel") continue;
    if (!attribute_allowed(name, attr_name)) continue;
    std::string value = attr.value;
    if (is_url_attribute(attr_name)) {
      auto url = allowed_url(value);
      if (!url) continue;
      // The cleaned value replaces the original, so the text that was checked is the text that is
      // written.
      value = std::move(*url);
    }
    out.push_back(' ');
    out.append(attr_name);
    out.append("=\"");
    escape_into(out, value, true);
    out.push_back('"');
  }
  if (name == "a") out.append(" rel=\"noopener noreferrer\"");
  out.push_back('>');
}

}  // namespace

// For " java\nscript:x" the leading space and the line break go first, leaving "javascript:x"; the
// scheme read is "javascript", which is not listed, so the answer is nullopt. Cleaning has to come
// before the scheme is read, or the line break would end the scheme early and the value would pass
// as relative.
std::optional<std::string> allowed_url(std::string_view value) {
  std::size_t start = 0;
  while (start < value.size() && static_cast<unsigned char>(value[start]) <= 0x20) ++start;
  std::string cleaned;
  cleaned.reserve(value.size() - start);
  for (std::size_t i = start; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  // A scheme is an ASCII letter followed by letters, digits, "+", "-" or ".", then ":".
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (i < cleaned.size() && alpha(cleaned[i])) {
    ++i;
    while (i < cleaned.size() && (alpha(cleaned[i]) || (cleaned[i] >= '0' && cleaned[i] <= '9') ||
                                  cleaned[i] == '+' || cleaned[i] == '-' || cleaned[i] == '.')) {
      ++i;
    }
    if (i < cleaned.size() && cleaned[i] == ':') {
      // Lower-casing lets "HTTPS:" match the lower-case table.
      std::string scheme = core::ascii_lower(std::string_view(cleaned).substr(0, i));
      if (std::find(std::begin(kUrlSchemes), std::end(kUrlSchemes), scheme) ==
          std::end(kUrlSchemes)) {
        return std::nullopt;
      }
    }
  }
  // Reached with a listed scheme or with none: "a/b:c" stops at the slash before any colon and so
  // counts as relative, as does an empty value.
  return cleaned;
}

std::string sanitize_html_allow_list(std::string_view html) {
  HtmlDocument doc = HtmlDocument::parse(html);
  std::string out;
  out.reserve(html.size());
  const html::Node* root = doc.root();
  if (root == nullptr) return out;

  // Iterative walk: an entry either visits a node or writes the closing tag of one.
  struct Step {
    const html::Node* node;
    bool close;
  };
  // The pending work lives in this vector, so deep nesting does not deepen the call stack. The
  // steps hold plain pointers into doc, which must outlive the loop.
  std::vector<Step> stack;
  for (const html::Node* c = root->last_child; c != nullptr; c = c->prev) stack.push_back({c, false});
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    const html::Node& node = *step.node;
    if (step.close) {
      out.append("</").append(node.name).push_back('>');
      continue;
    }
    switch (node.kind) {
      case html::NodeKind::text:
        escape_into(out, node.text, false);
        break;
      case html::NodeKind::comment:
        break;
      case html::NodeKind::element: {
        // Leaving before the children are pushed is what drops the script or style text along with
        // the tags.
        if (drops_content(node)) break;
        std::string_view name = node.name;
        if (element_allowed(node)) {
          open_tag(out, name, node);
          // The closing step goes below the children and is popped after them. For
          // <b>x<i>y</i></b> the stack holds close-b, i, x from bottom to top, so x is written
          // first and </b> last.
          if (!is_void_element(name)) stack.push_back({&node, true});
        }
        // Children are pushed last to first so that they pop in document order. This also runs for
        // an element that is not allowed, which keeps its text.
        for (const html::Node* c = node.last_child; c != nullptr; c = c->prev) {
          stack.push_back({c, false});
        }
        break;
      }
    }
  }
  return out;
}

// By the outer pass no style attribute is left and each "<" in text is escaped, so that pass meets
// only image tags written by open_tag and judges them by width and height.
std::string sanitize_html(std::string_view html) {
  return strip_hidden_images(sanitize_html_allow_list(strip_hidden_images(html)));
}

}  // namespace pellacrest::email_parser
