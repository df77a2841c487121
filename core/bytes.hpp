// Byte buffers and views shared by every library, and the two casts between text and bytes.
// A view never owns; Bytes owns. Text here is raw bytes (no encoding is assumed or checked).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pellacrest::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline std::string_view as_chars(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace pellacrest::core
