#include "email-parser/mime/body_repair.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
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

std::optional<std::string> boundary_parameter(std::string_view field_text) {
  auto m = boundary_pattern().find(field_text);
  if (!m) return std::nullopt;
  return std::string(m->has(1) ? m->group(field_text, 1) : m->group(field_text, 2));
}

LeakCut cut_mime_leak(std::string text, const std::vector<std::string>& boundaries) {
  // Few boundaries are searched in place; a hostile message may declare thousands.
  std::unordered_set<std::string_view> known;
  bool use_set = boundaries.size() > 8;
  if (use_set) known.insert(boundaries.begin(), boundaries.end());
  auto is_boundary = [&](std::string_view rest) {
    if (use_set) return known.contains(rest);
    return std::find(boundaries.begin(), boundaries.end(), rest) != boundaries.end();
  };
  // The letters of "content-" have no case variants outside ASCII, so the plain prefix test
  // keeps the pattern off nearly every line without changing what matches.
  auto header_line = [](std::string_view line) {
    if (line.empty() || (line[0] != 'c' && line[0] != 'C')) return false;
    std::string_view t = core::trim_white_space_end(line);
    return core::istarts_with_ascii(t, "content-") && mime_header_line().match_at(t).has_value();
  };
  std::string_view all = text;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = all.find('\n', start);
    std::string_view line = all.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Only a line that starts as a boundary or a header can begin a leak.
    bool leak = false;
    if (line.starts_with("--")) {
      std::string_view rest = core::trim_white_space_end(line).substr(2);
      if (rest.ends_with("--")) rest.remove_suffix(2);
      leak = is_boundary(rest);
    }
    if (!leak && nl != std::string_view::npos && header_line(line)) {
      std::size_t next_end = all.find('\n', nl + 1);
      leak = header_line(all.substr(nl + 1, next_end == std::string_view::npos
                                                ? std::string_view::npos
                                                : next_end - nl - 1));
    }
    if (leak) {
      // The text up to the start of this line, less the "\n" before it.
      text.resize(start == 0 ? 0 : start - 1);
      return LeakCut{std::move(text), true};
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return LeakCut{std::move(text), false};
}

bool looks_like_raw_base64(std::string_view text) {
  // The words of split_white_space, counted in place: bodies are long and only counts matter.
  std::size_t words = 0;
  std::size_t k = 0;
  // The share only rises by adding base64 words, each of 24 bytes and a separator at least,
  // plus the word under way; once even that many cannot reach 80 %, the answer is known.
  // 10 (k + x) >= 8 (words + x) needs x >= 4 words - 5 k.
  bool reachable = for_each_white_space_word(text, [&](std::string_view word, std::size_t end) {
    ++words;
    k += is_base64_word(word) ? 1 : 0;
    std::size_t most = 1 + (text.size() - end) / 25;
    return 4 * words <= 5 * k + most;
  });
  return reachable && words > 0 && 10 * k >= 8 * words;
}

}  // namespace pellacrest::email_parser
