// The sync cursor text: what parses, what does not (and so costs a first sync), and what a
// parsed cursor is written back as.
#include <gtest/gtest.h>

#include "connectors/imap/sync_cursor.hpp"

namespace pellacrest::connectors {
namespace {

TEST(SyncCursor, InvalidTextsGiveNoCursor) {
  const char* cases[] = {
      "",
      ";",
      "uidvalidity=5;last_uid=9;backfill_floor=1",     // half a backfill pair
      "uidvalidity=5;last_uid=9;backfill_below=7",     // the other half
      "last_uid=9",                                    // no uidvalidity
      "uidvalidity=5",                                 // no last_uid
      "uidvalidity=5;last_uid=9;",                     // trailing ";"
      "uidvalidity=5;;last_uid=9",                     // doubled ";"
      "uidvalidity=5;last_uid=9;foo=1",                // unknown key
      "uidvalidity=5; last_uid=9",                     // space before a key
      "uidvalidity=5;last_uid=9 ",                     // space after a value
      "UIDVALIDITY=5;last_uid=9",                      // keys are case-sensitive
      "uidvalidity=5;last_uid",                        // part without "="
      "uidvalidity=5;last_uid=",                       // empty value
      "uidvalidity=5;last_uid=+",                      // sign alone
      "uidvalidity=-5;last_uid=9",                     // negative
      "uidvalidity=5;last_uid=++9",                    // two signs
      "uidvalidity=5;last_uid=0x10",                   // not decimal
      "uidvalidity=4294967296;last_uid=9",             // one past 32 bits
      "uidvalidity=99999999999999999999;last_uid=9",   // far past 64 bits
      "uidvalidity=5;last_uid=9;retry_uid=1=2",        // "=" inside the value
      "uidvalidity=\xef\xbc\x95;last_uid=9",           // a full-width digit
  };
  for (const char* text : cases) EXPECT_FALSE(sync_cursor_parse(text).has_value()) << "'" << text << "'";
}

TEST(SyncCursor, ValidTextsAndTheirCanonicalForm) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"uidvalidity=5;last_uid=9", "uidvalidity=5;last_uid=9"},
      {"last_uid=9;uidvalidity=5", "uidvalidity=5;last_uid=9"},
      {"uidvalidity=+5;last_uid=9", "uidvalidity=5;last_uid=9"},
      {"uidvalidity=005;last_uid=0", "uidvalidity=5;last_uid=0"},
      {"uidvalidity=1;last_uid=2;uidvalidity=3", "uidvalidity=3;last_uid=2"},  // the last value counts
      {"uidvalidity=4294967295;last_uid=4294967295", "uidvalidity=4294967295;last_uid=4294967295"},
      {"retry_uid=313;backfill_below=312;last_uid=812;backfill_floor=40;uidvalidity=1700000000",
       "uidvalidity=1700000000;last_uid=812;backfill_floor=40;backfill_below=312;retry_uid=313"},
      // No check that floor < below: an empty range is dropped by the next pass.
      {"uidvalidity=5;last_uid=9;backfill_floor=8;backfill_below=3",
       "uidvalidity=5;last_uid=9;backfill_floor=8;backfill_below=3"},
      {"uidvalidity=5;last_uid=9;retry_uid=0", "uidvalidity=5;last_uid=9;retry_uid=0"},
  };
  for (const auto& c : cases) {
    auto cursor = sync_cursor_parse(c.text);
    ASSERT_TRUE(cursor.has_value()) << c.text;
    EXPECT_EQ(sync_cursor_format(*cursor), c.written) << c.text;
  }
}

TEST(SyncCursor, FormatThenParseGivesTheCursorBack) {
  const SyncCursor cursors[] = {
      {1700000000, 812, SyncBackfill{40, 312}, 313},
      {1, 0, std::nullopt, std::nullopt},
      {UINT32_MAX, UINT32_MAX, SyncBackfill{0, UINT32_MAX}, UINT32_MAX},
      {7, 100, std::nullopt, 55},
      {7, 100, SyncBackfill{1, 2}, std::nullopt},
  };
  for (const auto& cursor : cursors) {
    std::string text = sync_cursor_format(cursor);
    EXPECT_EQ(sync_cursor_parse(text), cursor) << text;
  }
  EXPECT_EQ(sync_cursor_format(cursors[0]),
            "uidvalidity=1700000000;last_uid=812;backfill_floor=40;backfill_below=312;retry_uid=313");
}

}  // namespace
}  // namespace pellacrest::connectors
