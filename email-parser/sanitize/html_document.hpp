// Parses mail HTML into our tree with bounded cost. A light pre-pass over the tags drops
// start tags that would nest deeper than the tree builder copes with, tags with absurd numbers
// of attributes, and tags beyond a total count; their text content is kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "email-parser/sanitize/html_tree.hpp"

namespace pellacrest::email_parser {

// Only this much of a body is parsed (the tree takes several times the input in memory); the
// rest of an oversized body is not shown.
inline constexpr std::size_t kMaxParsedHtmlBytes = 8u << 20;

struct HtmlLimits {
  std::size_t max_depth = 256;          // open elements, counting unclosed formatting elements
  std::size_t max_start_tags = 200'000;  // a large newsletter has a few thousand
  std::size_t max_attributes = 64;       // per start tag
  std::size_t max_tag_bytes = 64 * 1024;
};

// The text with over-limit start tags removed; unchanged for ordinary mail.
std::string bound_html_structure(std::string_view html, const HtmlLimits& limits = {});

class HtmlDocument {
 public:
  // Parses as a fragment in a body context (no html/head/body wrappers are invented); text
  // beyond kMaxParsedHtmlBytes is left out.
  static HtmlDocument parse(std::string_view html);
  // The element holding the fragment's top-level nodes.
  const html::Node* root() const { return tree_.root(); }

 private:
  explicit HtmlDocument(html::Tree tree) : tree_(std::move(tree)) {}
  html::Tree tree_;
};

}  // namespace pellacrest::email_parser
