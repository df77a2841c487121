// Fixed regular expressions over UTF-8 mail text (PCRE2, UTF + UCP), compiled once on first use
// and shared read-only by every thread. Matching is bounded by match, depth and heap limits: an
// attempt that hits a limit counts as no match, so hostile text cannot stall a parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace pellacrest::email_parser {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool present = false;  // false for a group that did not take part in the match
};

struct Match {
  std::vector<Span> groups;  // [0] is the whole match
  std::size_t begin() const { return groups[0].begin; }
  std::size_t end() const { return groups[0].end; }
  bool has(std::size_t i) const { return i < groups.size() && groups[i].present; }
  std::string_view group(std::string_view subject, std::size_t i) const {
    if (!has(i)) return {};
    return subject.substr(groups[i].begin, groups[i].end - groups[i].begin);
  }
};

class Pattern {
 public:
  // The pattern text is a fixed literal of the program; a pattern that does not compile is a
  // programming error and aborts on first use.
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // First match starting at or after `offset`. `subject` must be valid UTF-8.
  std::optional<Match> find(std::string_view subject, std::size_t offset = 0) const;
  // A match that starts exactly at `offset` (anchored there).
  std::optional<Match> match_at(std::string_view subject, std::size_t offset = 0) const;
  bool search(std::string_view subject) const { return find(subject).has_value(); }
  // Every non-overlapping match, left to right (an empty match advances by one character).
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces every match by `replacement` (literal text).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  std::optional<Match> run(std::string_view subject, std::size_t offset, bool anchored) const;
  pcre2_real_code_8* code_ = nullptr;
  std::uint32_t pairs_ = 1;  // the whole match and each capture group
};

}  // namespace pellacrest::email_parser
