#include "core/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <utf8proc.h>

namespace pellacrest::core {

namespace {

constexpr bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Well-formed sequences (Unicode Table 3-7): the allowed range of the second byte depends on
// the lead; later bytes are always 80..BF.
DecodedScalar decode_at(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (in_range(lead, 0xC2, 0xDF)) {
    need = 1;
    value = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (in_range(lead, 0xF0, 0xF4)) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) return {kReplacementChar, i, false};
    const unsigned char b = p[i];
    if (i == 1 ? !in_range(b, lo, hi) : !in_range(b, 0x80, 0xBF)) return {kReplacementChar, i, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, i, true};
}

template <class Fn>
void for_each_scalar(std::string_view text, Fn&& fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    DecodedScalar d = decode_at(p + pos, text.size() - pos);
    if (!fn(d, pos)) return;
    pos += d.length;
  }
}

std::string normalize(std::string_view text, int options) {
  std::string valid = to_valid_utf8(text);
  if (valid.empty()) return valid;
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t len =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &out,
                   static_cast<utf8proc_option_t>(options));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  // Only allocation failure remains once the input is valid; keep the text unnormalised then.
  if (len < 0) return valid;
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
}

}  // namespace

std::optional<DecodedScalar> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return decode_at(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

namespace {

bool ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

DecodedScalar decode(std::string_view s, std::size_t i) {
  return decode_at(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
}

bool white_scalar(const DecodedScalar& d) { return d.valid && is_white_space(d.scalar); }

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
    DecodedScalar d = decode(s, i);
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
      DecodedScalar d = decode(piece, i);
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

namespace {

// End of the well-formed text that starts at scalar boundary i.
std::size_t valid_run_end(std::string_view text, std::size_t i) {
  while (true) {
    i = ascii_run_end(text, i);
    if (i >= text.size()) return text.size();
    DecodedScalar d = decode(text, i);
    if (!d.valid) return i;
    i += d.length;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return valid_run_end(text, 0) == text.size(); }

// Checked first, so clean text (nearly all mail) is one copy; otherwise each well-formed run is
// copied whole between the replacements.
std::string to_valid_utf8(std::string_view text) {
  std::size_t i = valid_run_end(text, 0);
  if (i == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text.data(), i);
  while (i < text.size()) {
    out.append("\xEF\xBF\xBD");  // U+FFFD for the maximal ill-formed part at i
    i += decode(text, i).length;
    std::size_t end = valid_run_end(text, i);
    out.append(text.data() + i, end - i);
    i = end;
  }
  return out;
}

Utf8Text::Utf8Text(std::string_view text) : original_(text) {
  if (!is_valid_utf8(text)) {
    owned_ = to_valid_utf8(text);
    repaired_ = true;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = first_kept(text);
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_kept_end(text, first) - first);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t first = first_kept(text);
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(0, last_kept_end(text, first));
}

bool is_blank(std::string_view text) { return first_kept(text) == text.size(); }

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(char32_t scalar) {
  std::string out;
  append_utf8(out, scalar);
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for_each_scalar(text, [&](const DecodedScalar&, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string_view take_scalars(std::string_view text, std::size_t n) {
  std::size_t end = text.size();
  std::size_t taken = 0;
  for_each_scalar(text, [&](const DecodedScalar&, std::size_t pos) {
    if (taken == n) {
      end = pos;
      return false;
    }
    ++taken;
    return true;
  });
  return text.substr(0, end);
}

std::size_t utf16_len(std::string_view text) {
  std::size_t units = 0;
  for_each_scalar(text, [&](const DecodedScalar& d, std::size_t) {
    units += d.scalar > 0xFFFF ? 2 : 1;
    return true;
  });
  return units;
}

std::string_view utf16_take(std::string_view text, std::size_t n) {
  std::size_t end = text.size();
  std::size_t units = 0;
  for_each_scalar(text, [&](const DecodedScalar& d, std::size_t pos) {
    const std::size_t w = d.scalar > 0xFFFF ? 2 : 1;
    if (units + w > n) {
      end = pos;
      return false;
    }
    units += w;
    return true;
  });
  return text.substr(0, end);
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for_each_scalar(text, [&](const DecodedScalar& d, std::size_t) {
    if (d.scalar > 0xFFFF) {
      const char32_t v = d.scalar - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.scalar));
    }
    return true;
  });
  return out;
}

std::string from_utf16_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);  // a lone surrogate becomes U+FFFD here
    }
  }
  return out;
}

std::string utf16_slice(std::string_view text, std::size_t start, std::size_t end) {
  const std::u16string units = to_utf16(text);
  end = std::min(end, units.size());
  start = std::min(start, end);
  return from_utf16_lossy(std::u16string_view(units).substr(start, end - start));
}

std::string nfc(std::string_view text) { return normalize(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

std::string nfkc(std::string_view text) {
  return normalize(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool has_control_scalar(std::string_view text) {
  while (auto d = decode_utf8(text)) {
    if (is_control_scalar(d->scalar)) return true;
    text.remove_prefix(d->length);
  }
  return false;
}

std::string unify_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace pellacrest::core
