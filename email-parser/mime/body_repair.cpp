#include "email-parser/mime/body_repair.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/unicode.hpp"
#include "email-parser/mime/utf8_scan.hpp"
#include "email-parser/pattern.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

const Pattern& boundary_pattern() {
  static const Pattern p(
      R"re((?i)\bboundary\s*=\s*(?:"([^"\r\n]{1,200})"|([^;\s"]{1,200})))re");
  return p;
}

const Pattern& mime_header_line() {
  static const Pattern p(R"((?i)^content-(?:type|transfer-encoding|disposition|id)\s*:)");
  return p;
}

bool is_base64_word(std::string_view w) {
  if (w.size() < 24) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/' || c == '=';
  });
}

}  // namespace

std::vector<std::string> find_boundaries(std::string_view raw_text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Match& m : boundary_pattern().find_all(raw_text)) {
    std::string value(m.has(1) ? m.group(raw_text, 1) : m.group(raw_text, 2));
    if (seen.insert(value).second) out.push_back(std::move(value));
  }
  return out;
}

LeakCut cut_mime_leak(std::string_view text, const std::vector<std::string>& boundaries) {
  std::unordered_set<std::string_view> known(boundaries.begin(), boundaries.end());
  std::vector<std::string_view> lines = split_lines(text);
  // The letters of "content-" have no case variants outside ASCII, so the plain prefix test
  // keeps the pattern off nearly every line without changing what matches.
  auto header_line = [](std::string_view t) {
    return istarts_with_ascii(t, "content-") && mime_header_line().match_at(t).has_value();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trim_end_fast(lines[i]);
    bool boundary = false;
    if (t.starts_with("--")) {
      std::string_view rest = t.substr(2);
      if (rest.ends_with("--")) rest.remove_suffix(2);
      boundary = known.contains(rest);
    }
    bool leak = boundary || (header_line(t) && i + 1 < lines.size() &&
                             header_line(trim_end_fast(lines[i + 1])));
    if (leak) {
      // Lines 0 to i-1 are the text up to the start of line i, less the "\n" before it.
      std::size_t end = static_cast<std::size_t>(lines[i].data() - text.data());
      return LeakCut{std::string(text.substr(0, end == 0 ? 0 : end - 1)), true};
    }
  }
  return LeakCut{std::string(text), false};
}

bool looks_like_raw_base64(std::string_view text) {
  // The words of split_white_space, counted in place: bodies are long and only counts matter.
  std::size_t words = 0;
  std::size_t k = 0;
  std::size_t word_start = std::string_view::npos;
  auto end_word = [&](std::size_t end) {
    ++words;
    k += is_base64_word(text.substr(word_start, end - word_start)) ? 1 : 0;
    word_start = std::string_view::npos;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    bool space;
    if (byte < 0x80) {
      space = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
    } else {
      auto d = core::decode_utf8(text.substr(i));
      space = d->valid && core::is_white_space(d->scalar);
      length = d->length;
    }
    if (space) {
      if (word_start != std::string_view::npos) end_word(i);
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += length;
  }
  if (word_start != std::string_view::npos) end_word(text.size());
  return words > 0 && 10 * k >= 8 * words;
}

}  // namespace pellacrest::email_parser
