#include "core/unicode.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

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

bool is_valid_utf8(std::string_view text) {
  bool ok = true;
  for_each_scalar(text, [&](const DecodedScalar& d, std::size_t) { return ok = d.valid; });
  return ok;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_scalar(text, [&](const DecodedScalar& d, std::size_t pos) {
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
    return true;
  });
  return out;
}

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

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last_end = 0;
  for_each_scalar(text, [&](const DecodedScalar& d, std::size_t pos) {
    if (!(d.valid && is_white_space(d.scalar))) {
      if (first == text.size()) first = pos;
      last_end = pos + d.length;
    }
    return true;
  });
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

}  // namespace pellacrest::core
