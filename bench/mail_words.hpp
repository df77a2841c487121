// Body text of generated mail: words drawn from a bench's own list, in lines of about 70.
#pragma once

#include <cstring>
#include <random>
#include <span>
#include <string>

namespace pellacrest::bench {

inline std::string mail_words(std::mt19937& rng, std::size_t bytes, std::span<const char* const> words) {
  std::string out;
  std::size_t line = 0;
  while (out.size() < bytes) {
    const char* w = words[rng() % words.size()];
    out += w;
    line += std::strlen(w) + 1;
    if (line > 70) {
      out += "\r\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

}  // namespace pellacrest::bench
