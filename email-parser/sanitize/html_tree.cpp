#include "email-parser/sanitize/html_tree.hpp"

#include "core/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser::html {
namespace {

using Kind = TokenKind;

struct NamedTag {
  std::string_view name;
  Tag tag;
};

constexpr auto kTagNames = [] {
  std::array<NamedTag, static_cast<std::size_t>(Tag::xmp)> table{};
  std::size_t i = 0;
#define PELLACREST_HTML_TAG_ENTRY(n) table[i++] = {#n, Tag::n};
  PELLACREST_HTML_TAGS(PELLACREST_HTML_TAG_ENTRY)
#undef PELLACREST_HTML_TAG_ENTRY
  for (NamedTag& entry : table) {
    if (entry.tag == Tag::template_) entry.name = "template";
  }
  std::sort(table.begin(), table.end(),
            [](const NamedTag& a, const NamedTag& b) { return a.name < b.name; });
  return table;
}();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool all_space(std::string_view s) { return std::all_of(s.begin(), s.end(), is_space); }

const Attribute* find_attribute(const std::vector<Attribute>& attrs, std::string_view name) {
  for (const Attribute& a : attrs) {
    if (a.name == name && a.ns == AttributeNamespace::none) return &a;
  }
  return nullptr;
}

bool is_heading(Tag t) {
  return t == Tag::h1 || t == Tag::h2 || t == Tag::h3 || t == Tag::h4 || t == Tag::h5 ||
         t == Tag::h6;
}

bool mathml_text_integration_point(const Node* n) {
  return n->ns == Namespace::mathml && (n->tag == Tag::mi || n->tag == Tag::mo ||
                                        n->tag == Tag::mn || n->tag == Tag::ms ||
                                        n->tag == Tag::mtext);
}

bool svg_integration_element(const Node* n) {
  return n->ns == Namespace::svg &&
         (n->tag == Tag::foreignobject || n->tag == Tag::desc || n->tag == Tag::title);
}

// The SVG and MathML elements that are both special and scope boundaries.
bool foreign_boundary(const Node* n) {
  return mathml_text_integration_point(n) ||
         (n->ns == Namespace::mathml && n->name == "annotation-xml") || svg_integration_element(n);
}

bool is_special(const Node* n) {
  if (n->ns != Namespace::html) return foreign_boundary(n);
  switch (n->tag) {
    case Tag::address: case Tag::applet: case Tag::area: case Tag::article: case Tag::aside:
    case Tag::base: case Tag::basefont: case Tag::bgsound: case Tag::blockquote: case Tag::body:
    case Tag::br: case Tag::button: case Tag::caption: case Tag::center: case Tag::col:
    case Tag::colgroup: case Tag::dd: case Tag::details: case Tag::dir: case Tag::div:
    case Tag::dl: case Tag::dt: case Tag::embed: case Tag::fieldset: case Tag::figcaption:
    case Tag::figure: case Tag::footer: case Tag::form: case Tag::frame: case Tag::frameset:
    case Tag::h1: case Tag::h2: case Tag::h3: case Tag::h4: case Tag::h5: case Tag::h6:
    case Tag::head: case Tag::header: case Tag::hgroup: case Tag::hr: case Tag::html:
    case Tag::iframe: case Tag::img: case Tag::input: case Tag::keygen: case Tag::li:
    case Tag::link: case Tag::listing: case Tag::main: case Tag::marquee: case Tag::menu:
    case Tag::meta: case Tag::nav: case Tag::noembed: case Tag::noframes: case Tag::noscript:
    case Tag::object: case Tag::ol: case Tag::p: case Tag::param: case Tag::plaintext:
    case Tag::pre: case Tag::script: case Tag::search: case Tag::section: case Tag::select:
    case Tag::source: case Tag::style: case Tag::summary: case Tag::table: case Tag::tbody:
    case Tag::td: case Tag::template_: case Tag::textarea: case Tag::tfoot: case Tag::th:
    case Tag::thead: case Tag::title: case Tag::tr: case Tag::track: case Tag::ul:
    case Tag::wbr: case Tag::xmp:
      return true;
    default:
      return false;
  }
}

bool html_integration_point(const Node* n) {
  if (svg_integration_element(n)) return true;
  if (n->ns == Namespace::mathml && n->name == "annotation-xml") {
    const Attribute* enc = find_attribute(n->attributes, "encoding");
    return enc != nullptr &&
           (core::iequals_ascii(enc->value, "text/html") || core::iequals_ascii(enc->value, "application/xhtml+xml"));
  }
  return false;
}

enum class Scope { normal, list_item, button, table };

bool scope_boundary(const Node* n, Scope scope) {
  if (scope == Scope::table) {
    return n->is(Tag::html) || n->is(Tag::table) || n->is(Tag::template_);
  }
  if (n->ns == Namespace::html) {
    switch (n->tag) {
      case Tag::applet: case Tag::caption: case Tag::html: case Tag::table: case Tag::td:
      case Tag::th: case Tag::marquee: case Tag::object: case Tag::template_:
        return true;
      case Tag::ol: case Tag::ul:
        return scope == Scope::list_item;
      case Tag::button:
        return scope == Scope::button;
      default:
        return false;
    }
  }
  return foreign_boundary(n);
}

// Breakout tags end foreign content (with "font" only when it has color, face or size).
bool breaks_out_of_foreign(const Token& t, Tag tag) {
  switch (tag) {
    case Tag::b: case Tag::big: case Tag::blockquote: case Tag::body: case Tag::br:
    case Tag::center: case Tag::code: case Tag::dd: case Tag::div: case Tag::dl: case Tag::dt:
    case Tag::em: case Tag::embed: case Tag::h1: case Tag::h2: case Tag::h3: case Tag::h4:
    case Tag::h5: case Tag::h6: case Tag::head: case Tag::hr: case Tag::i: case Tag::img:
    case Tag::li: case Tag::listing: case Tag::menu: case Tag::meta: case Tag::nobr:
    case Tag::ol: case Tag::p: case Tag::pre: case Tag::ruby: case Tag::s: case Tag::small:
    case Tag::span: case Tag::strong: case Tag::strike: case Tag::sub: case Tag::sup:
    case Tag::table: case Tag::tt: case Tag::u: case Tag::ul: case Tag::var:
      return true;
    case Tag::font:
      return find_attribute(t.attributes, "color") != nullptr ||
             find_attribute(t.attributes, "face") != nullptr ||
             find_attribute(t.attributes, "size") != nullptr;
    default:
      return false;
  }
}

// ----- foreign names ------------------------------------------------------------------------
// The tokenizer lower-cases every name; SVG and MathML keep the camel case these tables give.
// Each table is sorted by its lower-case form, so a lookup is a binary search.

constexpr std::string_view kSvgTagNames[] = {
    "altGlyph", "altGlyphDef", "altGlyphItem", "animateColor", "animateMotion", "animateTransform",
    "clipPath", "feBlend", "feColorMatrix", "feComponentTransfer", "feComposite",
    "feConvolveMatrix", "feDiffuseLighting", "feDisplacementMap", "feDistantLight", "feDropShadow",
    "feFlood", "feFuncA", "feFuncB", "feFuncG", "feFuncR", "feGaussianBlur", "feImage", "feMerge",
    "feMergeNode", "feMorphology", "feOffset", "fePointLight", "feSpecularLighting", "feSpotLight",
    "feTile", "feTurbulence", "foreignObject", "glyphRef", "linearGradient", "radialGradient",
    "textPath",
};

constexpr std::string_view kSvgAttributeNames[] = {
    "attributeName", "attributeType", "baseFrequency", "baseProfile", "calcMode", "clipPathUnits",
    "diffuseConstant", "edgeMode", "filterUnits", "glyphRef", "gradientTransform", "gradientUnits",
    "kernelMatrix", "kernelUnitLength", "keyPoints", "keySplines", "keyTimes", "lengthAdjust",
    "limitingConeAngle", "markerHeight", "markerUnits", "markerWidth", "maskContentUnits",
    "maskUnits", "numOctaves", "pathLength", "patternContentUnits", "patternTransform",
    "patternUnits", "pointsAtX", "pointsAtY", "pointsAtZ", "preserveAlpha", "preserveAspectRatio",
    "primitiveUnits", "refX", "refY", "repeatCount", "repeatDur", "requiredExtensions",
    "requiredFeatures", "specularConstant", "specularExponent", "spreadMethod", "startOffset",
    "stdDeviation", "stitchTiles", "surfaceScale", "systemLanguage", "tableValues", "targetX",
    "targetY", "textLength", "viewBox", "viewTarget", "xChannelSelector", "yChannelSelector",
    "zoomAndPan",
};

constexpr bool lower_less(std::string_view a, std::string_view b) {
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return lower(x) < lower(y); });
}

