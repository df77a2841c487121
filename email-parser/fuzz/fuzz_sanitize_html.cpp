// libFuzzer target: the HTML sanitiser, the HTML-to-text reading and the anchor rewrite. The
// sanitised output is read back by an independent parser; anything active in it is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "email-parser/mime/anchors.hpp"
#include "email-parser/mime/html_text.hpp"
#include "email-parser/sanitize/sanitize_html.hpp"
#include "email-parser/tests/active_content.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  std::string clean = pellacrest::email_parser::sanitize_html(html);
  std::string active = pellacrest::email_parser::active_content(clean);
  if (!active.empty()) {
    std::fprintf(stderr, "sanitised output holds %s:\n%s\n", active.c_str(), clean.c_str());
    std::abort();
  }
  (void)pellacrest::email_parser::html_to_text(pellacrest::email_parser::anchors_to_text(html));
  return 0;
}
