// Our own HTML tree builder (the WHATWG tree-construction rules for a fragment parsed in a
// body context) over html_tokenizer. Nodes live in one arena owned by the tree; nothing in
// building or walking it recurses.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "email-parser/sanitize/html_tokenizer.hpp"

namespace pellacrest::email_parser::html {

enum class Namespace : std::uint8_t { html, svg, mathml };
enum class NodeKind : std::uint8_t { element, text, comment };

// The element names the tree-construction rules and our walks refer to; others are `unknown`
// (their name is still in Node::name).
#define PELLACREST_HTML_TAGS(X)                                                               \
  X(a) X(abbr) X(acronym) X(address) X(applet) X(area) X(article) X(aside) X(b) X(base)       \
  X(basefont) X(bdi) X(bdo) X(bgsound) X(big) X(blockquote) X(body) X(br) X(button)          \
  X(caption) X(center) X(cite) X(code) X(col) X(colgroup) X(data) X(dd) X(del) X(desc)        \
  X(details) X(dfn) X(dialog) X(dir) X(div) X(dl) X(dt) X(em) X(embed) X(fieldset)            \
  X(figcaption) X(figure) X(font) X(footer) X(foreignobject) X(form) X(frame) X(frameset)     \
  X(h1) X(h2) X(h3) X(h4) X(h5) X(h6) X(head) X(header) X(hgroup) X(hr) X(html) X(i)          \
  X(iframe) X(image) X(img) X(input) X(ins) X(kbd) X(keygen) X(label) X(legend) X(li)         \
  X(link) X(listing) X(main) X(malignmark) X(map) X(mark) X(marquee) X(math) X(menu) X(meta)  \
  X(mglyph) X(mi) X(mn) X(mo) X(ms) X(mtext) X(nav) X(nobr) X(noembed) X(noframes)            \
  X(noscript) X(object) X(ol) X(optgroup) X(option) X(p) X(param) X(plaintext) X(pre) X(q)    \
  X(rb) X(rp) X(rt) X(rtc) X(ruby) X(s) X(samp) X(script) X(search) X(section) X(select)      \
  X(small) X(source) X(span) X(strike) X(strong) X(style) X(sub) X(summary) X(sup) X(svg)     \
  X(table) X(tbody) X(td) X(template_) X(textarea) X(tfoot) X(th) X(thead) X(time) X(title)   \
  X(tr) X(track) X(tt) X(u) X(ul) X(var) X(wbr) X(xmp)

enum class Tag : std::uint8_t {
  unknown,
#define PELLACREST_HTML_TAG_ENUM(name) name,
  PELLACREST_HTML_TAGS(PELLACREST_HTML_TAG_ENUM)
#undef PELLACREST_HTML_TAG_ENUM
};

// The tag for a lower-case element name ("template" maps to Tag::template_).
Tag tag_for_name(std::string_view lower_name);

struct Node {
  NodeKind kind = NodeKind::element;
  Namespace ns = Namespace::html;
  Tag tag = Tag::unknown;
  std::string name;  // elements: the local name, lower case except SVG's camel-case names
  std::vector<Attribute> attributes;
  std::string text;  // text and comment data
  Node* parent = nullptr;
  Node* first_child = nullptr;
  Node* last_child = nullptr;
  Node* prev = nullptr;
  Node* next = nullptr;

  bool is(Tag t) const { return kind == NodeKind::element && ns == Namespace::html && tag == t; }
  const Attribute* attribute(std::string_view attr_name) const;
};

class Tree {
 public:
  // Parses `html` (valid UTF-8) as the content of a body element.
  static Tree parse_fragment(std::string_view html);

  // The element holding the fragment's top-level nodes.
  const Node* root() const { return root_; }

  // Whether the formatting elements met a limit of the rules: the adoption agency past its
  // third inner round or through all eight outer rounds, or a fourth identical entry on the
  // list (the earliest is dropped). gumbo builds another tree there, so differential tests
  // leave such input uncompared.
  bool formatting_limits_reached() const { return formatting_limits_reached_; }

  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

 private:
  friend class Builder;
  Tree() = default;
  std::deque<Node> nodes_;
  Node* root_ = nullptr;
  bool formatting_limits_reached_ = false;
};

}  // namespace pellacrest::email_parser::html