constexpr bool sorted_by_lower(std::span<const std::string_view> names) {
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (!lower_less(names[i - 1], names[i])) return false;
  }
  return true;
}
static_assert(sorted_by_lower(kSvgTagNames) && sorted_by_lower(kSvgAttributeNames));

// The camel-case spelling of a lower-case name, or the name itself when the table has none.
std::string_view camel_case(std::span<const std::string_view> names, std::string_view lower) {
  auto it = std::lower_bound(names.begin(), names.end(), lower, lower_less);
  return it != names.end() && core::iequals_ascii(*it, lower) ? *it : lower;
}

// xlink:href and its kin, xml:lang, xml:space and the xmlns declarations go into their
// namespaces with the prefix split off; other prefixed names stay plain attributes.
void adjust_foreign_attribute(Attribute& a) {
  std::string_view n = a.name;
  if (n.starts_with("xlink:")) {
    std::string_view local = n.substr(6);
    for (std::string_view known : {"actuate", "arcrole", "href", "role", "show", "title", "type"}) {
      if (local == known) {
        a.ns = AttributeNamespace::xlink;
        a.name.erase(0, 6);
        return;
      }
    }
  } else if (n == "xml:lang" || n == "xml:space") {
    a.ns = AttributeNamespace::xml;
    a.name.erase(0, 4);
  } else if (n == "xmlns") {
    a.ns = AttributeNamespace::xmlns;
  } else if (n == "xmlns:xlink") {
    a.ns = AttributeNamespace::xmlns;
    a.name.erase(0, 6);
  }
}

// The names of an element just made in the SVG or MathML namespace.
void adjust_foreign_names(Node& n) {
  if (n.ns == Namespace::svg) {
    std::string_view name = camel_case(kSvgTagNames, n.name);
    if (name.data() != n.name.data()) n.name.assign(name);
  }
  for (Attribute& a : n.attributes) {
    if (n.ns == Namespace::svg) {
      std::string_view name = camel_case(kSvgAttributeNames, a.name);
      if (name.data() != a.name.data()) a.name.assign(name);
    } else if (a.name == "definitionurl") {
      a.name = "definitionURL";
    }
    adjust_foreign_attribute(a);
  }
}

enum class Mode {
  in_body,
  text,
  in_table,
  in_table_text,
  in_caption,
  in_column_group,
  in_table_body,
  in_row,
  in_cell,
  in_template,
};

}  // namespace

Tag tag_for_name(std::string_view lower_name) {
  // The sorted table split by first letter, so a lookup compares a handful of names.
  static constexpr auto first_of_letter = [] {
    std::array<std::uint16_t, 27> starts{};
    std::size_t k = 0;
    for (int letter = 0; letter < 26; ++letter) {
      starts[static_cast<std::size_t>(letter)] = static_cast<std::uint16_t>(k);
      while (k < kTagNames.size() && kTagNames[k].name[0] == 'a' + letter) ++k;
    }
    starts[26] = static_cast<std::uint16_t>(k);
    return starts;
  }();
  if (lower_name.empty() || lower_name[0] < 'a' || lower_name[0] > 'z') return Tag::unknown;
  auto letter = static_cast<std::size_t>(lower_name[0] - 'a');
  for (std::size_t k = first_of_letter[letter]; k < first_of_letter[letter + 1]; ++k) {
    if (kTagNames[k].name == lower_name) return kTagNames[k].tag;
  }
  return Tag::unknown;
}

const Attribute* Node::attribute(std::string_view attr_name) const {
  return find_attribute(attributes, attr_name);
}

// The tree construction stage for a fragment with a body element as context and scripting off:
// no document, head or body of its own, and the modes before "in body" never run.
class Builder {
 public:
  Builder(Tree& tree, std::string_view input) : tree_(tree), tok_(input) {
    context_.tag = Tag::body;
    context_.name = "body";
    Node& root = tree_.nodes_.emplace_back();
    root.tag = Tag::html;
    root.name = "html";
    tree_.root_ = &root;
    open_.push_back(&root);
  }

  void run() {
    Token token;
    while (true) {
      tok_.next(token);
      if (skip_newline_) {
        skip_newline_ = false;
        if (token.kind == Kind::text && !token.data.empty() && token.data[0] == '\n') {
          token.data.erase(0, 1);
          if (token.data.empty()) continue;
        }
      }
      tag_ = token.kind == Kind::start_tag || token.kind == Kind::end_tag
                 ? tag_for_name(token.name)
                 : Tag::unknown;
      dispatch(token);
      if (token.kind == Kind::eof) break;
      tok_.set_foreign_content(adjusted_current()->ns != Namespace::html);
    }
  }

 private:
  struct Place {
    Node* parent;
    Node* before;  // insert before this child; null: append
  };

  // ----- tree edits -------------------------------------------------------------------

  Node* new_node(NodeKind kind) {
    Node& n = tree_.nodes_.emplace_back();
    n.kind = kind;
    return &n;
  }

  static void detach(Node* n) {
    Node* p = n->parent;
    if (p == nullptr) return;
    (n->prev ? n->prev->next : p->first_child) = n->next;
    (n->next ? n->next->prev : p->last_child) = n->prev;
    n->parent = n->prev = n->next = nullptr;
  }

  static void insert_at(Place at, Node* n) {
    detach(n);
    n->parent = at.parent;
    if (at.before == nullptr) {
      n->prev = at.parent->last_child;
      (n->prev ? n->prev->next : at.parent->first_child) = n;
      at.parent->last_child = n;
    } else {
      n->next = at.before;
      n->prev = at.before->prev;
      (n->prev ? n->prev->next : at.parent->first_child) = n;
      at.before->prev = n;
    }
  }

  Node* current() const { return open_.back(); }
  // In a fragment parse the context element stands in for the lone root.
  const Node* adjusted_current() const { return open_.size() == 1 ? &context_ : open_.back(); }

