/*
 * Converts an HTML body to plain text and a plain-text body to HTML. Towards text, the parsed
 * document is walked with an explicit stack instead of recursion, so deep nesting does not use up
 * the call stack, and a TextWriter decides where spaces and line breaks land. Towards HTML, the
 * text goes into one pre block, either escaped directly or, when parsing could change it, passed
 * through the sanitiser.
 */
#include "email-parser/mime/html_text.hpp"

#include <vector>

#include "core/unicode.hpp"
#include "email-parser/mime/anchors.hpp"
#include "email-parser/sanitize/html_document.hpp"
#include "email-parser/sanitize/sanitize_html.hpp"

namespace pellacrest::email_parser {
namespace {

// td and th are not listed: html_to_text parts cells with a space, so a row of plain cells stays
// on one line.
bool is_block(html::Tag tag) {
  using html::Tag;
  switch (tag) {
    case Tag::p: case Tag::div: case Tag::h1: case Tag::h2:
    case Tag::h3: case Tag::h4: case Tag::h5: case Tag::h6:
    case Tag::ul: case Tag::ol: case Tag::li: case Tag::dl:
    case Tag::dt: case Tag::dd: case Tag::table: case Tag::tr:
    case Tag::blockquote: case Tag::pre: case Tag::hr: case Tag::section:
    case Tag::article: case Tag::header: case Tag::footer: case Tag::address:
    case Tag::aside: case Tag::nav: case Tag::figure: case Tag::center:
    case Tag::caption: case Tag::form: case Tag::fieldset:
      return true;
    default:
      return false;
  }
}

bool is_skipped(html::Tag tag) {
  using html::Tag;
  return tag == Tag::script || tag == Tag::style || tag == Tag::head ||
         tag == Tag::title || tag == Tag::template_ || tag == Tag::noscript;
}

// White space outside pre is not written when met but noted in pending_space_ and written before
// the next visible character. So "a \n b" gives "a b", and white space at either end of a line
// vanishes.
class TextWriter {
 public:
  void text(std::string_view s, bool preformatted) {
    if (preformatted) {
      flush_space();
      out_.append(s);
      return;
    }
    std::string_view rest = s;
    while (!rest.empty()) {
      auto byte = static_cast<unsigned char>(rest[0]);
      if (byte < 0x80) {
        if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) {
          pending_space_ = true;
        } else {
          flush_space();
          out_.push_back(rest[0]);
        }
        rest.remove_prefix(1);
        continue;
      }
      auto d = core::decode_utf8(rest);
      // The no-break space (U+00A0) must not collapse, so it is written like a letter. Invalid
      // bytes also take the other branch and are copied unchanged.
      if (d->valid && core::is_white_space(d->scalar) && d->scalar != 0xA0) {
        pending_space_ = true;
      } else {
        flush_space();
        out_.append(rest.substr(0, d->length));
      }
      rest.remove_prefix(d->length);
    }
  }
  void line_break() {
    pending_space_ = false;
    out_.push_back('\n');
  }
  // Starts a new line unless at the start of one.
  void block_edge() {
    pending_space_ = false;
    if (!out_.empty() && out_.back() != '\n') out_.push_back('\n');
  }
  void cell_gap() { pending_space_ = true; }
  std::string finish() {
    // At most one empty line in a row.
    std::string result;
    result.reserve(out_.size());
    std::size_t newlines = 0;
    for (char c : out_) {
      if (c == '\n') {
        // Two newlines make one empty line and a third is dropped, inside pre text too:
        // "a\n\n\n\nb" becomes "a\n\nb".
        if (++newlines > 2) continue;
      } else {
        newlines = 0;
      }
      result.push_back(c);
    }
    return result;
  }

 private:
  void flush_space() {
    if (pending_space_ && !out_.empty() && out_.back() != '\n') out_.push_back(' ');
    pending_space_ = false;
  }
  std::string out_;
  bool pending_space_ = false;
};

}  // namespace

std::string html_to_text(std::string_view html) {
  using html::Tag;
  HtmlDocument doc = HtmlDocument::parse(html);
  const html::Node* root = doc.root();
  if (root == nullptr) return {};
  TextWriter w;
  struct Step {
    const html::Node* node;
    bool leave;  // the closing edge of an element already visited
    int pre_depth;
  };
  std::vector<Step> stack;
  for (const html::Node* c = root->last_child; c != nullptr; c = c->prev) {
    stack.push_back({c, false, 0});
  }
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    const html::Node* node = step.node;
    if (node->kind == html::NodeKind::text) {
      w.text(node->text, step.pre_depth > 0);
      continue;
    }
    if (node->kind != html::NodeKind::element) continue;
    // Tags are compared in every namespace (an SVG title is skipped like an HTML one).
    Tag tag = node->tag;
    if (step.leave) {
      if (is_block(tag)) w.block_edge();
      // block_edge has ended the line, so this newline adds an empty one: paragraphs "one" and
      // "two" give "one\n\ntwo\n\n".
      if (tag == Tag::p || tag == Tag::h1 || tag == Tag::h2 || tag == Tag::h3 || tag == Tag::h4 ||
          tag == Tag::h5 || tag == Tag::h6) {
        w.line_break();
      }
      // The gap is only pending: it shows between two cells, but the block_edge that closes the
      // row drops it.
      if (tag == Tag::td || tag == Tag::th) w.cell_gap();
      continue;
    }
    if (is_skipped(tag)) continue;
    if (tag == Tag::br) {
      w.line_break();
      continue;
    }
    if (is_block(tag)) w.block_edge();
    int pre = step.pre_depth + (tag == Tag::pre ? 1 : 0);
    // Pushed before the children, so it is popped after all of them. The children go on last to
    // first, which brings the first one out first.
    stack.push_back({node, true, step.pre_depth});
    for (const html::Node* c = node->last_child; c != nullptr; c = c->prev) {
      stack.push_back({c, false, pre});
    }
  }
  return w.finish();
}

std::string text_to_html(std::string_view text) {
  if (core::is_blank(text)) return {};
  // An HTML parser drops one newline right after the pre tag; this one is there to be dropped, so
  // a newline that starts the text survives.
  return "<pre>\n" + escape_basic_html(text) + "\n</pre>";
}

std::string sanitized_text_html(std::string_view text) {
  if (core::is_blank(text)) return {};
  // Control characters other than TAB and LF are changed by the HTML parser's input rules,
  // and an oversized rendering is cut before parsing: leave those to the sanitiser.
  bool plain = text.size() < kMaxParsedHtmlBytes / 8;
  for (std::size_t i = 0; plain && i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    plain = !(c < 0x20 && c != '\t' && c != '\n') && c != 0x7F;
  }
  if (!plain) return sanitize_html(text_to_html(text));
  std::string out;
  out.reserve(text.size() + 16);
  out.append("<pre>");
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      default:
        // C2 A0 is the no-break space in UTF-8; both bytes are consumed for one entity. Other
        // multi-byte characters are copied byte by byte.
        if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
          out.append("&nbsp;");
          ++i;
        } else {
          out.push_back(c);
        }
    }
  }
  out.append("\n</pre>");
  return out;
}

}  // namespace pellacrest::email_parser
