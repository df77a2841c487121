#include "email-parser/mime/utf8_scan.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/unicode.hpp"

namespace pellacrest::email_parser {
namespace {

bool ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

core::DecodedScalar decode(std::string_view s, std::size_t i) {
  return *core::decode_utf8(s.substr(i));
}

bool white_scalar(const core::DecodedScalar& d) {
  return d.valid && core::is_white_space(d.scalar);
}

// Start of the first scalar that is not White_Space; the size when there is none.
std::size_t first_kept(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!ascii_white_space(c)) return i;
      ++i;
      continue;
    }
    core::DecodedScalar d = decode(s, i);
    if (!white_scalar(d)) return i;
    i += d.length;
  }
  return s.size();
}

// End of the last scalar that is not White_Space, for a text whose scalar at `first` is kept.
std::size_t last_kept_end(std::string_view s, std::size_t first) {
  std::size_t end = s.size();
  while (end > first) {
    while (end > first && ascii_white_space(static_cast<unsigned char>(s[end - 1]))) --end;
    if (end == first) break;
    if (static_cast<unsigned char>(s[end - 1]) < 0x80) return end;
    // A run of non-ASCII bytes: it starts at a scalar boundary (after ASCII, or at `first`)
    // and ends before ASCII, so decoding it forward gives the same scalars as the whole text.
    std::size_t run = end - 1;
    while (run > first && static_cast<unsigned char>(s[run - 1]) >= 0x80) --run;
    std::string_view piece = s.substr(0, end);
    std::size_t kept_end = 0;
    for (std::size_t i = run; i < end;) {
      core::DecodedScalar d = decode(piece, i);
      if (!white_scalar(d)) kept_end = i + d.length;
      i += d.length;
    }
    if (kept_end != 0) return kept_end;
    end = run;
  }
  return first;  // not reached for a kept scalar at `first`; kept for safety
}

}  // namespace

// An ASCII byte always decodes alone and never belongs to an ill-formed sequence, so every
// ASCII position is a scalar boundary: runs of it can be skipped or copied without decoding.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  // Sixteen bytes a step: a byte's top bit is the mask bit.
  while (i + 16 <= s.size()) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    int high = _mm_movemask_epi8(block);
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    i += 16;
  }
#endif
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool utf8_valid(std::string_view text) {
  std::size_t i = 0;
  while (true) {
    i = ascii_run_end(text, i);
    if (i >= text.size()) return true;
    core::DecodedScalar d = decode(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
}

std::string utf8_repaired(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (true) {
    std::size_t run = ascii_run_end(text, i);
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= text.size()) return out;
    core::DecodedScalar d = decode(text, i);
    if (d.valid) {
      out.append(text.data() + i, d.length);
    } else {
      core::append_utf8(out, core::kReplacementChar);
    }
    i += d.length;
  }
}

Utf8Text::Utf8Text(std::string_view text) : original_(text) {
  if (!utf8_valid(text)) {
    owned_ = utf8_repaired(text);
    repaired_ = true;
  }
}

std::string_view trim_fast(std::string_view text) {
  std::size_t first = first_kept(text);
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_kept_end(text, first) - first);
}

std::string_view trim_end_fast(std::string_view text) {
  std::size_t first = first_kept(text);
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(0, last_kept_end(text, first));
}

bool is_blank_fast(std::string_view text) { return first_kept(text) == text.size(); }

}  // namespace pellacrest::email_parser
