#include "email-parser/quotes/quotes_cut.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "email-parser/pattern.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

const Pattern& separator() {
  static const Pattern p(
      R"((?i)^\s*-{3,}\s*(?:original\s+message|ursprüngliche\s+nachricht|message\s+d'origine|mesaj\s+original|mensaje\s+original|messaggio\s+originale|oorspronkelijk\s+bericht|mensagem\s+original|wiadomość\s+oryginalna)\s*-{3,}\s*$)");
  return p;
}
const Pattern& underscore_rule() {
  static const Pattern p(R"(^\s*_{8,}\s*$)");
  return p;
}
const Pattern& from_header() {
  static const Pattern p(
      R"((?i)^\s*\*?(?:from|de|von|da|van|od|från|fra|kimden|от|من|מאת|发件人|寄件者|差出人|보낸\s*사람)\s*\*?\s*:)");
  return p;
}
const Pattern& attribution() {
  static const Pattern p(
      R"((?i)^\s*(?:on\b.{3,}\bwrote\s*:|am\b.{3,}\bschrieb[^:]*:|le\b.{3,}\ba\s+[eé]crit\s*:|[iî]n\s+data\s+de\b.{3,}\ba\s+scris\s*:|el\b.{3,}\bescribi[oó]\s*:|il\b.{3,}\bha\s+scritto\s*:|op\b.{3,}\bschreef[^:]*:|em\b.{3,}\bescreveu\s*:|w\s+dniu\b.{3,}\bnapisa\w{0,4}\s*:)\s*$)");
  return p;
}
const Pattern& mobile_signature() {
  static const Pattern p(
      R"((?i)^\s*(?:sent\s+from\s+my\s+\S|trimis\s+de\s+pe\s+\S|von\s+meinem\s+\S[^:]*gesendet|envoy[ée]\s+de\s+mon\s+\S|get\s+outlook\s+for\s+(?:ios|android)))");
  return p;
}

bool is_quoted(std::string_view line) {
  if (auto lead = ascii_lead(line)) return *lead == '>';
  std::string_view t = core::trim_white_space(line);
  // core::trim_white_space() only removes White_Space, so the first kept character is what follows the indent.
  return !t.empty() && t.front() == '>';
}
bool is_dash_line(std::string_view line) {
  return lead_may_be(ascii_lead(line), "-") && core::trim_white_space(line) == "--";
}
// Separator, attribution, header and signature lines are short. Longer lines are never taken
// for one: the attribution pattern backtracks quadratically over a long line.
constexpr std::size_t kMaxPatternLine = 1000;

bool matches(const Pattern& p, std::string_view line) {
  return line.size() <= kMaxPatternLine && p.match_at(line).has_value();
}

// Every attribution form ends in ":" and optional white space; testing that first keeps the
// pattern off ordinary lines.
bool is_attribution(std::string_view line) {
  if (!lead_may_be(ascii_lead(line), "oaliew")) return false;
  std::string_view t = core::trim_white_space_end(line);
  return !t.empty() && t.back() == ':' && matches(attribution(), line);
}

bool is_separator(std::string_view line) {
  return lead_may_be(ascii_lead(line), "-") && matches(separator(), line);
}
bool is_underscore_rule(std::string_view line) {
  return lead_may_be(ascii_lead(line), "_") && matches(underscore_rule(), line);
}
bool is_mobile_signature(std::string_view line) {
  return lead_may_be(ascii_lead(line), "stveg") && matches(mobile_signature(), line);
}

struct Scan {
  std::size_t cut;
  bool quote_cut = false;
  bool interleaved = false;
  bool stop = false;  // nothing cut; go straight to the result
};

// Top-down over the lines up to and including the first quoted one.
std::optional<Scan> top_down(const std::vector<std::string_view>& lines, std::size_t q) {
  const std::size_t n = lines.size();
  const bool has_quoted = q < n;
  // What follows each line, computed once when the first attribution needs it: scanning the
  // rest of the text at every attribution line would be quadratic in a text made of them.
  std::vector<char> quoted_after;         // some later line is quoted
  std::vector<char> blank_or_quoted_after;  // every later line is blank or quoted
  auto after = [&](std::size_t i) {
    if (quoted_after.empty()) {
      quoted_after.assign(n + 1, 0);
      blank_or_quoted_after.assign(n + 1, 1);
      for (std::size_t j = n; j-- > 0;) {
        bool quoted = is_quoted(lines[j]);
        quoted_after[j] = quoted_after[j + 1] || quoted;
        blank_or_quoted_after[j] =
            blank_or_quoted_after[j + 1] && (quoted || core::is_blank(lines[j]));
      }
    }
    return std::pair<bool, bool>(quoted_after[i + 1] != 0, blank_or_quoted_after[i + 1] != 0);
  };
  for (std::size_t i = 0; i < n && !(has_quoted && i > q); ++i) {
    std::string_view line = lines[i];
    if (is_separator(line)) return Scan{i, true, false, false};
    if (is_underscore_rule(line)) {
      std::size_t j = i + 1;
      while (j < n && core::is_blank(lines[j])) ++j;
      if (j < n && matches(from_header(), lines[j])) return Scan{i, true, false, false};
      continue;
    }
    if (is_attribution(line)) {
      auto [any_quoted, all_blank_or_quoted] = after(i);
      if (any_quoted && all_blank_or_quoted) return Scan{i, true, false, false};
      if (any_quoted) return Scan{n, false, true, true};
    }
  }
  return std::nullopt;
}

