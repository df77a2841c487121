// Small text operations the parser's steps share: the ASCII lead test, line and White_Space
// splitting. Case handling is core's ASCII-only one (the parser never folds case beyond ASCII);
// the White_Space trims are core's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace pellacrest::email_parser {

// The first byte after leading ASCII blanks, when it is ASCII: '\0' for a line of blanks. None
// when it is not ASCII, as it may be White_Space (or \s to a pattern) and only a full test can
// tell. A pattern that needs some other ASCII character first cannot match the text.
inline std::optional<char> ascii_lead(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && core::is_ascii_white_space(s[i])) ++i;
  if (i == s.size()) return '\0';
  if (static_cast<unsigned char>(s[i]) >= 0x80) return std::nullopt;
  return s[i];
}

// The lead is undecided or one of `firsts` (lower-case), compared without ASCII case.
inline bool lead_may_be(std::optional<char> lead, std::string_view firsts) {
  return !lead || (*lead != '\0' && firsts.find(core::ascii_lower_char(*lead)) != std::string_view::npos);
}

// The first position at or after `from` holding `a`, `b` or `c` (checked 16 bytes at a time);
// text.size() when there is none.
std::size_t find_first_of_three(std::string_view text, std::size_t from, char a, char b, char c);

// Pieces between "\n" characters; an empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// CR LF pairs, then lone CRs, become LF.
std::string normalize_newlines(std::string_view text);

// Words between runs of White_Space (no empty words).
// Calls `on_word(word, end)` for each run of characters that are not White_Space, in order;
// `end` is the offset just past the word. Stops when on_word answers false, and answers
// whether every word was visited.
template <typename OnWord>
bool for_each_white_space_word(std::string_view text, OnWord&& on_word) {
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    bool space;
    if (byte < 0x80) {
      space = core::is_ascii_white_space(static_cast<char>(byte));
    } else {
      auto d = core::decode_utf8(text.substr(i));
      space = d->valid && core::is_white_space(d->scalar);
      length = d->length;
    }
    if (space) {
      if (word_start != std::string_view::npos) {
        if (!on_word(text.substr(word_start, i - word_start), i)) return false;
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += length;
  }
  return word_start == std::string_view::npos || on_word(text.substr(word_start), text.size());
}

std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace pellacrest::email_parser
