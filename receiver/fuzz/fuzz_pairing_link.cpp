// libFuzzer target: pairing links as they arrive from outside (deep links, pasted text, QR
// codes): the link parser with its query split and component decoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "receiver/pairing/links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellacrest::receiver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_pairing_link(text);
  if (auto pairs = link_query_split(text)) (void)link_record_parse(*pairs);
  (void)link_component_decode(text);
  return 0;
}
