/*
 * Splits text into lines and words, unifies line ends and searches for one of three bytes. The
 * splitters return views into the caller's text, so that text must outlive them; only the newline
 * step builds a new string.
 */
#include "email-parser/text_ops.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pellacrest::email_parser {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    // A "\n" at the very end still leaves one more, empty line: "a\n" gives "a" and "".
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (true) {
    std::size_t cr = text.find('\r', i);
    if (cr == std::string_view::npos) break;
    out.append(text.substr(i, cr - i)).push_back('\n');
    i = cr + 1;
    // Skips the LF of a pair so it is not copied as a second newline: "a\r\n\rb" becomes "a\n\nb".
    if (i < text.size() && text[i] == '\n') ++i;
  }
  out.append(text.substr(i));
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_white_space_word(text, [&words](std::string_view word, std::size_t) {
    words.push_back(word);
    return true;
  });
  return words;
}

std::size_t find_first_of_three(std::string_view text, std::size_t from, char a, char b, char c) {
  std::size_t k = from;
#if defined(__SSE2__)
  const __m128i na = _mm_set1_epi8(a);
  const __m128i nb = _mm_set1_epi8(b);
  const __m128i nc = _mm_set1_epi8(c);
  // Full blocks only, so the load stays inside the text.
  while (k + 16 <= text.size()) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, na), _mm_cmpeq_epi8(block, nb)),
                               _mm_cmpeq_epi8(block, nc));
    int mask = _mm_movemask_epi8(hit);
    // Bit n of the mask stands for byte n, so the lowest set bit is the first hit: mask 0b1000
    // gives k + 3. The zero test must come first, as __builtin_ctz is undefined for 0.
    if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    k += 16;
  }
#endif
  // Handles the tail of under 16 bytes, or the whole range without SSE2.
  for (; k < text.size(); ++k) {
    if (text[k] == a || text[k] == b || text[k] == c) return k;
  }
  return text.size();
}

}  // namespace pellacrest::email_parser
