/*
 * Swaps links and e-mail addresses for numbered placeholders and later puts them back into an
 * answer written from the masked text. Masking first breaks up bracket runs already in the input,
 * then replaces links, then addresses, and records the long digit runs left over. Restoring works
 * from that same set: it compares placeholders, looks for stray links, addresses and numbers,
 * substitutes the stored values, and finally extracts links and addresses from the result to
 * compare them with the expected lists. A failed check returns an error instead of text. Input is
 * made valid UTF-8 before matching, because the patterns require it.
 */
#include "email-parser/placeholders/placeholders.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "email-parser/mime/clean_text.hpp"
#include "email-parser/pattern.hpp"

namespace pellacrest::email_parser {
namespace {

const Pattern& bracket_run() {
  static const Pattern p(R"re(\[{2,})re");
  return p;
}
const Pattern& link_pattern() {
  static const Pattern p(R"re((?i)(?:https?://|www\.)[^\s<>"']+)re");
  return p;
}
const Pattern& email_pattern() {
  static const Pattern p(R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)re");
  return p;
}
const Pattern& any_placeholder() {
  static const Pattern p(R"re(\[\[(?:LINK|EMAIL)_\d+\]\])re");
  return p;
}
const Pattern& kind_placeholder() {
  static const Pattern p(R"re(\[\[(LINK|EMAIL)_(\d+)\]\])re");
  return p;
}
const Pattern& long_number() {
  static const Pattern p(R"re(\d{5,})re");
  return p;
}
// Looser than link_pattern: after the prefix it accepts any non-space character, so a prefix
// followed directly by a quote or angle bracket also counts as a link.
const Pattern& any_link_or_address() {
  static const Pattern p(
      R"re((?i)(?:https?://|www\.)\S+|[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)re");
  return p;
}

// Sentence punctuation and closing quotes or brackets that may follow a link in prose. The link
// pattern takes them in, so they are trimmed from the end of the match and stay in the text.
constexpr std::u32string_view kLinkTrim =
    U".,;:!?)]\u201D\u201C\u00BB\u2019\u300D\u3011\uFF09";

// Replaces each match by a placeholder and collects the distinct values in order of first
// appearance. Equal values share a number: links A, B, A become LINK_1, LINK_2, LINK_1, with two
// entries in values.
std::string mask_pass(std::string_view text, const Pattern& pattern, std::string_view kind,
                      std::u32string_view trim_set, std::vector<std::string>& values) {
  std::string out;
  std::size_t copied = 0;
  for (const Match& m : pattern.find_all(text)) {
    std::string_view whole = text.substr(m.begin(), m.end() - m.begin());
    std::string_view kept = trim_set.empty() ? whole : core::str_trim_end_chars(whole, trim_set);
    if (kept.empty()) continue;
    auto it = std::find(values.begin(), values.end(), kept);
    // For a new value the iterator is end(), so n is size() + 1, the slot emplace_back fills next.
    // It has to be computed before that call, which may invalidate the iterator.
    std::size_t n = static_cast<std::size_t>(it - values.begin()) + 1;
    if (it == values.end()) values.emplace_back(kept);
    out.append(text.substr(copied, m.begin() - copied));
    out.append("[[").append(kind).append("_").append(std::to_string(n)).append("]]");
    out.append(whole.substr(kept.size()));
    copied = m.end();
  }
  out.append(text.substr(copied));
  return out;
}

// Sorted with repeats kept, so comparing two results ignores order but notices a placeholder that
// occurs more or fewer times.
std::vector<std::string> sorted_placeholders(std::string_view text) {
  std::vector<std::string> out;
  for (const Match& m : any_placeholder().find_all(text)) out.emplace_back(m.group(text, 0));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> long_numbers(std::string_view text) {
  std::vector<std::string> out;
  for (const Match& m : long_number().find_all(text)) out.emplace_back(m.group(text, 0));
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool link_glued_to_at(std::string_view text) {
  for (const Match& m : kind_placeholder().find_all(text)) {
    if (m.group(text, 1) == "LINK" && m.begin() > 0 && text[m.begin() - 1] == '@') return true;
  }
  return false;
}

// Returns 0, which is no valid number since counting starts at 1, when the digits overflow or are
// not ASCII. The latter can happen because \d matches any Unicode decimal digit here, while
// from_chars reads ASCII only.
std::size_t placeholder_number(std::string_view digits) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

RestoreError fail(RestoreError::Kind kind, std::string number = {}) { return RestoreError{kind, std::move(number)}; }

}  // namespace

std::string_view restore_error_name(RestoreError::Kind kind) {
  switch (kind) {
    case RestoreError::Kind::PlaceholdersChanged: return "PlaceholdersChanged";
    case RestoreError::Kind::LinkOrAddressChanged: return "LinkOrAddressChanged";
    case RestoreError::Kind::NumberMissing: return "NumberMissing";
    case RestoreError::Kind::NumberAdded: return "NumberAdded";
  }
  return "PlaceholdersChanged";
}

std::string restore_normalize(std::string_view text) {
  std::string cleaned = clean_text(text);
  std::string out;
  out.reserve(cleaned.size());
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    auto scalar = core::decode_utf8(rest);
    // A byte that does not decode is kept and stepped over singly, so the loop still advances.
    std::size_t len = scalar ? scalar->length : 1;
    char32_t c = scalar ? scalar->scalar : U'\uFFFD';
    if (c != U'\u00AD' && c != U'\u034F' && c != U'\u2060') out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  return out;
}

PlaceholderSet placeholders_mask(std::string_view input) {
  std::string valid = core::to_valid_utf8(input);
  std::string broken;
  std::size_t copied = 0;
  // Puts spaces inside every run of two or more "[", so "[[[" becomes "[ [ [". Text that already
  // looked like a placeholder no longer matches, and those in the masked text all come from
  // mask_pass.
  for (const Match& m : bracket_run().find_all(valid)) {
    broken.append(valid, copied, m.begin() - copied);
    for (std::size_t i = m.begin(); i < m.end(); ++i) {
      if (i > m.begin()) broken.push_back(' ');
      broken.push_back('[');
    }
    copied = m.end();
  }
  broken.append(valid, copied);

  PlaceholderSet set;
  // Links go first, so an address inside a link is stored as part of that link and gets no
  // placeholder of its own.
  std::string linked = mask_pass(broken, link_pattern(), "LINK", kLinkTrim, set.links);
  set.masked = mask_pass(linked, email_pattern(), "EMAIL", {}, set.emails);
  // The space keeps placeholder digits out of the numbers and stops digits on either side from
  // joining: "123[[LINK_1]]45" gives "123 45", not a five-digit run.
  std::string spaced = any_placeholder().replace_all(set.masked, " ");
  for (std::string& number : long_numbers(spaced)) {
    if (!contains(set.numbers, number)) set.numbers.push_back(std::move(number));
  }
  return set;
}

LinksAndEmails extract_links_and_emails(std::string_view input) {
  std::string text = core::to_valid_utf8(input);
  LinksAndEmails out;
  std::string working;
  std::size_t copied = 0;
  for (const Match& m : link_pattern().find_all(text)) {
    std::string_view whole = std::string_view(text).substr(m.begin(), m.end() - m.begin());
    std::string_view kept = core::str_trim_end_chars(whole, kLinkTrim);
    if (kept.empty()) continue;
    out.links.emplace_back(kept);
    working.append(text, copied, m.begin() - copied);
    // Stands in for the link, so its own text is not searched for addresses and the words around
    // it do not run together.
    working.push_back(' ');
    working.append(whole.substr(kept.size()));
    copied = m.end();
  }
  working.append(text, copied);
  for (const Match& m : email_pattern().find_all(working)) out.emails.emplace_back(m.group(working, 0));
  std::sort(out.links.begin(), out.links.end());
  std::sort(out.emails.begin(), out.emails.end());
  return out;
}

std::expected<std::string, RestoreError> placeholders_restore(std::string_view answer_in,
                                                              const PlaceholderSet& set) {
  using Kind = RestoreError::Kind;
  std::string answer = core::to_valid_utf8(answer_in);
  if (sorted_placeholders(set.masked) != sorted_placeholders(answer)) {
    return std::unexpected(fail(Kind::PlaceholdersChanged));
  }

  // One entry per placeholder in the masked text, not per stored value, so a link used twice is
  // expected twice in the restored text.
  LinksAndEmails expected;
  for (const Match& m : kind_placeholder().find_all(set.masked)) {
    bool link = m.group(set.masked, 1) == "LINK";
    const std::vector<std::string>& values = link ? set.links : set.emails;
    std::size_t n = placeholder_number(m.group(set.masked, 2));
    if (n == 0 || n > values.size()) return std::unexpected(fail(Kind::PlaceholdersChanged));
    (link ? expected.links : expected.emails).push_back(values[n - 1]);
  }
  std::sort(expected.links.begin(), expected.links.end());
  std::sort(expected.emails.begin(), expected.emails.end());

  // With placeholders outside, the answer may hold no link or address at all. Removing them
  // without a space joins the text on both sides, which exposes a link split around a placeholder.
  std::string v = any_placeholder().replace_all(answer, "");
  std::string u = any_placeholder().replace_all(answer, " ");
  for (const std::string& t : {v, u, restore_normalize(v), restore_normalize(u)}) {
    if (any_link_or_address().search(t)) return std::unexpected(fail(Kind::LinkOrAddressChanged));
  }

  if (link_glued_to_at(answer) || link_glued_to_at(restore_normalize(answer))) {
    return std::unexpected(fail(Kind::LinkOrAddressChanged));
  }

  // Numbers are compared by membership in both directions; order and repeat counts do not matter.
  std::vector<std::string> found = long_numbers(u);
  for (const std::string& number : set.numbers) {
    if (!contains(found, number)) return std::unexpected(fail(Kind::NumberMissing, number));
  }
  for (const std::string& number : found) {
    if (!contains(set.numbers, number)) return std::unexpected(fail(Kind::NumberAdded, number));
  }
  // Removing invisible characters can join digits: "123", a soft hyphen and "45" become 12345,
  // which must also be a stored number.
  for (const std::string& number : long_numbers(restore_normalize(u))) {
    if (!contains(set.numbers, number)) return std::unexpected(fail(Kind::NumberAdded, number));
  }

  std::string restored;
  std::size_t copied = 0;
  for (const Match& m : kind_placeholder().find_all(answer)) {
    bool link = m.group(answer, 1) == "LINK";
    const std::vector<std::string>& values = link ? set.links : set.emails;
    std::size_t n = placeholder_number(m.group(answer, 2));
    // The multiset check above makes every answer placeholder one of the stored ones.
    if (n == 0 || n > values.size()) return std::unexpected(fail(Kind::PlaceholdersChanged));
    // Matches were found in the answer, not in the growing result, so inserted values are not
    // scanned for placeholders.
    restored.append(answer, copied, m.begin() - copied);
    restored.append(values[n - 1]);
    copied = m.end();
  }
  restored.append(answer, copied);

  // Catches values that merge with their surroundings, such as letters directly after a LINK
  // placeholder, which would lengthen the restored link.
  if (extract_links_and_emails(restored) != expected) {
    return std::unexpected(fail(Kind::LinkOrAddressChanged));
  }
  LinksAndEmails normalized_expected;
  for (const std::string& link : expected.links) normalized_expected.links.push_back(restore_normalize(link));
  for (const std::string& email : expected.emails) normalized_expected.emails.push_back(restore_normalize(email));
  // Sorted again because normalizing the values can change their order.
  std::sort(normalized_expected.links.begin(), normalized_expected.links.end());
  std::sort(normalized_expected.emails.begin(), normalized_expected.emails.end());
  if (extract_links_and_emails(restore_normalize(restored)) != normalized_expected) {
    return std::unexpected(fail(Kind::LinkOrAddressChanged));
  }
  return restored;
}

}  // namespace pellacrest::email_parser
