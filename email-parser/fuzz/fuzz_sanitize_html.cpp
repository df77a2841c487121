// libFuzzer target: the HTML sanitiser, the HTML-to-text reading and the anchor rewrite.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "email-parser/mime/anchors.hpp"
#include "email-parser/mime/html_text.hpp"
#include "email-parser/sanitize/sanitize_html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  (void)pellacrest::email_parser::sanitize_html(html);
  (void)pellacrest::email_parser::html_to_text(pellacrest::email_parser::anchors_to_text(html));
  return 0;
}
