// The receiver log: time text and detail filter (one table of the documented examples), event
// names, rotation at the size limit keeping three older files, the tail, and the notification
// batch's due rules.
#include <gtest/gtest.h>

#include "receiver/log_fields.hpp"
#include "receiver/receiver_log.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "core/json_write.hpp"

namespace pellacrest::receiver::testing {
namespace {

// Only known keys survive the filter, and their values are checked too. Because each case compares
// whole compact text, key order and spacing count as well.
TEST(ReceiverLogFields, TimestampsAndDetailFilter) {
  EXPECT_EQ(log_timestamp_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(log_timestamp_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(log_timestamp_text(4102444799), "2099-12-31T23:59:59Z");

  struct Case {
    const char* detail;
    const char* fields;
  };
  // An error text is cut at its colon and renamed: "Timeout: took too long" gives "Timeout", while
  // "io error" holds a space and a number is no text, so both become "Error". Halves round away
  // from zero (2.5 to 3, -1.5 to -2) and 1e300 is held at the largest signed 64-bit value. The
  // 33-character code is dropped, and an array as the detail gives an empty object.
  const Case cases[] = {
      {R"({"error":"Timeout: took too long","count":2.5,"file":"a.pdf"})", R"({"errorName":"Timeout","count":3})"},
      {R"({"error":"Timeout","token":"abc","count":2.6,"reason":"dv_x","state":"ready"})",
       R"({"errorName":"Timeout","count":3,"state":"ready"})"},
      {R"({"state":"dv_ABC"})", "{}"},
      {R"({"state":"DV_abc"})", "{}"},
      {R"({"version":"0.1.0"})", R"({"version":"0.1.0"})"},
      {R"({"version":"1.2.3-beta.1"})", R"({"version":"1.2.3-beta.1"})"},
      {R"({"version":"1.2.3.4.5"})", "{}"},
      {R"({"version":"7"})", R"({"version":"7"})"},
      {R"({"count":-1.5})", R"({"count":-2})"},
      {R"({"bytes":1e300})", R"({"bytes":9223372036854775807})"},
      {R"({"error":"io error: denied"})", R"({"errorName":"Error"})"},
      {R"({"error":42})", R"({"errorName":"Error"})"},
      {R"({"paused":true,"kind":null,"code":["a"],"status":"a b"})", R"({"paused":true})"},
      {R"({"code":"abcdefghijklmnopqrstuvwxyz0123456"})", "{}"},
      {R"(["code"])", "{}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::json_write_compact(log_detail_fields(Json::parse(c.detail))), c.fields) << c.detail;
}

TEST(ReceiverLogFile, EventNamesRotationAndTail) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("rx-log-{}", ::getpid());
  fs::remove_all(dir);
  ReceiverLog log(dir);

  // An event name that starts with a digit, holds a space, is empty or runs to 65 characters is
  // replaced by "event", so the line is still written.
  const std::pair<std::string, std::string> names[] = {
      {"pairing.claimed", "pairing.claimed"}, {"1start", "event"},   {"has space", "event"},
      {std::string(65, 'a'), "event"},        {"a-b_c.d9", "a-b_c.d9"}, {"", "event"}};
  for (const auto& [given, written] : names) receiver_log_append(log, "info", given, Json::object());
  auto tail = receiver_log_tail(log, 80);
  ASSERT_EQ(tail.size(), std::size(names));
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(Json::parse(tail[i])["event"], names[i].second) << i;

  // Fill the current file with equal lines up to the limit; the next line starts a new file.
  fs::remove_all(dir);
  const Json detail = {{"code", "x"}};
  receiver_log_append(log, "info", "probe", detail);
  // One written line is measured here, and the arithmetic below needs all later probe lines to
  // have the same length.
  const std::string sample = slurp(receiver_log_file_name(log, 0));
  fs::remove_all(dir);
  std::uint64_t written = 0;
  int lines = 0;
  // A line that lands exactly on the limit still fits. With 100-byte lines and a limit of 250, the
  // loop would stop after two lines and 200 bytes.
  while (written + sample.size() <= kReceiverLogSizeLimit) {
    receiver_log_append(log, "info", "probe", detail);
    written += sample.size();
    ++lines;
  }
  EXPECT_EQ(fs::file_size(receiver_log_file_name(log, 0)), written);
  EXPECT_FALSE(fs::exists(receiver_log_file_name(log, 1)));
  // The bytes left must be too few for this line. The full file then moves to number 1 unchanged,
  // and this line opens a new number 0.
  receiver_log_append(log, "warn", "next", Json::object());
  EXPECT_EQ(fs::file_size(receiver_log_file_name(log, 1)), written);
  EXPECT_EQ(Json::parse(slurp(receiver_log_file_name(log, 0)))["event"], "next");

  // Rotating four more times keeps only three older files.
  for (int round = 0; round < 4; ++round) {
    // The current file already holds something, so this many more lines cannot all fit and each
    // round rotates once.
    for (int i = 0; i < lines; ++i) receiver_log_append(log, "info", "probe", detail);
  }
  EXPECT_TRUE(fs::exists(receiver_log_file_name(log, 3)));
  EXPECT_FALSE(fs::exists(dir / "pellacrest-receiver.4.log"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 4u);

  // Tail: the last lines of file 1 followed by the current file.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string older, current;
  for (int i = 0; i < 200; ++i) older += fmt::format("o{}\n", i);
  for (int i = 0; i < 30; ++i) current += fmt::format("c{}\n", i);
  spit(receiver_log_file_name(log, 1), older);
  spit(receiver_log_file_name(log, 0), current);
  // Thirty lines come from the current file, so fifty are taken from the end of file 1: o150 to
  // o199 at indexes 0 to 49, then c0 to c29.
  tail = receiver_log_tail(log, 80);
  ASSERT_EQ(tail.size(), 80u);
  EXPECT_EQ(tail.front(), "o150");
  EXPECT_EQ(tail[49], "o199");
  EXPECT_EQ(tail.back(), "c29");
  fs::remove_all(dir);
}

TEST(ReceiverNotifyBatch, EntriesFallDuePerKeyInNameOrder) {
  NotifyBatch batch;
  receiver_notify_note(batch, "xf_b", "zeta.pdf", "/s/zeta.pdf", 1000);
  receiver_notify_note(batch, "xf_a", "alpha.pdf", "/s/alpha.pdf", 1500);
  receiver_notify_note(batch, "xf_b", "other.pdf", "/s/other.pdf", 2000);
  // At 3400 the ages are 1900 for xf_a and 1400 for xf_b. Counted from its first note, xf_b would
  // be 2400 old.
  EXPECT_TRUE(receiver_notify_due(batch, 3400).empty());  // xf_b renewed at 2000
  // Both are due at ages 2500 and 2000, and xf_a comes first although xf_b was noted earlier.
  auto due = receiver_notify_due(batch, 4000);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].first, "alpha.pdf");
  // A repeated key keeps the name and path of its first note; only the count and the time move on.
  EXPECT_EQ(due[1].first, "zeta.pdf");
  EXPECT_EQ(due[1].second, "/s/zeta.pdf");
  EXPECT_EQ(due[1].count, 2u);
  EXPECT_FALSE(receiver_notify_pending(batch));

  receiver_notify_note(batch, "k", "f", "p", 5000);
  EXPECT_TRUE(receiver_notify_due(batch, 4000).empty());  // clock went back: age 0
  // Taking by key does not wait for the entry to fall due, and it removes the entry.
  EXPECT_TRUE(receiver_notify_take(batch, "k").has_value());
  EXPECT_FALSE(receiver_notify_take(batch, "k").has_value());
}

}  // namespace
}  // namespace pellacrest::receiver::testing
