#include "email-parser/mime/html_text.hpp"

#include <gumbo.h>

#include <vector>

#include "core/unicode.hpp"
#include "email-parser/mime/anchors.hpp"
#include "email-parser/mime/utf8_scan.hpp"
#include "email-parser/sanitize/html_document.hpp"
#include "email-parser/sanitize/sanitize_html.hpp"

namespace pellacrest::email_parser {
namespace {

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_H1: case GUMBO_TAG_H2:
    case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_LI: case GUMBO_TAG_DL:
    case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_TABLE: case GUMBO_TAG_TR:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_HR: case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_NAV: case GUMBO_TAG_FIGURE: case GUMBO_TAG_CENTER:
    case GUMBO_TAG_CAPTION: case GUMBO_TAG_FORM: case GUMBO_TAG_FIELDSET:
      return true;
    default:
      return false;
  }
}

bool is_skipped(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD ||
         tag == GUMBO_TAG_TITLE || tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_NOSCRIPT;
}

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
  HtmlDocument doc = HtmlDocument::parse(html);
  const GumboNode* root = doc.root();
  if (root == nullptr) return {};
  TextWriter w;
  struct Step {
    const GumboNode* node;
    bool leave;  // the closing edge of an element already visited
    int pre_depth;
  };
  std::vector<Step> stack;
  const GumboVector& top = root->v.element.children;
  for (unsigned k = top.length; k > 0; --k) {
    stack.push_back({static_cast<const GumboNode*>(top.data[k - 1]), false, 0});
  }
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    const GumboNode* node = step.node;
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA) {
      w.text(node->v.text.text, step.pre_depth > 0);
      continue;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    GumboTag tag = node->v.element.tag;
    if (step.leave) {
      if (is_block(tag)) w.block_edge();
      if (tag == GUMBO_TAG_P || (tag >= GUMBO_TAG_H1 && tag <= GUMBO_TAG_H6)) w.line_break();
      if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) w.cell_gap();
      continue;
    }
    if (is_skipped(tag)) continue;
    if (tag == GUMBO_TAG_BR) {
      w.line_break();
      continue;
    }
    if (is_block(tag)) w.block_edge();
    int pre = step.pre_depth + (tag == GUMBO_TAG_PRE ? 1 : 0);
    stack.push_back({node, true, step.pre_depth});
    const GumboVector& children = node->v.element.children;
    for (unsigned k = children.length; k > 0; --k) {
      stack.push_back({static_cast<const GumboNode*>(children.data[k - 1]), false, pre});
    }
  }
  return w.finish();
}

std::string text_to_html(std::string_view text) {
  if (is_blank_fast(text)) return {};
  return "<pre>\n" + escape_basic_html(text) + "\n</pre>";
}

std::string sanitized_text_html(std::string_view text) {
  if (is_blank_fast(text)) return {};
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