  // The appropriate place for inserting a node. With foster parenting on and a table part as
  // the target, content goes just before the last open table (into the last template when that
  // is nearer), which is how stray text and tags in a table end up ahead of it.
  Place place(Node* override_target = nullptr) {
    Node* target = override_target != nullptr ? override_target : current();
    if (foster_ && (target->is(Tag::table) || target->is(Tag::tbody) || target->is(Tag::tfoot) ||
                    target->is(Tag::thead) || target->is(Tag::tr))) {
      std::ptrdiff_t last_template = -1;
      std::ptrdiff_t last_table = -1;
      for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(open_.size()) - 1; i >= 0; --i) {
        if (last_template < 0 && open_[i]->is(Tag::template_)) last_template = i;
        if (last_table < 0 && open_[i]->is(Tag::table)) last_table = i;
      }
      if (last_template >= 0 && (last_table < 0 || last_template > last_table)) {
        return {open_[last_template], nullptr};
      }
      if (last_table < 0) return {open_[0], nullptr};
      Node* table = open_[last_table];
      if (table->parent != nullptr) return {table->parent, table};
      return {open_[last_table - 1], nullptr};
    }
    return {target, nullptr};
  }

  // Inserting characters: text next to a text node joins it.
  void insert_text(std::string_view s) {
    if (s.empty()) return;
    Place at = place();
    Node* neighbour = at.before != nullptr ? at.before->prev : at.parent->last_child;
    if (neighbour != nullptr && neighbour->kind == NodeKind::text) {
      neighbour->text.append(s);
      return;
    }
    Node* n = new_node(NodeKind::text);
    n->text.assign(s);
    insert_at(at, n);
  }

  void insert_comment(Token& t) {
    Node* n = new_node(NodeKind::comment);
    n->text = std::move(t.data);
    insert_at(place(), n);
  }

  Node* create_element(Token& t, Tag tag, Namespace ns) {
    Node* n = new_node(NodeKind::element);
    n->ns = ns;
    n->tag = tag;
    n->name = t.name;
    n->attributes = std::move(t.attributes);
    return n;
  }

  Node* insert_element(Token& t, Tag tag, Namespace ns = Namespace::html) {
    Node* n = create_element(t, tag, ns);
    insert_at(place(), n);
    open_.push_back(n);
    return n;
  }

  Node* insert_foreign(Token& t, Namespace ns) {
    Node* n = create_element(t, tag_, ns);
    adjust_foreign_names(*n);
    insert_at(place(), n);
    open_.push_back(n);
    return n;
  }

  // An element made by the parser itself, with no attributes.
  Node* insert_implied(Tag tag, std::string_view name) {
    Token t;
    t.name.assign(name);
    return insert_element(t, tag);
  }

  Node* clone_element(const Node* of) {
    Node* n = new_node(NodeKind::element);
    n->ns = of->ns;
    n->tag = of->tag;
    n->name = of->name;
    n->attributes = of->attributes;
    return n;
  }

  // ----- the stack of open elements -----------------------------------------------------

  bool in_stack(const Node* n) const { return std::find(open_.begin(), open_.end(), n) != open_.end(); }

  bool has_template() const {
    return std::any_of(open_.begin(), open_.end(), [](const Node* n) { return n->is(Tag::template_); });
  }

  bool in_scope(Tag tag, Scope scope = Scope::normal) const {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if ((*it)->is(tag)) return true;
      if (scope_boundary(*it, scope)) return false;
    }
    return false;
  }

  bool in_scope(const Node* target) const {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (*it == target) return true;
      if (scope_boundary(*it, Scope::normal)) return false;
    }
    return false;
  }

  bool heading_in_scope() const {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if ((*it)->ns == Namespace::html && is_heading((*it)->tag)) return true;
      if (scope_boundary(*it, Scope::normal)) return false;
    }
    return false;
  }

  void pop() {
    if (open_.size() > 1) open_.pop_back();
  }

  // Pops up to and including the nearest HTML element with this tag.
  void pop_until(Tag tag) {
    while (open_.size() > 1) {
      Node* n = open_.back();
      open_.pop_back();
      if (n->is(tag)) return;
    }
  }

  void pop_until_heading() {
    while (open_.size() > 1) {
      Node* n = open_.back();
      open_.pop_back();
      if (n->ns == Namespace::html && is_heading(n->tag)) return;
    }
  }

  void pop_until(const Node* target) {
    while (open_.size() > 1) {
      Node* n = open_.back();
      open_.pop_back();
      if (n == target) return;
    }
  }

  static bool implied_end(const Node* n, bool thorough) {
    if (n->ns != Namespace::html) return false;
    switch (n->tag) {
      case Tag::dd: case Tag::dt: case Tag::li: case Tag::optgroup: case Tag::option:
      case Tag::p: case Tag::rb: case Tag::rp: case Tag::rt: case Tag::rtc:
        return true;
      case Tag::caption: case Tag::colgroup: case Tag::tbody: case Tag::td: case Tag::tfoot:
      case Tag::th: case Tag::thead: case Tag::tr:
        return thorough;
      default:
        return false;
    }
  }

  void generate_implied_end_tags(Tag except = Tag::unknown, bool thorough = false) {
    while (open_.size() > 1 && implied_end(current(), thorough) &&
           !(except != Tag::unknown && current()->is(except))) {
      open_.pop_back();
    }
  }

  void close_p() {
    generate_implied_end_tags(Tag::p);
    pop_until(Tag::p);
  }

  void close_p_in_button_scope() {
    if (in_scope(Tag::p, Scope::button)) close_p();
  }

  void clear_back_to(std::initializer_list<Tag> tags) {
    while (open_.size() > 1) {
      Node* n = current();
      if (n->is(Tag::html) || n->is(Tag::template_)) return;
      for (Tag t : tags) {
        if (n->is(t)) return;
      }
      open_.pop_back();
    }
  }

  // ----- active formatting elements (null entries are markers) --------------------------

  static bool same_attributes(const Node* a, const Node* b) {
    if (a->attributes.size() != b->attributes.size()) return false;
    for (const Attribute& x : a->attributes) {
      const Attribute* y = find_attribute(b->attributes, x.name);
      if (y == nullptr || y->value != x.value) return false;
    }
    return true;
  }

  // Pushing onto the list of active formatting elements, with the Noah's Ark clause: after the
  // last marker, at most three entries may share a tag, namespace and attributes; a fourth
  // removes the earliest of them.
  void push_formatting(Node* el) {
    std::size_t same = 0;
    std::size_t earliest = 0;
    for (std::size_t i = formatting_.size(); i > 0; --i) {
      Node* e = formatting_[i - 1];
      if (e == nullptr) break;
      if (e->tag == el->tag && e->ns == el->ns && e->name == el->name && same_attributes(e, el)) {
        ++same;
        earliest = i - 1;
      }
    }
    if (same >= 3) {
      formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(earliest));
      tree_.formatting_limits_reached_ = true;
    }
    formatting_.push_back(el);
  }

  // Reconstructing the active formatting elements: when the last entry is neither a marker nor
  // open, rewind to the earliest entry after a marker or an open element, then reopen each entry
  // from there on as a fresh copy, which replaces the entry.
  void reconstruct_formatting() {
    if (formatting_.empty()) return;
    std::size_t i = formatting_.size() - 1;
    if (formatting_[i] == nullptr || in_stack(formatting_[i])) return;
    while (i > 0) {
      Node* before = formatting_[i - 1];
      if (before == nullptr || in_stack(before)) break;
      --i;
    }
    for (; i < formatting_.size(); ++i) {
      Node* copy = clone_element(formatting_[i]);
      insert_at(place(), copy);
      open_.push_back(copy);
      formatting_[i] = copy;
    }
  }

  void clear_formatting_to_marker() {
    while (!formatting_.empty()) {
      Node* e = formatting_.back();
      formatting_.pop_back();
      if (e == nullptr) return;
    }
  }

  std::ptrdiff_t formatting_index(const Node* n) const {
    auto it = std::find(formatting_.begin(), formatting_.end(), n);
    return it == formatting_.end() ? -1 : it - formatting_.begin();
  }

  std::ptrdiff_t stack_index(const Node* n) const {
    auto it = std::find(open_.begin(), open_.end(), n);
    return it == open_.end() ? -1 : it - open_.begin();
  }

  // The adoption agency algorithm, for the end tag of a formatting element that may be
  // misnested (<b><p>x</b>): the element is closed, and the blocks opened inside it keep a
  // copy of it around their content. Returns false when the end tag is to be handled as "any
  // other end tag".
  bool adoption_agency(Tag subject) {
    // The current node is the subject and not a formatting entry: just pop it.
    if (current()->is(subject) && formatting_index(current()) < 0) {
      pop();
      return true;
    }
    // The outer loop, at most eight rounds.
    for (int outer = 0; outer < 8; ++outer) {
      // The formatting element: the last entry with the subject's tag after the last marker.
      Node* fe = nullptr;
      for (std::size_t i = formatting_.size(); i > 0; --i) {
        Node* e = formatting_[i - 1];
        if (e == nullptr) break;
        if (e->is(subject)) {
          fe = e;
          break;
        }
      }
      if (fe == nullptr) return false;
      // Closed already: only its entry goes. Out of scope: the tag is ignored.
      std::ptrdiff_t fe_stack = stack_index(fe);
      if (fe_stack < 0) {
        formatting_.erase(formatting_.begin() + formatting_index(fe));
        return true;
      }
      if (!in_scope(fe)) return true;
      // The furthest block: the first special element opened after the formatting element.
      Node* furthest = nullptr;
      for (std::size_t i = static_cast<std::size_t>(fe_stack) + 1; i < open_.size(); ++i) {
        if (is_special(open_[i])) {
          furthest = open_[i];
          break;
        }
      }
      // No furthest block: the formatting element and everything opened after it close.
      if (furthest == nullptr) {
        pop_until(fe);
        formatting_.erase(formatting_.begin() + formatting_index(fe));
        return true;
      }
      // The common ancestor, and a bookmark for where the new copy goes in the list.
      Node* common_ancestor = open_[fe_stack - 1];
      std::ptrdiff_t bookmark = formatting_index(fe);
      Node* last = furthest;
      std::ptrdiff_t index = stack_index(furthest);
      // The inner loop walks up from the furthest block to the formatting element: elements
      // without a formatting entry (or past the third round) leave the stack; the others are
      // replaced by copies that take the block chain built so far as their child.
      for (int inner = 1;; ++inner) {
        --index;
        Node* node = open_[index];
        if (node == fe) break;
        if (inner > 3) tree_.formatting_limits_reached_ = true;
        std::ptrdiff_t fi = formatting_index(node);
        if (inner > 3 && fi >= 0) {
          formatting_.erase(formatting_.begin() + fi);
          if (fi < bookmark) --bookmark;
          fi = -1;
        }
        if (fi < 0) {
          open_.erase(open_.begin() + index);
          continue;
        }
        Node* copy = clone_element(node);
        formatting_[fi] = copy;
        open_[index] = copy;
        node = copy;
        if (last == furthest) bookmark = fi + 1;
        insert_at({node, nullptr}, last);
        last = node;
      }
      // The chain goes where the common ancestor takes content (foster parented in a table);
      // a copy of the formatting element takes the furthest block's children and goes inside
      // it, and replaces the formatting element in the list (at the bookmark) and the stack.
      insert_at(place(common_ancestor), last);
      Node* copy = clone_element(fe);
      while (furthest->first_child != nullptr) insert_at({copy, nullptr}, furthest->first_child);
      insert_at({furthest, nullptr}, copy);
      std::ptrdiff_t fi = formatting_index(fe);
      formatting_.erase(formatting_.begin() + fi);
      if (fi < bookmark) --bookmark;
      formatting_.insert(formatting_.begin() + bookmark, copy);
      open_.erase(open_.begin() + stack_index(fe));
      open_.insert(open_.begin() + stack_index(furthest) + 1, copy);
    }
    tree_.formatting_limits_reached_ = true;
    return true;
  }

  // The end tag of a formatting element: the adoption agency, or the generic rule when that
  // finds no such element.
  void end_formatting(Tag subject, std::string_view name) {
    if (!adoption_agency(subject)) any_other_end(name, subject);
  }

  // ----- modes ------------------------------------------------------------------------

  // Resetting the insertion mode appropriately: the nearest open element that has a mode of
  // its own decides (the context element stands in for the root); otherwise "in body".
  void reset_mode() {
    for (std::size_t i = open_.size(); i > 0; --i) {
      bool last = i == 1;
      const Node* node = last ? &context_ : open_[i - 1];
      if ((node->is(Tag::td) || node->is(Tag::th)) && !last) { mode_ = Mode::in_cell; return; }
      if (node->is(Tag::tr)) { mode_ = Mode::in_row; return; }
      if (node->is(Tag::tbody) || node->is(Tag::thead) || node->is(Tag::tfoot)) {
        mode_ = Mode::in_table_body;
        return;
      }
      if (node->is(Tag::caption)) { mode_ = Mode::in_caption; return; }
      if (node->is(Tag::colgroup)) { mode_ = Mode::in_column_group; return; }
      if (node->is(Tag::table)) { mode_ = Mode::in_table; return; }
      if (node->is(Tag::template_) && !template_modes_.empty()) {
        mode_ = template_modes_.back();
        return;
      }
      if (node->is(Tag::body) || last) { mode_ = Mode::in_body; return; }
    }
    mode_ = Mode::in_body;
  }

  void raw_content(Token& t, Tokenizer::State state) {
    insert_element(t, tag_);
    tok_.set_state(state, current()->name);
    original_mode_ = mode_;
    mode_ = Mode::text;
  }

  // The tree construction dispatcher: a token goes to the current insertion mode unless the
  // adjusted current node is SVG or MathML and the token is not one that an integration point
  // lets through to the HTML rules, in which case the rules for foreign content apply.
  void dispatch(Token& t) {
    const Node* acn = adjusted_current();
    bool foreign = acn->ns != Namespace::html && t.kind != Kind::eof;
    if (foreign) {
      bool start = t.kind == Kind::start_tag;
      if (mathml_text_integration_point(acn) &&
          ((start && tag_ != Tag::mglyph && tag_ != Tag::malignmark) || t.kind == Kind::text)) {
        foreign = false;
      } else if (acn->ns == Namespace::mathml && acn->name == "annotation-xml" && start &&
                 tag_ == Tag::svg) {
        foreign = false;
      } else if (html_integration_point(acn) && (start || t.kind == Kind::text)) {
        foreign = false;
      }
    }
    if (foreign) {
      foreign_content(t);
    } else {
      by_mode(t);
    }
  }

  void by_mode(Token& t) {
    switch (mode_) {
      case Mode::in_body: in_body(t); break;
      case Mode::text: text_mode(t); break;
      case Mode::in_table: in_table(t); break;
      case Mode::in_table_text: in_table_text(t); break;
      case Mode::in_caption: in_caption(t); break;
      case Mode::in_column_group: in_column_group(t); break;
      case Mode::in_table_body: in_table_body(t); break;
      case Mode::in_row: in_row(t); break;
      case Mode::in_cell: in_cell(t); break;
      case Mode::in_template: in_template(t); break;
    }
  }

  void reprocess(Token& t) { dispatch(t); }

  // The "in head" rules for the head elements that may appear in a body.
  bool head_rules(Token& t) {
    if (t.kind == Kind::start_tag) {
      switch (tag_) {
        case Tag::base: case Tag::basefont: case Tag::bgsound: case Tag::link: case Tag::meta:
          insert_element(t, tag_);
          pop();
          return true;
        case Tag::title:
          raw_content(t, Tokenizer::State::rcdata);
          return true;
        case Tag::noframes: case Tag::style:
          raw_content(t, Tokenizer::State::rawtext);
          return true;
        case Tag::script:
          raw_content(t, Tokenizer::State::script_data);
          return true;
        case Tag::template_:
          insert_element(t, tag_);
          formatting_.push_back(nullptr);
          mode_ = Mode::in_template;
          template_modes_.push_back(Mode::in_template);
          return true;
        default:
          return false;
      }
    }
    if (t.kind == Kind::end_tag && tag_ == Tag::template_) {
      if (!has_template()) return true;
      generate_implied_end_tags(Tag::unknown, true);
      pop_until(Tag::template_);
      clear_formatting_to_marker();
      if (!template_modes_.empty()) template_modes_.pop_back();
      reset_mode();
      return true;
    }
    return false;
  }

  // The text with U+0000 left out (the body rules ignore it); `buffer` holds the
  // copy when one is needed.
  static std::string_view without_nul(std::string_view s, std::string& buffer) {
    if (s.find('\0') == std::string_view::npos) return s;
    buffer.reserve(s.size());
    for (char c : s) {
      if (c != '\0') buffer.push_back(c);
    }
    return buffer;
  }

  void body_text(std::string_view text) {
    std::string buffer;
    std::string_view s = without_nul(text, buffer);
    if (s.empty()) return;
    reconstruct_formatting();
    insert_text(s);
  }

  // ----- the insertion modes ----------------------------------------------------------------

  // "in body": the main rules, also reached from every table mode's "anything else".
  void in_body(Token& t) {
    switch (t.kind) {
      case Kind::text: body_text(t.data); return;
      case Kind::comment: insert_comment(t); return;
      case Kind::doctype: return;
      case Kind::eof:
        if (!template_modes_.empty()) in_template(t);
        return;
      case Kind::start_tag: body_start(t); return;
      case Kind::end_tag: body_end(t); return;
    }
  }

  void body_start(Token& t) {
    if (head_rules(t)) return;
    switch (tag_) {
      case Tag::html:
        if (has_template()) return;
        for (Attribute& a : t.attributes) {
          if (open_[0]->attribute(a.name) == nullptr) open_[0]->attributes.push_back(std::move(a));
        }
        return;
      case Tag::body:
      case Tag::frameset:
        // Only meaningful when a body element is open, which a fragment never has.
        return;
      case Tag::address: case Tag::article: case Tag::aside: case Tag::blockquote:
      case Tag::center: case Tag::details: case Tag::dialog: case Tag::dir: case Tag::div:
      case Tag::dl: case Tag::fieldset: case Tag::figcaption: case Tag::figure:
      case Tag::footer: case Tag::header: case Tag::hgroup: case Tag::main: case Tag::menu:
      case Tag::nav: case Tag::ol: case Tag::p: case Tag::search: case Tag::section:
      case Tag::summary: case Tag::ul:
        close_p_in_button_scope();
        insert_element(t, tag_);
        return;
      case Tag::h1: case Tag::h2: case Tag::h3: case Tag::h4: case Tag::h5: case Tag::h6:
        close_p_in_button_scope();
        if (current()->ns == Namespace::html && is_heading(current()->tag)) pop();
        insert_element(t, tag_);
        return;
      case Tag::pre: case Tag::listing:
        close_p_in_button_scope();
        insert_element(t, tag_);
        skip_newline_ = true;
        return;
      case Tag::form: {
        bool tmpl = has_template();
        if (form_ != nullptr && !tmpl) return;
        close_p_in_button_scope();
        Node* el = insert_element(t, tag_);
        if (!tmpl) form_ = el;
        return;
      }
      case Tag::li: case Tag::dd: case Tag::dt: {
        for (std::size_t i = open_.size(); i > 1; --i) {
          Node* node = open_[i - 1];
          bool match = tag_ == Tag::li ? node->is(Tag::li) : (node->is(Tag::dd) || node->is(Tag::dt));
          if (match) {
            generate_implied_end_tags(node->tag);
            pop_until(node->tag);
            break;
          }
          if (is_special(node) && !node->is(Tag::address) && !node->is(Tag::div) &&
              !node->is(Tag::p)) {
            break;
          }
        }
        close_p_in_button_scope();
        insert_element(t, tag_);
        return;
      }
      case Tag::plaintext:
        close_p_in_button_scope();
        insert_element(t, tag_);
        tok_.set_state(Tokenizer::State::plaintext, "plaintext");
        return;
      case Tag::button:
        if (in_scope(Tag::button)) {
          generate_implied_end_tags();
          pop_until(Tag::button);
        }
        reconstruct_formatting();
        insert_element(t, tag_);
        return;
      case Tag::a: {
        for (std::size_t i = formatting_.size(); i > 0; --i) {
          Node* e = formatting_[i - 1];
          if (e == nullptr) break;
          if (e->is(Tag::a)) {
            end_formatting(Tag::a, "a");
            std::ptrdiff_t fi = formatting_index(e);
            if (fi >= 0) formatting_.erase(formatting_.begin() + fi);
            std::ptrdiff_t si = stack_index(e);
            if (si > 0) open_.erase(open_.begin() + si);
            break;
          }
        }
        reconstruct_formatting();
        push_formatting(insert_element(t, tag_));
        return;
      }
      case Tag::b: case Tag::big: case Tag::code: case Tag::em: case Tag::font: case Tag::i:
      case Tag::s: case Tag::small: case Tag::strike: case Tag::strong: case Tag::tt:
      case Tag::u:
        reconstruct_formatting();
        push_formatting(insert_element(t, tag_));
        return;
      case Tag::nobr:
        reconstruct_formatting();
        if (in_scope(Tag::nobr)) {
          end_formatting(Tag::nobr, "nobr");
          reconstruct_formatting();
        }
        push_formatting(insert_element(t, tag_));
        return;
      case Tag::applet: case Tag::marquee: case Tag::object:
        reconstruct_formatting();
        insert_element(t, tag_);
        formatting_.push_back(nullptr);
        return;
      case Tag::table:
        close_p_in_button_scope();
        insert_element(t, tag_);
        mode_ = Mode::in_table;
        return;
      case Tag::input:
        // An input closes an open select (its own rule among the select rules below).
        if (in_scope(Tag::select)) pop_until(Tag::select);
        [[fallthrough]];
      case Tag::area: case Tag::br: case Tag::embed: case Tag::img: case Tag::keygen:
      case Tag::wbr:
        reconstruct_formatting();
        insert_element(t, tag_);
        pop();
        return;
      case Tag::param: case Tag::source: case Tag::track:
        insert_element(t, tag_);
        pop();
        return;
      case Tag::hr:
        close_p_in_button_scope();
        // In a select, a separator closes the option or group before it.
        if (in_scope(Tag::select)) generate_implied_end_tags();
        insert_element(t, tag_);
        pop();
        return;
      case Tag::image:
        t.name = "img";
        tag_ = Tag::img;
        reprocess(t);
        return;
      case Tag::textarea:
        insert_element(t, tag_);
        skip_newline_ = true;
        tok_.set_state(Tokenizer::State::rcdata, "textarea");
        original_mode_ = mode_;
        mode_ = Mode::text;
        return;
      case Tag::xmp:
        close_p_in_button_scope();
        reconstruct_formatting();
        raw_content(t, Tokenizer::State::rawtext);
        return;
      case Tag::iframe: case Tag::noembed:
        raw_content(t, Tokenizer::State::rawtext);
        return;
      // Select content is parsed in body like any other content: the select rules only close
      // what an option, group, separator or a second select implies.
      case Tag::select:
        // A select inside a select ends the outer one and is itself dropped.
        if (in_scope(Tag::select)) {
          pop_until(Tag::select);
          return;
        }
        reconstruct_formatting();
        insert_element(t, tag_);
        return;
      case Tag::option:
        if (in_scope(Tag::select)) {
          generate_implied_end_tags(Tag::optgroup);
        } else if (current()->is(Tag::option)) {
          pop();
        }
        reconstruct_formatting();
        insert_element(t, tag_);
        return;
      case Tag::optgroup:
        if (in_scope(Tag::select)) {
          generate_implied_end_tags();
        } else if (current()->is(Tag::option)) {
          pop();
        }
        reconstruct_formatting();
        insert_element(t, tag_);
        return;
      case Tag::rb: case Tag::rtc:
        if (in_scope(Tag::ruby)) generate_implied_end_tags();
        insert_element(t, tag_);
        return;
      case Tag::rp: case Tag::rt:
        if (in_scope(Tag::ruby)) generate_implied_end_tags(Tag::rtc);
        insert_element(t, tag_);
        return;
      case Tag::math: case Tag::svg:
        reconstruct_formatting();
        insert_foreign(t, tag_ == Tag::math ? Namespace::mathml : Namespace::svg);
        if (t.self_closing) pop();
        return;
      case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::frame: case Tag::head:
      case Tag::tbody: case Tag::td: case Tag::tfoot: case Tag::th: case Tag::thead:
      case Tag::tr:
        return;
      default:
        reconstruct_formatting();
        insert_element(t, tag_);
        return;
    }
  }

  // "Any other end tag" in body: close the nearest open element of that name, unless a special
  // element is opened after it.
  void any_other_end(std::string_view name, Tag tag) {
    for (std::size_t i = open_.size(); i > 1; --i) {
      Node* node = open_[i - 1];
      bool same = node->ns == Namespace::html &&
                  (tag != Tag::unknown ? node->tag == tag : node->name == name);
      if (same) {
        while (open_.size() > 1 && implied_end(current(), false) && current() != node &&
               !(current()->ns == Namespace::html && current()->name == name)) {
          open_.pop_back();
        }
        pop_until(node);
        return;
      }
      if (is_special(node)) return;
    }
  }

  void body_end(Token& t) {
    if (head_rules(t)) return;
    switch (tag_) {
      case Tag::body: case Tag::html:
        return;
      case Tag::address: case Tag::article: case Tag::aside: case Tag::blockquote:
      case Tag::button: case Tag::center: case Tag::details: case Tag::dialog: case Tag::dir:
      case Tag::div: case Tag::dl: case Tag::fieldset: case Tag::figcaption: case Tag::figure:
      case Tag::footer: case Tag::header: case Tag::hgroup: case Tag::listing: case Tag::main:
      case Tag::menu: case Tag::nav: case Tag::ol: case Tag::pre: case Tag::search:
      case Tag::section: case Tag::select: case Tag::summary: case Tag::ul:
        if (!in_scope(tag_)) return;
        generate_implied_end_tags();
        pop_until(tag_);
        return;
      case Tag::form:
        if (!has_template()) {
          Node* node = form_;
          form_ = nullptr;
          if (node == nullptr || !in_scope(node)) return;
          generate_implied_end_tags();
          std::ptrdiff_t si = stack_index(node);
          if (si > 0) open_.erase(open_.begin() + si);
        } else {
          if (!in_scope(Tag::form)) return;
          generate_implied_end_tags();
          pop_until(Tag::form);
        }
        return;
      case Tag::p:
        if (!in_scope(Tag::p, Scope::button)) insert_implied(Tag::p, "p");
        close_p();
        return;
      case Tag::li:
        if (!in_scope(Tag::li, Scope::list_item)) return;
        generate_implied_end_tags(Tag::li);
        pop_until(Tag::li);
        return;
      case Tag::dd: case Tag::dt:
        if (!in_scope(tag_)) return;
        generate_implied_end_tags(tag_);
        pop_until(tag_);
        return;
      case Tag::h1: case Tag::h2: case Tag::h3: case Tag::h4: case Tag::h5: case Tag::h6:
        if (!heading_in_scope()) return;
        generate_implied_end_tags();
        pop_until_heading();
        return;
      case Tag::a: case Tag::b: case Tag::big: case Tag::code: case Tag::em: case Tag::font:
      case Tag::i: case Tag::nobr: case Tag::s: case Tag::small: case Tag::strike:
      case Tag::strong: case Tag::tt: case Tag::u:
        end_formatting(tag_, t.name);
        return;
      case Tag::applet: case Tag::marquee: case Tag::object:
        if (!in_scope(tag_)) return;
        generate_implied_end_tags();
        pop_until(tag_);
        clear_formatting_to_marker();
        return;
      case Tag::br: {
        Token br;
        br.kind = Kind::start_tag;
        br.name = "br";
        reconstruct_formatting();
        insert_element(br, Tag::br);
        pop();
        return;
      }
      default:
        any_other_end(t.name, tag_);
        return;
    }
  }

  // "text": the content of raw-text and RCDATA elements, then back to the original mode.
  void text_mode(Token& t) {
    if (t.kind == Kind::text) {
      insert_text(t.data);
      return;
    }
    if (t.kind == Kind::eof) {
      pop();
      mode_ = original_mode_;
      reprocess(t);
      return;
    }
    if (t.kind == Kind::end_tag) {
      pop();
      mode_ = original_mode_;
    }
  }

  bool current_is_table_context() const {
    Node* n = current();
    return n->is(Tag::table) || n->is(Tag::tbody) || n->is(Tag::template_) ||
           n->is(Tag::tfoot) || n->is(Tag::thead) || n->is(Tag::tr);
  }

  // "in table", anything else: the body rules with foster parenting on.
  void table_anything_else(Token& t) {
    foster_ = true;
    in_body(t);
    foster_ = false;
  }

  // "in table": table parts open their sections; text is collected by "in table text".
  void in_table(Token& t) {
    switch (t.kind) {
      case Kind::text:
        if (current_is_table_context()) {
          pending_text_.clear();
          original_mode_ = mode_;
          mode_ = Mode::in_table_text;
          in_table_text(t);
          return;
        }
        table_anything_else(t);
        return;
      case Kind::comment: insert_comment(t); return;
      case Kind::doctype: return;
      case Kind::eof: in_body(t); return;
      case Kind::start_tag:
        switch (tag_) {
          case Tag::caption:
            clear_back_to({Tag::table});
            formatting_.push_back(nullptr);
            insert_element(t, tag_);
            mode_ = Mode::in_caption;
            return;
          case Tag::colgroup:
            clear_back_to({Tag::table});
            insert_element(t, tag_);
            mode_ = Mode::in_column_group;
            return;
          case Tag::col:
            clear_back_to({Tag::table});
            insert_implied(Tag::colgroup, "colgroup");
            mode_ = Mode::in_column_group;
            reprocess(t);
            return;
          case Tag::tbody: case Tag::tfoot: case Tag::thead:
            clear_back_to({Tag::table});
            insert_element(t, tag_);
            mode_ = Mode::in_table_body;
            return;
          case Tag::td: case Tag::th: case Tag::tr:
            clear_back_to({Tag::table});
            insert_implied(Tag::tbody, "tbody");
            mode_ = Mode::in_table_body;
            reprocess(t);
            return;
          case Tag::table:
            if (!in_scope(Tag::table, Scope::table)) return;
            pop_until(Tag::table);
            reset_mode();
            reprocess(t);
            return;
          case Tag::style: case Tag::script: case Tag::template_:
            head_rules(t);
            return;
          case Tag::input: {
            const Attribute* type = find_attribute(t.attributes, "type");
            if (type == nullptr || !core::iequals_ascii(type->value, "hidden")) break;
            insert_element(t, tag_);
            pop();
            return;
          }
          case Tag::form:
            if (has_template() || form_ != nullptr) return;
            form_ = insert_element(t, tag_);
            pop();
            return;
          default:
            break;
        }
        table_anything_else(t);
        return;
      case Kind::end_tag:
        switch (tag_) {
          case Tag::table:
            if (!in_scope(Tag::table, Scope::table)) return;
            pop_until(Tag::table);
            reset_mode();
            return;
          case Tag::body: case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::html:
          case Tag::tbody: case Tag::td: case Tag::tfoot: case Tag::th: case Tag::thead:
          case Tag::tr:
            return;
          case Tag::template_:
            head_rules(t);
            return;
          default:
            table_anything_else(t);
            return;
        }
    }
  }

  // "in table text": the pending characters stay in the table when all white space, and are
  // foster parented otherwise.
  void in_table_text(Token& t) {
    if (t.kind == Kind::text) {
      for (char c : t.data) {
        if (c != '\0') pending_text_.push_back(c);
      }
      return;
    }
    std::string pending = std::move(pending_text_);
    pending_text_.clear();
    mode_ = original_mode_;
    if (!all_space(pending)) {
      foster_ = true;
      body_text(pending);
      foster_ = false;
    } else {
      insert_text(pending);
    }
    reprocess(t);
  }

  // "in caption": table parts close the caption and are reprocessed.
  void in_caption(Token& t) {
    bool ends_caption = false;
    if (t.kind == Kind::end_tag && tag_ == Tag::caption) {
      if (!in_scope(Tag::caption, Scope::table)) return;
      generate_implied_end_tags();
      pop_until(Tag::caption);
      clear_formatting_to_marker();
      mode_ = Mode::in_table;
      return;
    }
    if (t.kind == Kind::start_tag) {
      switch (tag_) {
        case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::tbody: case Tag::td:
        case Tag::tfoot: case Tag::th: case Tag::thead: case Tag::tr:
          ends_caption = true;
          break;
        default:
          break;
      }
    }
    if (t.kind == Kind::end_tag) {
      switch (tag_) {
        case Tag::table:
          ends_caption = true;
          break;
        case Tag::body: case Tag::col: case Tag::colgroup: case Tag::html: case Tag::tbody:
        case Tag::td: case Tag::tfoot: case Tag::th: case Tag::thead: case Tag::tr:
          return;
        default:
          break;
      }
    }
    if (ends_caption) {
      if (!in_scope(Tag::caption, Scope::table)) return;
      generate_implied_end_tags();
      pop_until(Tag::caption);
      clear_formatting_to_marker();
      mode_ = Mode::in_table;
      reprocess(t);
      return;
    }
    in_body(t);
  }

  // "in column group": col elements and white space; anything else closes the group.
  void in_column_group(Token& t) {
    switch (t.kind) {
      case Kind::text: {
        std::size_t n = 0;
        while (n < t.data.size() && is_space(t.data[n])) ++n;
        insert_text(std::string_view(t.data).substr(0, n));
        if (n == t.data.size()) return;
        if (!current()->is(Tag::colgroup)) {
          // Each character is a token of its own: the rest is ignored but its white space
          // still goes in (a template's columns).
          std::string space;
          for (char c : std::string_view(t.data).substr(n)) {
            if (is_space(c)) space.push_back(c);
          }
          insert_text(space);
          return;
        }
        t.data.erase(0, n);
        break;
      }
      case Kind::comment: insert_comment(t); return;
      case Kind::doctype: return;
      case Kind::eof: in_body(t); return;
      case Kind::start_tag:
        if (tag_ == Tag::html) { in_body(t); return; }
        if (tag_ == Tag::col) {
          insert_element(t, tag_);
          pop();
          return;
        }
        if (tag_ == Tag::template_) { head_rules(t); return; }
        break;
      case Kind::end_tag:
        if (tag_ == Tag::colgroup) {
          if (!current()->is(Tag::colgroup)) return;
          pop();
          mode_ = Mode::in_table;
          return;
        }
        if (tag_ == Tag::col) return;
        if (tag_ == Tag::template_) { head_rules(t); return; }
        break;
    }
    if (!current()->is(Tag::colgroup)) return;
    pop();
    mode_ = Mode::in_table;
    reprocess(t);
  }

  bool table_section_in_scope() const {
    return in_scope(Tag::tbody, Scope::table) || in_scope(Tag::thead, Scope::table) ||
           in_scope(Tag::tfoot, Scope::table);
  }

  void close_table_section() {
    clear_back_to({Tag::tbody, Tag::tfoot, Tag::thead});
    pop();
    mode_ = Mode::in_table;
  }

  // "in table body": rows, with a tr implied before a stray cell.
  void in_table_body(Token& t) {
    if (t.kind == Kind::start_tag) {
      switch (tag_) {
        case Tag::tr:
          clear_back_to({Tag::tbody, Tag::tfoot, Tag::thead});
          insert_element(t, tag_);
          mode_ = Mode::in_row;
          return;
        case Tag::th: case Tag::td:
          clear_back_to({Tag::tbody, Tag::tfoot, Tag::thead});
          insert_implied(Tag::tr, "tr");
          mode_ = Mode::in_row;
          reprocess(t);
          return;
        case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::tbody: case Tag::tfoot:
        case Tag::thead:
          if (!table_section_in_scope()) return;
          close_table_section();
          reprocess(t);
          return;
        default:
          break;
      }
    } else if (t.kind == Kind::end_tag) {
      switch (tag_) {
        case Tag::tbody: case Tag::tfoot: case Tag::thead:
          if (!in_scope(tag_, Scope::table)) return;
          close_table_section();
          return;
        case Tag::table:
          if (!table_section_in_scope()) return;
          close_table_section();
          reprocess(t);
          return;
        case Tag::body: case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::html:
        case Tag::td: case Tag::th: case Tag::tr:
          return;
        default:
          break;
      }
    }
    in_table(t);
  }

  // "in row": cells; other table parts close the row.
  void in_row(Token& t) {
    auto close_row = [this]() {
      if (!in_scope(Tag::tr, Scope::table)) return false;
      clear_back_to({Tag::tr});
      pop();
      mode_ = Mode::in_table_body;
      return true;
    };
    if (t.kind == Kind::start_tag) {
      switch (tag_) {
        case Tag::th: case Tag::td:
          clear_back_to({Tag::tr});
          insert_element(t, tag_);
          mode_ = Mode::in_cell;
          formatting_.push_back(nullptr);
          return;
        case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::tbody: case Tag::tfoot:
        case Tag::thead: case Tag::tr:
          if (close_row()) reprocess(t);
          return;
        default:
          break;
      }
    } else if (t.kind == Kind::end_tag) {
      switch (tag_) {
        case Tag::tr:
          close_row();
          return;
        case Tag::table:
          if (close_row()) reprocess(t);
          return;
        case Tag::tbody: case Tag::tfoot: case Tag::thead:
          if (!in_scope(tag_, Scope::table)) return;
          if (close_row()) reprocess(t);
          return;
        case Tag::body: case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::html:
        case Tag::td: case Tag::th:
          return;
        default:
          break;
      }
    }
    in_table(t);
  }

  void close_cell() {
    generate_implied_end_tags();
    while (open_.size() > 1) {
      Node* n = open_.back();
      open_.pop_back();
      if (n->is(Tag::td) || n->is(Tag::th)) break;
    }
    clear_formatting_to_marker();
    mode_ = Mode::in_row;
  }

  // "in cell": the body rules until a table part closes the cell.
  void in_cell(Token& t) {
    if (t.kind == Kind::end_tag) {
      switch (tag_) {
        case Tag::td: case Tag::th:
          if (!in_scope(tag_, Scope::table)) return;
          generate_implied_end_tags();
          pop_until(tag_);
          clear_formatting_to_marker();
          mode_ = Mode::in_row;
          return;
        case Tag::body: case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::html:
          return;
        case Tag::table: case Tag::tbody: case Tag::tfoot: case Tag::thead: case Tag::tr:
          if (!in_scope(tag_, Scope::table)) return;
          close_cell();
          reprocess(t);
          return;
        default:
          break;
      }
    } else if (t.kind == Kind::start_tag) {
      switch (tag_) {
        case Tag::caption: case Tag::col: case Tag::colgroup: case Tag::tbody: case Tag::td:
        case Tag::tfoot: case Tag::th: case Tag::thead: case Tag::tr:
          if (!in_scope(Tag::td, Scope::table) && !in_scope(Tag::th, Scope::table)) return;
          close_cell();
          reprocess(t);
          return;
        default:
          break;
      }
    }
    in_body(t);
  }

  // "in template": the first start tag picks the mode the template's content is parsed in.
  void in_template(Token& t) {
    switch (t.kind) {
      case Kind::text: case Kind::comment: case Kind::doctype:
        in_body(t);
        return;
      case Kind::end_tag:
        if (tag_ == Tag::template_) head_rules(t);
        return;
      case Kind::eof:
        if (!has_template()) return;
        pop_until(Tag::template_);
        clear_formatting_to_marker();
        if (!template_modes_.empty()) template_modes_.pop_back();
        reset_mode();
        reprocess(t);
        return;
      case Kind::start_tag:
        break;
    }
    Mode next = Mode::in_body;
    switch (tag_) {
      case Tag::base: case Tag::basefont: case Tag::bgsound: case Tag::link: case Tag::meta:
      case Tag::noframes: case Tag::script: case Tag::style: case Tag::template_:
      case Tag::title:
        head_rules(t);
        return;
      case Tag::caption: case Tag::colgroup: case Tag::tbody: case Tag::tfoot: case Tag::thead:
        next = Mode::in_table;
        break;
      case Tag::col: next = Mode::in_column_group; break;
      case Tag::tr: next = Mode::in_table_body; break;
      case Tag::td: case Tag::th: next = Mode::in_row; break;
      default: break;
    }
    if (!template_modes_.empty()) template_modes_.pop_back();
    template_modes_.push_back(next);
    mode_ = next;
    reprocess(t);
  }

  // The rules for parsing tokens in foreign content (inside svg or math).
  void foreign_content(Token& t) {
    switch (t.kind) {
      case Kind::text: {
        std::string& s = t.data;
        for (std::size_t i = s.find('\0'); i != std::string::npos; i = s.find('\0', i)) {
          s.replace(i, 1, "\xEF\xBF\xBD");
        }
        insert_text(s);
        return;
      }
      case Kind::comment: insert_comment(t); return;
      case Kind::doctype: return;
      case Kind::eof: by_mode(t); return;
      case Kind::start_tag: {
        // Break-out: an HTML-only tag pops to the nearest HTML element or integration point
        // and is reprocessed by the insertion mode.
        if (breaks_out_of_foreign(t, tag_)) {
          while (open_.size() > 1 && current()->ns != Namespace::html &&
                 !mathml_text_integration_point(current()) &&
                 !html_integration_point(current())) {
            open_.pop_back();
          }
          by_mode(t);
          return;
        }
        // Any other start tag: an element in the adjusted current node's namespace, names
        // adjusted; a self-closing one is popped at once.
        insert_foreign(t, adjusted_current()->ns);
        if (t.self_closing) pop();
        return;
      }
      case Kind::end_tag: {
        // </br> and </p> break out like their start tags.
        if (tag_ == Tag::br || tag_ == Tag::p) {
          while (open_.size() > 1 && current()->ns != Namespace::html &&
                 !mathml_text_integration_point(current()) &&
                 !html_integration_point(current())) {
            open_.pop_back();
          }
          by_mode(t);
          return;
        }
        // Any other end tag: close the nearest foreign element of that name (compared without
        // case); reaching an HTML element hands the tag to the insertion mode.
        for (std::size_t i = open_.size(); i > 1; --i) {
          Node* node = open_[i - 1];
          if (node->ns == Namespace::html) {
            by_mode(t);
            return;
          }
          if (core::iequals_ascii(node->name, t.name)) {
            pop_until(node);
            return;
          }
        }
        return;
      }
    }
  }

  Tree& tree_;
  Tokenizer tok_;
  Node context_;
  std::vector<Node*> open_;
  std::vector<Node*> formatting_;
  std::vector<Mode> template_modes_;
  Mode mode_ = Mode::in_body;
  Mode original_mode_ = Mode::in_body;
  Node* form_ = nullptr;
  Tag tag_ = Tag::unknown;  // the current tag token's name as a tag
  bool foster_ = false;
  bool skip_newline_ = false;
  std::string pending_text_;
};

Tree Tree::parse_fragment(std::string_view html) {
  Tree tree;
  Builder builder(tree, html);
  builder.run();
  return tree;
}

}  // namespace pellacrest::email_parser::html
