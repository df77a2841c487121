/*
 * Exercises the log of received files, which keeps one JSON record per line in a file per UTC day,
 * and the free space query for a folder. Records are appended with explicit times instead of a
 * clock, then read back through a window of days with a cap on their number.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "receiver/store/received_log.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::int64_t day = 86400000;
// 2023-11-14T23:59:59.999Z
constexpr std::int64_t last_ms_of_day = 1700006399999;

class ReceivedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("rx-log-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST(ReceivedLogDay, UtcCalendarDates) {
  struct Case { std::int64_t ms; const char* day; };
  // One millisecond decides the day on both sides of midnight, and -1 has to round down to the day
  // before the epoch, not towards zero. Times past the year 9999 or far below the range fall back
  // to 1970-01-01.
  const Case cases[] = {
      {0, "1970-01-01"},
      {last_ms_of_day, "2023-11-14"},
      {last_ms_of_day + 1, "2023-11-15"},
      {-1, "1969-12-31"},
      {253402300799999, "9999-12-31"},
      {253402300800000, "1970-01-01"},
      {INT64_MIN, "1970-01-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(received_log_day(c.ms), c.day) << c.ms;
}

TEST_F(ReceivedLogTest, RecordsAcrossMidnightLandInTwoFilesAndComeBackOldestFirst) {
  ASSERT_TRUE(received_log_append(dir_, {{"name", "a.pdf"}}, last_ms_of_day));
  ASSERT_TRUE(received_log_append(dir_, {{"name", "b.pdf"}, {"size", 3}}, last_ms_of_day + 1));
  EXPECT_TRUE(fs::exists(dir_ / "received-2023-11-14.jsonl"));
  std::ifstream in(dir_ / "received-2023-11-15.jsonl");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "{\"name\":\"b.pdf\",\"size\":3}");
  // The window counts calendar days. Seven days after last_ms_of_day is 2023-11-21, whose window
  // reaches back to 2023-11-15 and so drops a.pdf.
  const auto recent = received_log_recent(dir_, last_ms_of_day + 1);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["name"], "a.pdf");
  EXPECT_EQ(recent[1]["name"], "b.pdf");
  // Eight days later the older day is out of the window.
  EXPECT_EQ(received_log_recent(dir_, last_ms_of_day + 7 * day).size(), 1u);
}

TEST_F(ReceivedLogTest, BlankAndBrokenLinesAreSkippedAndTheListIsCapped) {
  {
    std::ofstream out(dir_ / "received-2023-11-14.jsonl");
    // Six lines, of which only the first and last are records; the others are empty, blank, cut
    // off and not UTF-8.
    out << "{\"n\":1}\n\n   \n{broken\n\xff\xfe\n{\"n\":2}\n";
  }
  auto records = received_log_records(dir_, 1, last_ms_of_day);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["n"], 2);

  // The day before now holds 250 records and the last day 2. The cap of 200 keeps the newest. The
  // recent list keeps 100: those 2 and the last 98 of the 250, so it starts at i = 250 - 98 = 152.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(received_log_append(dir_, {{"i", i}}, last_ms_of_day - day));
  records = received_log_records(dir_, 2, last_ms_of_day);
  ASSERT_EQ(records.size(), 200u);
  EXPECT_EQ(records.back()["n"], 2);
  const auto recent = received_log_recent(dir_, last_ms_of_day);
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front()["i"], 152);
}

TEST_F(ReceivedLogTest, AppendIntoAMissingFolderFailsToOpen) {
  auto r = received_log_append(dir_ / "missing", {{"x", 1}}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open_append_failed");
}

TEST_F(ReceivedLogTest, FreeSpaceOfAFolderNotMadeYetIsThatOfItsNearestParent) {
  auto here = folder_free_bytes(dir_);
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0u);
  // Three missing levels are climbed to reach dir_. The climb is bounded: with nine missing levels
  // the last check gets no answer.
  auto deep = folder_free_bytes(dir_ / "a" / "b" / "c");
  ASSERT_TRUE(deep);
  // Same volume; allow for other writers between the two calls.
  EXPECT_LT(*deep > *here ? *deep - *here : *here - *deep, 64u << 20);
  EXPECT_FALSE(folder_free_bytes(dir_ / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "8" / "9"));
}

}  // namespace
}  // namespace pellacrest::receiver