Scan bottom_up(const std::vector<std::string_view>& lines, std::size_t q) {
  const std::size_t n = lines.size();
  std::size_t i = n;
  bool passed_quoted = false;
  while (i > 0 && (core::is_blank(lines[i - 1]) || is_quoted(lines[i - 1]))) {
    passed_quoted |= is_quoted(lines[i - 1]);
    --i;
  }
  // i is one past L (the last line that is neither blank nor quoted); i == 0 when there is none.
  if (!passed_quoted) {
    if (q == n) return Scan{n};
    return Scan{n, false, true, true};
  }
  std::size_t s = i;
  while (s < n && core::is_blank(lines[s])) ++s;
  if (q < s) return Scan{n, false, true, true};
  Scan scan{s, true, false, false};
  if (i > 0 && is_attribution(lines[i - 1])) scan.cut = i - 1;
  return scan;
}

std::optional<std::size_t> signature_start(const std::vector<std::string_view>& lines,
                                           std::size_t c) {
  std::optional<std::size_t> start;
  std::optional<std::size_t> dash;
  std::size_t dash_count = 0;
  for (std::size_t i = 0; i < c; ++i) {
    if (is_dash_line(lines[i])) {
      ++dash_count;
      dash = i;
    }
  }
  if (dash_count == 1) {
    std::size_t count = 0;
    bool ok = true;
    for (std::size_t i = *dash + 1; i < c && ok; ++i) {
      if (core::is_blank(lines[i])) continue;
      ++count;
      std::string_view t = core::trim_white_space(lines[i]);
      if (is_quoted(lines[i]) || is_dash_line(lines[i]) || core::scalar_count(t) > 80 ||
          t.find('?') != std::string_view::npos) {
        ok = false;
      }
    }
    if (ok && count >= 1 && count <= 6) start = *dash;
  }
  for (std::size_t i = 0; i < c; ++i) {
    if (!is_mobile_signature(lines[i])) continue;
    std::size_t non_blank = 0;
    bool quoted_after = false;
    for (std::size_t j = i + 1; j < c; ++j) {
      if (!core::is_blank(lines[j])) ++non_blank;
      quoted_after |= is_quoted(lines[j]);
    }
    if (non_blank <= 2 && !quoted_after && (!start || i < *start)) start = i;
    break;
  }
  return start;
}

// The text with line endings normalised, trimmed.
std::string full_text_of(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(core::trim_white_space(text));
  std::string normalized = normalize_newlines(text);
  return std::string(core::trim_white_space(normalized));
}

QuoteCut whole_of(std::string full, bool interleaved) {
  QuoteCut out;
  out.new_text = full;
  out.full_text = std::move(full);
  out.new_part_end = out.new_text.size();
  out.interleaved = interleaved;
  return out;
}

}  // namespace

QuoteCut quote_cut_whole(std::string_view text) { return whole_of(full_text_of(text), false); }

QuoteCut quotes_cut(std::string_view input) {
  std::string full = full_text_of(core::Utf8Text(input).view());
  std::vector<std::string_view> lines = split_lines(full);
  const std::size_t n = lines.size();
  std::size_t q = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (is_quoted(lines[i])) {
      q = i;
      break;
    }
  }

  Scan scan = top_down(lines, q).value_or(Scan{n, false, false, false});
  if (!scan.stop && !scan.quote_cut) scan = bottom_up(lines, q);

  bool signature_cut = false;
  std::size_t c = scan.cut;
  if (!scan.stop) {
    if (auto sig = signature_start(lines, c)) {
      c = *sig;
      signature_cut = true;
    }
  }

  // new_text is a prefix of full_text, so its length is where line c - 1 ends.
  std::string_view head;
  if (c > 0) {
    std::string_view last = lines[c - 1];
    head = std::string_view(full).substr(0, static_cast<std::size_t>(last.data() - full.data()) +
                                                last.size());
  }
  head = core::trim_white_space_end(head);
  if (!core::is_blank(head) && c < n) {
    QuoteCut out;
    out.new_text = std::string(head);
    out.full_text = std::move(full);  // after the last use of the lines, which point into it
    out.new_part_end = out.new_text.size();
    out.quote_cut = scan.quote_cut;
    out.signature_cut = signature_cut;
    return out;
  }
  return whole_of(std::move(full), scan.interleaved);
}

}  // namespace pellacrest::email_parser
