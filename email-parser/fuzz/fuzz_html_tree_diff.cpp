// libFuzzer target: our tree builder against gumbo, an independent implementation, on the same
// fragment; any difference in the outline is a finding. gumbo follows an older edition of the
// rules, so inputs that can reach a rule where the editions differ are left uncompared: select
// (parsed in body now), search, dialog (both close a p now) and isindex, main (special now, so the adoption agency moves
// it), and SVG or MathML (break-out tags now leave foreign content in a fragment too).
// html_tree_tests.cpp pins those cases against the current rules.
// An end tag gumbo has no tag for closes any element gumbo has no tag for (gumbo compares its
// tag numbers only), so inputs with such end tags are left uncompared as well, and so are
// inputs with "</>", whose text gumbo leaves in the next tag's source (where an unknown tag's
// name is read from).
// gumbo stops the adoption agency after three inner rounds (the rules now go on, dropping
// the formatting entries they pass) and keeps building differently once a fourth identical
// formatting entry was dropped, so a tree whose build met those limits (or ran all eight outer
// rounds) is left uncompared too; html_tree_tests.cpp pins such trees, checked with parse5.
// gumbo's fragment parse puts the text after a form start tag behind the form ("<form>a</form>b"
// gives an empty form), so inputs with a form are left uncompared; parse5 agrees with ours there.
// gumbo inserts white space that reaches a table's insertion mode outside the table without
// reconstructing the open formatting elements ("<table><p><b><p>\n" leaves the b out of the
// second p), and does not close a formatting element across a template's marker
// ("<nobr><template><td></template><nobr>" nests the second nobr), so inputs with a table or a
// template and a formatting tag are left uncompared; parse5 agrees with ours there.
// gumbo overflows on a numeric character reference with many digits (the rules cap it to
// U+FFFD), so those inputs are skipped too.
// gumbo also turns control characters and noncharacters into U+FFFD, which the rules keep, and
// can lose a U+0000 in an attribute name; the input has these replaced before either parser
// sees it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gumbo.h>
#include <string>
#include <string_view>
#include <utility>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "email-parser/tests/html_outline.hpp"

namespace {

// The code point of the valid UTF-8 sequence at s[i], and its length.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

bool gumbo_replaces(char32_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1F) ||
         (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

std::string without_gumbo_replacements(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = decode(s, i);
    if (gumbo_replaces(c)) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool reaches_an_edition_difference(std::string_view html) {
  std::string lower = pellacrest::core::ascii_lower(html);
  for (std::string_view tag : {"<select", "<search", "<dialog", "<isindex", "<main", "<svg", "<math", "</>", "<form"}) {
    if (lower.find(tag) != std::string::npos) return true;
  }
  for (std::size_t i = lower.find("&#"); i != std::string::npos; i = lower.find("&#", i + 2)) {
    std::size_t start = i + 2 + (i + 2 < lower.size() && lower[i + 2] == 'x' ? 1 : 0);
    std::size_t end = lower.find_first_not_of("0123456789abcdef", start);
    if ((end == std::string::npos ? lower.size() : end) - start > 7) return true;
  }
  // End tags whose name gumbo does not know, roughly as the tokenizer reads a name.
  for (std::size_t i = lower.find("</"); i != std::string::npos; i = lower.find("</", i + 2)) {
    std::size_t start = i + 2;
    if (start >= lower.size() || lower[start] < 'a' || lower[start] > 'z') continue;
    std::size_t end = lower.find_first_of("\t\n\f\r />", start);
    if (end == std::string::npos) end = lower.size();
    if (gumbo_tagn_enum(lower.data() + start, static_cast<unsigned>(end - start)) == GUMBO_TAG_UNKNOWN) {
      return true;
    }
  }
  if (lower.find("<table") != std::string::npos || lower.find("<template") != std::string::npos) {
    for (std::string_view tag : {"<a", "<b", "<big", "<code", "<em", "<font", "<i", "<nobr", "<s", "<small",
                                 "<strike", "<strong", "<tt", "<u"}) {
      for (std::size_t i = lower.find(tag); i != std::string::npos; i = lower.find(tag, i + 1)) {
        const std::size_t end = i + tag.size();
        if (end == lower.size() || std::string_view("\t\n\f\r />").find(lower[end]) != std::string_view::npos) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellacrest::email_parser;
  // Our tree builder takes valid UTF-8 only; both parsers get the same repaired text.
  std::string html = without_gumbo_replacements(
      pellacrest::core::Utf8Text(std::string_view(reinterpret_cast<const char*>(data), size)).view());
  if (reaches_an_edition_difference(html)) return 0;
  html::Tree tree = html::Tree::parse_fragment(html);
  if (tree.formatting_limits_reached()) return 0;
  std::string ours = tree_outline(tree.root(), true);
  std::string theirs = gumbo_outline(html);
  if (ours != theirs) {
    std::string report = "trees differ for:\n" + html + "\n--- ours\n" + ours + "--- gumbo\n" + theirs;
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::abort();
  }
  return 0;
}
