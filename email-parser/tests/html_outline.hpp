// One outline form for an HTML fragment's tree, printed from our tree and from gumbo's, so two
// parsers can be compared line by line. Shared by the tree tests and the differential fuzz
// target. One line per node, indented two spaces a level:
//   <name> <svg name> <math name>    an element (HTML, SVG, MathML)
//   name="value"                     a plain attribute, under its element
//   xlink xlink:href="value"         a namespaced attribute: namespace, prefix:local name
//   "text"   <!-- data -->           text, comments
#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.hpp"
#include "email-parser/sanitize/html_tree.hpp"
#include "email-parser/tests/active_content.hpp"

namespace pellacrest::email_parser {

namespace outline_detail {

inline void line(std::string& out, int depth, std::string_view text) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out.append(text).push_back('\n');
}

inline std::string element_line(std::string_view ns, std::string_view name) {
  return "<" + std::string(ns) + std::string(name) + ">";
}

inline std::string attribute_line(std::string_view ns, std::string_view prefix,
                                  std::string_view name, std::string_view value) {
  std::string s;
  if (!ns.empty()) s.append(ns).append(" ").append(prefix).append(":");
  return s.append(name).append("=\"").append(value).append("\"");
}

inline std::string_view namespace_word(html::AttributeNamespace ns) {
  switch (ns) {
    case html::AttributeNamespace::xlink: return "xlink";
    case html::AttributeNamespace::xml: return "xml";
    case html::AttributeNamespace::xmlns: return "xmlns";
    case html::AttributeNamespace::none: break;
  }
  return "";
}

}  // namespace outline_detail

// Our tree's outline. `fold_case` lower-cases element and attribute names, for comparing with
// gumbo, whose outline is in lower case.
inline std::string tree_outline(const html::Node* root, bool fold_case = false) {
  using namespace outline_detail;
  auto fold = [fold_case](std::string_view s) {
    return fold_case ? core::ascii_lower(s) : std::string(s);
  };
  std::string out;
  struct Step {
    const html::Node* node;
    int depth;
  };
  std::vector<Step> stack;
  for (const html::Node* c = root->last_child; c != nullptr; c = c->prev) stack.push_back({c, 0});
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node->kind == html::NodeKind::text) {
      line(out, depth, "\"" + node->text + "\"");
      continue;
    }
    if (node->kind == html::NodeKind::comment) {
      line(out, depth, "<!-- " + node->text + " -->");
      continue;
    }
    std::string_view ns = node->ns == html::Namespace::svg      ? "svg "
                          : node->ns == html::Namespace::mathml ? "math "
                                                                : "";
    line(out, depth, element_line(ns, fold(node->name)));
    for (const html::Attribute& a : node->attributes) {
      line(out, depth + 1, attribute_line(namespace_word(a.ns), a.prefix(), fold(a.name), a.value));
    }
    for (const html::Node* c = node->last_child; c != nullptr; c = c->prev) {
      stack.push_back({c, depth + 1});
    }
  }
  return out;
}

inline std::string our_outline(std::string_view html, bool fold_case = false) {
  html::Tree tree = html::Tree::parse_fragment(html);
  return tree_outline(tree.root(), fold_case);
}

// gumbo's tree of the same fragment, names in lower case.
inline std::string gumbo_outline(const std::string& html) {
  using namespace outline_detail;
  GumboFragment output = gumbo_fragment(html);
  std::string out;
  struct Step {
    const GumboNode* node;
    int depth;
  };
  std::vector<Step> stack;
  auto push_children = [&stack](const GumboVector& children, int depth) {
    for (unsigned k = children.length; k > 0; --k) {
      stack.push_back({static_cast<const GumboNode*>(children.data[k - 1]), depth});
    }
  };
  auto is_text = [](const GumboNode* n) {
    return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
  };
  push_children(output->root->v.element.children, 0);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    switch (node->type) {
      case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE: case GUMBO_NODE_CDATA: {
        // gumbo can leave foster-parented text in two neighbouring nodes; the rules append
        // to the text before, so neighbours are one node here.
        std::string text = node->v.text.text;
        while (!stack.empty() && stack.back().depth == depth && is_text(stack.back().node)) {
          text += stack.back().node->v.text.text;
          stack.pop_back();
        }
        line(out, depth, "\"" + text + "\"");
        break;
      }
      case GUMBO_NODE_COMMENT:
        line(out, depth, "<!-- " + std::string(node->v.text.text) + " -->");
        break;
      case GUMBO_NODE_ELEMENT: case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = node->v.element;
        std::string_view ns = e.tag_namespace == GUMBO_NAMESPACE_SVG      ? "svg "
                              : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? "math "
                                                                          : "";
        // An unknown tag's name comes from the source text, where U+0000 is not yet replaced.
        std::string name = gumbo_element_name(e);
        for (std::size_t i = name.find('\0'); i != std::string::npos; i = name.find('\0', i)) {
          name.replace(i, 1, "\xEF\xBF\xBD");
        }
        line(out, depth, element_line(ns, name));
        for (unsigned k = 0; k < e.attributes.length; ++k) {
          auto* a = static_cast<const GumboAttribute*>(e.attributes.data[k]);
          // gumbo keeps a namespaced attribute's local name and no prefix; the prefix follows
          // from the namespace.
          std::string name = core::ascii_lower(a->name);
          std::string_view word, prefix;
          switch (a->attr_namespace) {
            case GUMBO_ATTR_NAMESPACE_XLINK: word = prefix = "xlink"; break;
            case GUMBO_ATTR_NAMESPACE_XML: word = prefix = "xml"; break;
            case GUMBO_ATTR_NAMESPACE_XMLNS:
              word = "xmlns";
              prefix = name == "xmlns" ? "" : "xmlns";
              break;
            case GUMBO_ATTR_NAMESPACE_NONE: break;
          }
          line(out, depth + 1, attribute_line(word, prefix, name, a->value));
        }
        push_children(e.children, depth + 1);
        break;
      }
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
  return out;
}

}  // namespace pellacrest::email_parser
