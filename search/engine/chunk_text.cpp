/*
 * Splits text with a window that moves over scalar positions, after one pass has mapped each
 * position to its byte offset, so limits are counted in scalars while pieces are sliced in bytes.
 */
#include "search/engine/chunk_text.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace pellacrest::search {

std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chars, std::size_t overlap) {
  std::vector<std::string> chunks;
  if (max_chars == 0) return chunks;
  std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return chunks;

  // Byte offset and white-space flag of every scalar, plus the end offset.
  std::vector<std::size_t> offsets;
  std::vector<bool> white;
  for (std::size_t at = 0; at < trimmed.size();) {
    auto step = core::decode_utf8(trimmed.substr(at));
    offsets.push_back(at);
    white.push_back(core::is_white_space(step->scalar));
    at += std::max<std::size_t>(step->length, 1);
  }
  const std::size_t n = offsets.size();
  offsets.push_back(trimmed.size());
  if (n <= max_chars) {
    chunks.emplace_back(trimmed);
    return chunks;
  }

  // Capped below max_chars so that an uncut window still moves on by at least one scalar.
  const std::size_t keep = std::min(overlap, max_chars - 1);
  const std::size_t half = max_chars / 2;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start + max_chars;
    if (end < n) {
      // With max_chars 10 and start 0 this looks from position 9 down to 5; white space at 7 ends
      // the piece after scalar 6.
      for (std::size_t j = end - 1; j >= start + half && j > start; --j) {
        if (white[j]) {
          end = j;
          break;
        }
      }
    } else {
      end = n;
    }
    std::string_view piece = core::trim_white_space(trimmed.substr(offsets[start], offsets[end] - offsets[start]));
    if (!piece.empty()) chunks.emplace_back(piece);
    if (end == n) break;
    // An overlap reaching back to the current start would repeat the same window forever.
    std::size_t next = end > keep ? end - keep : 0;
    // With max_chars 10 and overlap 8, a cut at 5 gives next 0, so the second window starts at 5
    // without overlap.
    if (next <= start) next = end;
    while (next < n && white[next]) ++next;
    start = next;
  }
  return chunks;
}

}  // namespace pellacrest::search
