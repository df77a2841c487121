// ASCII-only character helpers: case mapping and comparison, hex digit values, trims with an
// explicit byte set and the split at ASCII white space. Bytes outside ASCII are never changed
// or matched, so UTF-8 text passes through untouched. Inline: the mail parser runs these on its
// hot paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellacrest::core {

// The C locale's white space: space, TAB, LF, VT, FF and CR.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

constexpr char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper_char(c);
  return out;
}

constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

constexpr bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

constexpr bool icontains_ascii(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (iequals_ascii(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// 0..15 for 0-9, a-f and A-F; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

constexpr bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes of `set` removed from the start, the end, or both ends.
constexpr std::string_view ascii_trim_start(std::string_view s, std::string_view set = kAsciiWhiteSpace) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}
constexpr std::string_view ascii_trim_end(std::string_view s, std::string_view set = kAsciiWhiteSpace) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
constexpr std::string_view ascii_trim(std::string_view s, std::string_view set = kAsciiWhiteSpace) {
  return ascii_trim_end(ascii_trim_start(s, set), set);
}

// The words between runs of ASCII white space (no empty words).
inline std::vector<std::string_view> split_ascii_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_white_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_white_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace pellacrest::core
