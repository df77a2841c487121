#include "email-parser/mime/clean_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/unicode.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

bool dropped(char32_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) ||
         (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// End of the run of printable ASCII (0x20 to 0x7E) that starts at p.
const char* printable_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (end - p >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes from 0x80 up are negative, so "below space" takes them too.
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(block, space), _mm_cmpeq_epi8(block, del));
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x7F) {
    ++p;
  }
  return p;
}

}  // namespace

std::string clean_text(std::string_view text) { return clean_valid_text(core::Utf8Text(text).view()); }

std::string clean_valid_text(std::string_view valid) {
  std::string out;
  out.reserve(valid.size());
  const char* p = valid.data();
  const char* end = p + valid.size();
  while (p < end) {
    // Copy runs of plain printable ASCII in one step.
    const char* run = printable_run_end(p, end);
    out.append(p, run);
    p = run;
    if (p >= end) break;
    auto byte = static_cast<unsigned char>(*p);
    if (byte == '\r') {
      out.push_back('\n');
      p += (p + 1 < end && p[1] == '\n') ? 2 : 1;
      continue;
    }
    if (byte < 0x80) {
      if (!dropped(byte)) out.push_back(*p);
      ++p;
      continue;
    }
    auto d = core::decode_utf8(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (!dropped(d->scalar)) out.append(p, d->length);
    p += d->length;
  }
  return out;
}

}  // namespace pellacrest::email_parser
