#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "search/engine/chunk_text.hpp"

namespace pellacrest::search {
namespace {

// Each chunk must occur after the previous chunk's start, and together they must cover every
// non-white-space character (the texts given have each such character once).
void expect_covers_in_order(const std::string& text, const std::vector<std::string>& chunks,
                            std::size_t max_chars) {
  std::size_t from = 0;
  std::size_t covered_to = 0;  // byte offset up to which the text is covered
  for (const std::string& c : chunks) {
    EXPECT_LE(core::scalar_count(c), max_chars) << c;
    EXPECT_FALSE(c.empty());
    std::size_t at = text.find(c, from);
    ASSERT_NE(at, std::string::npos) << "chunk not found in order: " << c;
    std::string_view gap(text.data() + covered_to, at > covered_to ? at - covered_to : 0);
    EXPECT_TRUE(core::trim_white_space(gap).empty()) << "uncovered text before " << c;
    from = at + 1;
    covered_to = std::max(covered_to, at + c.size());
  }
  EXPECT_TRUE(core::trim_white_space(std::string_view(text).substr(covered_to)).empty());
}

TEST(ChunkText, ShortAndBlankTexts) {
  EXPECT_EQ(chunk_text("  hello world \n", 1200, 150), std::vector<std::string>{"hello world"});
  EXPECT_TRUE(chunk_text(" \t\u3000\n", 1200, 150).empty());
  EXPECT_TRUE(chunk_text("", 1200, 150).empty());
  EXPECT_TRUE(chunk_text("text", 0, 0).empty());
  std::string exactly(1200, 'a');
  EXPECT_EQ(chunk_text(exactly, 1200, 150), std::vector<std::string>{exactly});
}

TEST(ChunkText, WithoutWhiteSpaceWindowsOverlapByTheOverlap) {
  std::string text;
  for (int i = 0; i < 2500; ++i) text += static_cast<char>('a' + i % 26);
  auto chunks = chunk_text(text, 1200, 150);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], text.substr(0, 1200));
  EXPECT_EQ(chunks[1], text.substr(1050, 1200));
  EXPECT_EQ(chunks[2], text.substr(2100));
  EXPECT_EQ(chunks[2].size(), 400u);
}

TEST(ChunkText, BreaksAtTheLastWhiteSpaceOfTheSecondHalfAndCountsScalars) {
  // "é" is two bytes but one character: windows are counted in characters.
  std::string word = "éééé";  // 4 characters
  std::string text = word + " " + word + " " + word + " " + word;  // 19 characters
  auto chunks = chunk_text(text, 10, 2);
  // Window 0..10 breaks at the space at 9; the next start is 9 - 2 = 7.
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], word + " " + word);
  EXPECT_EQ(chunks[1], "éé " + word);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2], "éé " + word);
}

TEST(ChunkText, EveryOverlapEndsAndCoversTheText) {
  struct Case {
    std::size_t max_chars;
    std::size_t overlap;
  } cases[] = {
      {10, 5}, {10, 6}, {10, 9}, {10, 10}, {10, 25},  // at, above half; at and above max_chars
      {11, 5}, {11, 6}, {1, 0}, {1, 5}, {2, 1}, {2, 7}, {3, 1}, {3, 2}, {3, 9},
      {1200, 150}, {1200, 600}, {1200, 1199},
  };
  for (const Case& c : cases) {
    // Every other character distinct, so each chunk is found at its one place; white space at
    // each window's half and here and there, so breaks land early, then a long run without any.
    std::string text;
    for (std::size_t i = 0; i < 3000; ++i) {
      bool space = i < 400 && (i % c.max_chars == c.max_chars / 2 || i % 7 == 3);
      if (space)
        text += ' ';
      else
        core::append_utf8(text, static_cast<char32_t>(0x4E00 + i));
    }
    SCOPED_TRACE(testing::Message() << "max_chars " << c.max_chars << " overlap " << c.overlap);
    auto chunks = chunk_text(text, c.max_chars, c.overlap);
    ASSERT_FALSE(chunks.empty());
    expect_covers_in_order(text, chunks, c.max_chars);
  }
}

}  // namespace
}  // namespace pellacrest::search
