#include "email-parser/mime/clean_text.hpp"

#include "core/unicode.hpp"
#include "email-parser/mime/utf8_scan.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

bool dropped(char32_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) ||
         (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string clean_text(std::string_view text) {
  Utf8Text repaired(text);
  std::string_view valid = repaired.view();
  std::string out;
  out.reserve(valid.size());
  const char* p = valid.data();
  const char* end = p + valid.size();
  while (p < end) {
    // Copy runs of plain printable ASCII in one step.
    const char* run = p;
    while (run < end && static_cast<unsigned char>(*run) >= 0x20 &&
           static_cast<unsigned char>(*run) < 0x7F) {
      ++run;
    }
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
