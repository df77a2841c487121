// Parses mail HTML into a gumbo tree with bounded cost. A light pre-pass over the tags drops
// start tags that would nest deeper than the tree builder copes with, tags with absurd numbers
// of attributes, and tags beyond a total count; their text content is kept.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct GumboInternalOutput;
struct GumboInternalNode;

namespace pellacrest::email_parser {

// The tree builder needs about 15 bytes of memory per input byte and reads under 10 MB/s, so
// only this much of a body is parsed; the rest of an oversized body is not shown.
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
  const GumboInternalNode* root() const;

 private:
  struct Parsed;
  struct ParsedDeleter {
    void operator()(Parsed* parsed) const;
  };
  HtmlDocument() = default;
  std::unique_ptr<Parsed, ParsedDeleter> parsed_;  // the tree points into the text it holds
};

}  // namespace pellacrest::email_parser
