// The HTML tokenizer of the WHATWG parsing algorithm, for the sanitiser's own tree builder.
// Text comes out in runs (one token per stretch of character data), not one token per
// character, which is what keeps parsing mail HTML cheap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pellacrest::email_parser::html {

enum class TokenKind { doctype, start_tag, end_tag, comment, text, eof };

// The namespaces the tree builder gives foreign attributes such as xlink:href and xml:lang;
// every other attribute has none.
enum class AttributeNamespace : unsigned char { none, xlink, xml, xmlns };

struct Attribute {
  // ASCII lower case from the tokenizer. On SVG and MathML elements the tree builder restores
  // the camel case the standard names (viewBox), and a namespaced attribute keeps only its
  // local name ("href" of xlink:href).
  std::string name;
  std::string value;  // character references decoded
  AttributeNamespace ns = AttributeNamespace::none;

  // The prefix the attribute was written with: "xlink", "xml", "xmlns", or empty.
  std::string_view prefix() const {
    switch (ns) {
      case AttributeNamespace::xlink: return "xlink";
      case AttributeNamespace::xml: return "xml";
      case AttributeNamespace::xmlns: return name == "xmlns" ? "" : "xmlns";
      case AttributeNamespace::none: break;
    }
    return "";
  }
};

struct Token {
  TokenKind kind = TokenKind::eof;
  // Tag name in ASCII lower case; the doctype's name (lower case) for a doctype.
  std::string name;
  // Start tags: in source order; a repeated name keeps its first occurrence only.
  // End tags carry none (their attributes are parsed and dropped).
  std::vector<Attribute> attributes;
  bool self_closing = false;
  // Text: the characters with references decoded and line breaks normalised (CR LF and CR
  // become LF). Comment: the comment's data.
  std::string data;
  bool force_quirks = false;  // doctype only
};

class Tokenizer {
 public:
  // The input must be valid UTF-8 (callers repair it first).
  explicit Tokenizer(std::string_view input);

  // The content models the tree builder switches to after certain start tags.
  enum class State {
    data,
    rcdata,       // title, textarea
    rawtext,      // style, xmp, iframe, noembed, noframes, noscript
    script_data,  // script (with the escaped states for "<!--" inside)
    plaintext,    // plaintext: everything up to the end is text
  };

  // Reads the next token into `token` (whose buffers are reused). After the last input the
  // token is eof, and every later call gives eof again.
  void next(Token& token);

  // Called by the tree builder right after it inserts an element whose content model is not
  // data. `end_tag` is the name that closes it (the "appropriate end tag").
  void set_state(State state, std::string_view end_tag);

  // Whether the tree builder's adjusted current node is outside the HTML namespace: only
  // then is "<![CDATA[" a CDATA section (its content comes out as text); otherwise it is a
  // bogus comment.
  void set_foreign_content(bool foreign);

 private:
  // The state functions live in the .cpp.
  struct Impl;
  std::string owned_;  // the input with CR LF and CR turned into LF, when it had any CR
  std::string_view in_;
  std::size_t pos_ = 0;
  State state_ = State::data;
  std::string end_tag_;
  bool foreign_ = false;
  bool done_ = false;
  // The text before an appropriate end tag went out first; the end tag starts at pos_.
  bool end_tag_next_ = false;
  // Attribute buffers kept between tokens so their capacity is reused.
  std::vector<Attribute> spare_;
  // Names seen in a tag with many attributes, so dropping repeats stays linear.
  std::unordered_set<std::string> seen_;
};

// Decodes the character reference starting at `s[0] == '&'`: appends its characters to `out`
// and returns the number of input bytes consumed, or 0 when `s` does not start a reference
// (the "&" is then ordinary text). `in_attribute` applies the attribute-value rule for named
// references without a final ";" followed by "=" or an ASCII alphanumeric.
std::size_t decode_character_reference(std::string_view s, bool in_attribute, std::string& out);

}  // namespace pellacrest::email_parser::html
