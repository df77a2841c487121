// The image scan remembers only the searches that found no tag end, and strips the sanitiser's
// output in its own buffer. Random mixtures of image tags, quotes and ">" must give what a plain
// tag-by-tag scan gives, by either entry point.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "email-parser/sanitize/strip_hidden_images.hpp"

#include "core/ascii.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

bool tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The first ">" outside quoted stretches, scanned afresh for every tag.
std::size_t plain_tag_end(std::string_view s, std::size_t k) {
  while (k < s.size()) {
    char c = s[k];
    if (c == '>') return k;
    if (c == '"' || c == '\'') {
      std::size_t close = s.find(c, k + 1);
      if (close == std::string_view::npos) return close;
      k = close + 1;
      continue;
    }
    ++k;
  }
  return std::string_view::npos;
}

// Hidden means what the real scan decides for one tag alone, so only the search is compared.
std::string plain_strip(std::string_view html) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::size_t after = i + 4;
    bool image = html.size() - i >= 4 && core::iequals_ascii(html.substr(i + 1, 3), "img") &&
                 (after == html.size() || tag_space(html[after]) || html[after] == '/' ||
                  html[after] == '>');
    std::size_t j = image ? plain_tag_end(html, after) : std::string_view::npos;
    if (j == std::string_view::npos) {
      ++i;
      continue;
    }
    std::string tag(html.substr(i, j + 1 - i));
    if (strip_hidden_images(std::string_view(tag)).empty()) {
      out.append(html.substr(copied, i - copied));
      copied = j + 1;
    }
    i = j + 1;
  }
  return out.append(html.substr(copied));
}

TEST(StripHiddenImagesScan, MatchesATagByTagScan) {
  const std::vector<std::string> pieces = {
      "<img", "<IMG ", "<img width=1>", "<img src=\"a>b\" height=0>", "<img style='display:none'",
      " ", "\"", "'", ">", "x", "width=1", " height=\"0\"", "<p>", "<img/", "src='q\"q'", "\n"};
  std::mt19937 rng(5);
  for (int round = 0; round < 4000; ++round) {
    std::string html;
    for (int n = static_cast<int>(rng() % 16); n > 0; --n) html += pieces[rng() % pieces.size()];
    std::string expected = plain_strip(html);
    ASSERT_EQ(strip_hidden_images(std::string_view(html)), expected) << html;
    ASSERT_EQ(strip_hidden_images(std::string(html)), expected) << html;
  }
}

TEST(StripHiddenImagesScan, InPlaceRemovalKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<img width=1>", ""},
      {"a<img width=1>b<img height=0>c", "abc"},
      {"<img width=1><img width=0>tail", "tail"},
      {"head<img width=1 height=1>", "head"},
      {"keep <img src=x.png> this", "keep <img src=x.png> this"},
      {"<img width=1 alt='>'>after", "after"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_hidden_images(std::string(c.in)), c.out) << c.in;
    EXPECT_EQ(strip_hidden_images(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace pellacrest::email_parser
