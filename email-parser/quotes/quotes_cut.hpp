// Finds where the new part of a reply ends: quoted blocks, attribution lines, forwarded-message
// separators and short "--" or mobile signatures are cut off. Works on plain-text lines only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellacrest::email_parser {

struct QuoteCut {
  std::string new_text;
  std::string full_text;  // input with line endings normalised, trimmed
  std::uint64_t new_part_end = 0;  // bytes of new_text; new_text is that prefix of full_text
  bool quote_cut = false;
  bool signature_cut = false;
  bool interleaved = false;  // quoted and new lines alternate; nothing was cut
  bool operator==(const QuoteCut&) const = default;
};

QuoteCut quotes_cut(std::string_view text);
// The whole text as its own new part (nothing quoted, all flags false).
QuoteCut quote_cut_whole(std::string_view text);

}  // namespace pellacrest::email_parser
