// The test the key store and the vault apply to ids that become entry names: non-empty UTF-8
// with no control character (U+0000 to U+001F, U+007F to U+009F).
#pragma once

#include <string_view>

#include "core/unicode.hpp"

namespace pellacrest::platform {

inline bool is_plain_id_text(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    const auto step = core::decode_utf8(text);
    if (!step || !step->valid) return false;
    const char32_t c = step->scalar;
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
    text.remove_prefix(step->length);
  }
  return true;
}

}  // namespace pellacrest::platform
