// Reads sanitised HTML back with gumbo, an independent parser (so a fault shared by our parser
// and serialiser cannot hide itself), and names the first element, attribute, URL or comment
// that should not be there; empty when there is none. Shared by the tests and the fuzz target.
#pragma once

#include <gumbo.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "email-parser/sanitize/sanitize_html.hpp"

namespace pellacrest::email_parser {

using GumboFragment = std::unique_ptr<GumboOutput, void (*)(GumboOutput*)>;

// gumbo's tree of `html` parsed as the content of a body element.
inline GumboFragment gumbo_fragment(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  return GumboFragment(gumbo_parse_with_options(&options, html.data(), html.size()),
                       [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
}

// The element's lower-case name, also for newer elements gumbo has no tag for.
inline std::string gumbo_element_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

inline std::string active_content(const std::string& html) {
  static const std::set<std::string> elements = {
      "a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br",
      "caption", "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details",
      "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4",
      "h5", "h6", "header", "hgroup", "hr", "i", "img", "ins", "kbd", "li", "map", "mark", "nav",
      "ol", "p", "pre", "q", "rp", "rt", "rtc", "ruby", "s", "samp", "small", "span", "strike",
      "strong", "sub", "summary", "sup", "table", "tbody", "td", "th", "thead", "time", "tr",
      "tt", "u", "ul", "var", "wbr"};
  GumboFragment output = gumbo_fragment(html);
  std::vector<const GumboNode*> stack{output->root};
  bool root = true;
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_COMMENT) return "comment";
    if (node->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = node->v.element;
    if (!root) {
      if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return "foreign element";
      std::string name = gumbo_element_name(e);
      if (!elements.contains(name)) return "element " + name;
      for (unsigned k = 0; k < e.attributes.length; ++k) {
        auto* attr = static_cast<const GumboAttribute*>(e.attributes.data[k]);
        std::string attr_name = attr->name;
        if (attr_name.starts_with("on") || attr_name == "style") return "attribute " + attr_name;
        if (attr_name == "href" || attr_name == "src" || attr_name == "cite") {
          auto url = allowed_url(attr->value);
          if (!url || *url != attr->value) return "url " + std::string(attr->value);
        }
      }
    }
    root = false;
    for (unsigned k = 0; k < e.children.length; ++k) {
      stack.push_back(static_cast<const GumboNode*>(e.children.data[k]));
    }
  }
  return "";
}

}  // namespace pellacrest::email_parser
