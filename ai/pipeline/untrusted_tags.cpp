/*
 * Copies a text while replacing each tag that names untrusted_email. The outer loop jumps from one
 * opening angle bracket to the next, and tag_end decides whether a tag starts there and where
 * copying resumes.
 */
#include "ai/pipeline/untrusted_tags.hpp"

#include "core/ascii.hpp"

namespace pellacrest::ai {

namespace {

constexpr std::string_view kReplacement = "[untrusted_email tag removed]";
// How far after the word a closing ">" still belongs to the tag.
constexpr std::size_t kTagTailBytes = 257;

constexpr bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
constexpr bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of the tag starting at text[at] == '<', or npos when it is no such tag.
std::size_t tag_end(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (i < text.size() && is_tag_space(text[i])) ++i;
  if (i < text.size() && text[i] == '/') ++i;
  while (i < text.size() && is_tag_space(text[i])) ++i;
  if (!core::istarts_with_ascii(text.substr(i), "untrusted")) return std::string_view::npos;
  i += 9;
  while (i < text.size() && (is_tag_space(text[i]) || text[i] == '-' || text[i] == '_')) ++i;
  if (!core::istarts_with_ascii(text.substr(i), "email")) return std::string_view::npos;
  i += 5;
  if (i < text.size() && is_word_char(text[i])) return std::string_view::npos;
  // Looks at up to 257 bytes for the closing bracket. If a line break or a new opening bracket
  // comes first, or none is found, the tag ends right after the word, so the mail text that
  // follows is kept.
  for (std::size_t k = i; k < text.size() && k < i + kTagTailBytes; ++k) {
    if (text[k] == '>') return k + 1;
    if (text[k] == '\n' || text[k] == '<') break;
  }
  return i;
}

}  // namespace

std::string neutralise_email_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t lt = text.find('<', from);
    if (lt == std::string_view::npos) break;
    out.append(text, from, lt - from);
    const std::size_t end = tag_end(text, lt);
    if (end == std::string_view::npos) {
      // Only this one character is passed over, so in a doubled opening bracket the second one is
      // still tested as a tag start.
      out += '<';
      from = lt + 1;
    } else {
      out += kReplacement;
      from = end;
    }
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace pellacrest::ai
