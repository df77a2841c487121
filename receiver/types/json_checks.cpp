/*
 * Answers small yes-or-no or value-or-nothing questions about parsed JSON and text, without saying
 * why something failed. The number readers take the pointer that member() returns, so a look-up
 * and a conversion chain as whole(member(obj, key)). The identifier tests share byte-wise
 * character loops, and the vocabulary tests go through is_one_of, which compares exactly and with
 * case. Nothing here keeps state.
 */
#include "receiver/types/json_checks.hpp"

#include <cmath>

#include "core/text.hpp"

namespace pellacrest::receiver::checks {

namespace {
// Plain comparisons keep the test to ASCII, whatever the locale or the signedness of char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_b64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}
}  // namespace

const ordered_json* member(const ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Points into obj, so the pointer lasts only as long as obj lives and is not modified. A member
  // whose value is JSON null still gives a non-null pointer.
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> whole(const ordered_json* v) { return core::json_opt_whole_number(v); }

std::optional<std::uint64_t> unsigned_whole(const ordered_json* v) {
  auto d = whole(v);
  if (!d || *d < 0) return std::nullopt;
  // 2^64 is exact as a double, while UINT64_MAX is not and would round up to it. Comparing against
  // this constant avoids that hidden rounding.
  constexpr double two64 = 18446744073709551616.0;
  if (*d > two64) return std::nullopt;
  // Converting 2^64 itself to a 64-bit integer is undefined in C++, so it must be caught before
  // the cast. The text 18446744073709551615 becomes this same double and so also ends as
  // UINT64_MAX.
  if (*d == two64) return UINT64_MAX;
  return static_cast<std::uint64_t>(*d);
}

std::optional<std::int64_t> integer(const ordered_json* v) { return core::json_opt_as_i64(v); }

bool is_b64url_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_b64url_char(c)) return false;
  return true;
}

bool is_crockford_id(std::string_view s) {
  if (s.size() != 26) return false;
  for (char c : s) {
    bool ok = is_digit(c) || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
    if (!ok) return false;
  }
  return true;
}

bool is_prefixed_crockford(std::string_view s, std::string_view prefix) {
  // starts_with runs first, which guarantees that substr gets an offset inside the text.
  return s.starts_with(prefix) && is_crockford_id(s.substr(prefix.size()));
}

bool is_prefixed_b64url22(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) && s.size() == prefix.size() + 22 &&
         is_b64url_text(s.substr(prefix.size()));
}

bool has_control_char(std::string_view s) {
  for (char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass as "below 0x20"
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set)
    if (x == s) return true;
  return false;
}

bool is_doc_level(std::string_view s) { return is_one_of(s, {"ok", "warn", "skip", "nocheck"}); }

bool is_doc_type(std::string_view s) {
  return is_one_of(s, {"pp", "id", "d2", "dl", "vs", "pa", "bs", "sf", "ot"});
}

bool is_mrz_result(std::string_view s) { return is_one_of(s, {"ok", "digits", "exp", "none"}); }

bool is_problem_code(std::string_view s) {
  return is_one_of(s, {"resolution", "small_file", "blur", "dark", "bright", "corner", "fill",
                       "skew", "no_edges", "glare", "shape", "side_missing", "mrz_unreadable",
                       "mrz_none", "digits", "expired", "expiring_soon", "pages", "duplicate"});
}

bool is_slot(std::string_view s) {
  // Counts leading digits, looking at up to three so that a third one is noticed: "123" gives 3
  // and is refused below, "12" gives 2.
  std::size_t i = 0;
  while (i < s.size() && i < 3 && is_digit(s[i])) ++i;
  if (i == 0 || i > 2) return false;
  if (i == s.size()) return true;
  if (s[i] != '.' || i + 1 >= s.size()) return false;
  char side = s[i + 1];
  // The check above guarantees a character after the dot, so this offset is at most the length.
  // For "12.p3" i is 2, side is 'p' and rest is "3"; for "7.f" rest is empty.
  std::string_view rest = s.substr(i + 2);
  if (side == 'f' || side == 'b') return rest.empty();
  if (side != 'p' || rest.empty() || rest.size() > 2) return false;
  for (char c : rest)
    if (!is_digit(c)) return false;
  return true;
}

}  // namespace pellacrest::receiver::checks
