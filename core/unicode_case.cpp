#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "core/unicode.hpp"

namespace pellacrest::core {

std::string to_lower_full(std::string_view text) {
  // to_utf16 already turns each ill-formed sequence into U+FFFD.
  const std::u16string units = to_utf16(text);
  if (units.empty()) return {};
  std::u16string lower(units.size(), u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), units.data(),
                                     static_cast<int32_t>(units.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(len), u'\0');  // exact size reported by the first try
      continue;
    }
    // Short of allocation failure inside ICU nothing else can fail; keep the text then.
    if (U_FAILURE(status)) return from_utf16_lossy(units);
    lower.resize(static_cast<std::size_t>(len));
    return from_utf16_lossy(lower);
  }
  return from_utf16_lossy(units);
}

bool is_alphabetic(char32_t c) {
  if (c > 0x10FFFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_uppercase(char32_t c) {
  if (c > 0x10FFFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

}  // namespace pellacrest::core
